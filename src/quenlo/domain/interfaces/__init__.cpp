// quenlo.domain.interfaces: the ports, gathered from their modules. The order of the imports is
// the order in which the port modules load.
#include "runtime/runtime.hpp"

namespace quenlo::domain {

QUENLO_PACKAGE("quenlo.domain.interfaces", [](rt::Module& m) {
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.domain.interfaces.vector_store", {"VectorStoreAdapter"});
    m.from("quenlo.domain.interfaces.reranker", {"BaseReranker"});
    m.from("quenlo.domain.interfaces.chunker", {"BaseChunker"});
    m.from("quenlo.domain.interfaces.retriever", {"BaseRetriever"});
    m.from("quenlo.domain.interfaces.prompt_registry", {"BasePromptRegistry"});
    m.from("quenlo.domain.interfaces.graph", {"BaseNode", "BaseRouter", "BaseCheckpointer"});
    m.all({"BaseLLMProvider", "BaseEmbedder", "VectorStoreAdapter", "BaseReranker", "BaseChunker", "BaseRetriever",
           "BasePromptRegistry", "BaseNode", "BaseRouter", "BaseCheckpointer"});
});

}  // namespace quenlo::domain

// quenlo.domain.interfaces: the ports, gathered from their modules. The order of the imports is
// the order in which the port modules load.
#include "runtime/runtime.hpp"

namespace quenlo::domain {

QUENLO_PACKAGE("quenlo.domain.interfaces", [](rt::Module& m) {
    m.reexport({
        {"quenlo.domain.interfaces.llm", {"BaseLLMProvider"}},
        {"quenlo.domain.interfaces.embedder", {"BaseEmbedder"}},
        {"quenlo.domain.interfaces.vector_store", {"VectorStoreAdapter"}},
        {"quenlo.domain.interfaces.reranker", {"BaseReranker"}},
        {"quenlo.domain.interfaces.chunker", {"BaseChunker"}},
        {"quenlo.domain.interfaces.retriever", {"BaseRetriever"}},
        {"quenlo.domain.interfaces.prompt_registry", {"BasePromptRegistry"}},
        {"quenlo.domain.interfaces.graph", {"BaseNode", "BaseRouter", "BaseCheckpointer"}},
    });
});

}  // namespace quenlo::domain

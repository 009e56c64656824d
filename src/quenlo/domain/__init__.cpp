// quenlo.domain: the entities and the ports in one place. Whichever domain module is imported
// first, this body runs first and fixes the load order: every entity module, then every port.
#include "runtime/runtime.hpp"

namespace quenlo::domain {

QUENLO_PACKAGE("quenlo.domain", [](rt::Module& m) {
    m.reexport({
        {"quenlo.domain.entities",
         {"Chunk", "Document", "Query", "MetadataFilter", "QueryContext", "AgentConfig", "RetrievalConfig",
          "OutputConfig", "MemoryConfig", "OutputMode", "AgentResponse", "PromptTemplate", "RouteDecision"}},
        {"quenlo.domain.interfaces",
         {"BaseLLMProvider", "BaseEmbedder", "VectorStoreAdapter", "BaseReranker", "BaseChunker", "BaseRetriever",
          "BasePromptRegistry", "BaseNode", "BaseRouter", "BaseCheckpointer"}},
    });
});

}  // namespace quenlo::domain

// quenlo.domain.entities: the entity records and the output-mode enumeration, gathered from
// their modules. RerankerConfig is left to its own module.
#include "runtime/runtime.hpp"

namespace quenlo::domain {

QUENLO_PACKAGE("quenlo.domain.entities", [](rt::Module& m) {
    m.reexport({
        {"quenlo.domain.entities.chunk", {"Chunk"}},
        {"quenlo.domain.entities.document", {"Document"}},
        {"quenlo.domain.entities.query", {"Query", "MetadataFilter", "QueryContext"}},
        {"quenlo.domain.entities.config", {"AgentConfig", "RetrievalConfig", "OutputConfig", "MemoryConfig", "OutputMode"}},
        {"quenlo.domain.entities.response", {"AgentResponse"}},
        {"quenlo.domain.entities.prompt", {"PromptTemplate"}},
        {"quenlo.domain.entities.route", {"RouteDecision"}},
    });
});

}  // namespace quenlo::domain

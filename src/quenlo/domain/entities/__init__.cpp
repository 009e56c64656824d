// quenlo.domain.entities: the entity records and the output-mode enumeration, gathered from
// their modules. RerankerConfig is left to its own module.
#include "runtime/runtime.hpp"

namespace quenlo::domain {

QUENLO_PACKAGE("quenlo.domain.entities", [](rt::Module& m) {
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.document", {"Document"});
    m.from("quenlo.domain.entities.query", {"Query", "MetadataFilter", "QueryContext"});
    m.from("quenlo.domain.entities.config",
           {"AgentConfig", "RetrievalConfig", "OutputConfig", "MemoryConfig", "OutputMode"});
    m.from("quenlo.domain.entities.response", {"AgentResponse"});
    m.from("quenlo.domain.entities.prompt", {"PromptTemplate"});
    m.from("quenlo.domain.entities.route", {"RouteDecision"});
    m.all({"Chunk", "Document", "Query", "MetadataFilter", "QueryContext", "AgentConfig", "RetrievalConfig",
           "OutputConfig", "MemoryConfig", "OutputMode", "AgentResponse", "PromptTemplate", "RouteDecision"});
});

}  // namespace quenlo::domain

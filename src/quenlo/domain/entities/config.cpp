// quenlo.domain.entities.config: the settings of one answering agent. The records validate
// nothing; the stages read the fields they need.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.entities.config", [](rt::Module& m) {
    m.future_annotations();
    m.from("dataclasses", {"dataclass", "field"});
    m.from("enum", {"Enum"});
    m.from("typing", {"Optional", "Type"});
    // Imported for the `schema` annotation only, but unconditionally: the domain model does not
    // import without pydantic.
    m.from("pydantic", {"BaseModel"});

    // A plain Enum (no str mix-in): OutputMode.OFF != "off".
    py::object mode = m.klass("OutputMode")
        .base(m.get("Enum"))
        .attr("OFF", py::str("off"))
        .attr("ENFORCE", py::str("enforce"))
        .attr("BEST_EFFORT", py::str("best_effort"))
        .build();

    py::object retrieval = m.record("RetrievalConfig")
        .field("top_k", "int", py::int_(20))
        .field("top_n", "int", py::int_(5))
        .field("score_threshold", "float", py::float_(0.45))
        .field("min_results", "int", py::int_(1))
        .build();
    py::object output = m.record("OutputConfig")
        .field("schema", "Optional[Type[BaseModel]]", py::none())
        .field("mode", "OutputMode", mode.attr("OFF"))
        .build();
    m.record("MemoryConfig")
        .field("summary_prompt", "str", py::str("memory-summarizer-v1"))
        .field("max_turns_before_summary", "int", py::int_(6))
        .build();
    // retrieval and output are made per record, so tuning one agent never changes another.
    m.record("AgentConfig")
        .field("name", "str")
        .field("prompt_name", "str")
        .field_factory("retrieval", "RetrievalConfig", retrieval)
        .field_factory("output", "OutputConfig", output)
        .field("memory", "Optional[MemoryConfig]", py::none())
        .field("stream", "bool", py::bool_(false))
        .field("accept_agent_input", "bool", py::bool_(false))
        .build();
});

}  // namespace quenlo::domain

// quenlo.domain.entities.response: what one agent run hands back to its caller.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.entities.response", [](rt::Module& m) {
    m.future_annotations();
    m.from("dataclasses", {"dataclass", "field"});
    m.from("typing", {"Any", "Optional"});
    // pydantic is imported unconditionally for BaseModel, which appears only in the annotations,
    // so this module fails to import without pydantic.
    m.from("pydantic", {"BaseModel"});
    // chunks, warnings and metadata come from per-instance factories, so each response gets its
    // own containers; output and structured default to None.
    m.record("AgentResponse")
        .doc("The final output produced by a RAGAgent run.")
        .field("output", "Optional[str | BaseModel]", py::none())
        .field("structured", "Optional[BaseModel]", py::none())
        .field_factory("chunks", "list", rt::fresh_list())
        .field_factory("warnings", "list", rt::fresh_list())
        .field_factory("metadata", "dict[str, Any]", rt::fresh_dict())
        .build();
});

}  // namespace quenlo::domain

// quenlo.domain.entities.query: the caller's question, the metadata conditions that narrow its
// retrieval, and the query as a graph run holds it.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.entities.query", [](rt::Module& m) {
    m.future_annotations();
    m.from("dataclasses", {"dataclass", "field"});
    m.from("typing", {"Any", "Optional"});
    // Each mapping pairs a metadata key with the value a chunk must (must), may (should) or must
    // not (must_not) hold under it; the vector stores apply them, the record tests nothing.
    m.record("MetadataFilter")
        .doc("Filter applied to vector store searches. Value object.")
        .field_factory("must", "dict[str, Any]", rt::fresh_dict())
        .field_factory("should", "dict[str, Any]", rt::fresh_dict())
        .field_factory("must_not", "dict[str, Any]", rt::fresh_dict())
        .build();
    m.record("Query")
        .doc("The user's question with optional context. Value object.")
        .field("text", "str")
        .field("metadata_filter", "Optional[MetadataFilter]", py::none())
        .field("session_id", "Optional[str]", py::none())
        .field_factory("extra", "dict[str, Any]", rt::fresh_dict())
        .build();
    m.record("QueryContext")
        .doc("Wraps a Query with session-level context for pipeline/graph execution.")
        .field("query", "Query")
        .field("session_id", "Optional[str]", py::none())
        .field_factory("history", "list[dict[str, str]]", rt::fresh_list())
        .build();
});

}  // namespace quenlo::domain

// quenlo.domain.entities.document: a source text before the chunker cuts it.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.entities.document", [](rt::Module& m) {
    m.future_annotations();
    m.from("dataclasses", {"dataclass", "field"});
    m.record("Document")
        .doc("A source document before chunking. Value object.")
        .field("id", "str")
        .field("content", "str")
        .field_factory("metadata", "dict", rt::fresh_dict())
        .build();
});

}  // namespace quenlo::domain

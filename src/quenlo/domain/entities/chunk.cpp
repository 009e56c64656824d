// quenlo.domain.entities.chunk: the text chunk that is indexed, stored, retrieved, reranked and
// placed into a prompt.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

namespace {

rt::Globals globals;

py::object with_score(py::object self, py::object score) {
    // `Chunk` is read at every call, so rebinding the module's name is honoured. The new chunk
    // shares the receiver's metadata mapping (not a copy): callers that annotate one reranked
    // chunk see the annotation on every chunk derived from the same original.
    return rt::call(globals["Chunk"_n], rt::kw("id", self.attr("id"_n)), rt::kw("content", self.attr("content"_n)),
                    rt::kw("document_id", self.attr("document_id"_n)), rt::kw("score", score),
                    rt::kw("metadata", self.attr("metadata"_n)));
}

}  // namespace

QUENLO_MODULE("quenlo.domain.entities.chunk", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("dataclasses", {"dataclass", "field"});
    m.record("Chunk")
        .doc("A retrieved or indexed text chunk. Value object.")
        .field("id", "str")
        .field("content", "str")
        .field("document_id", "str")
        .field("score", "float", py::float_(0.0))
        .field_factory("metadata", "dict", rt::fresh_dict())
        .def("with_score", "(self, score: float) -> Chunk", rt::bind(with_score))
        .build();
});

}  // namespace quenlo::domain

// quenlo.domain.entities.chunk: the text chunk that is indexed, stored, retrieved, reranked and
// placed into a prompt.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

namespace {

// The module namespace, as a Python method's __globals__: `Chunk` is looked up in it on every
// call, so rebinding the module's name is honoured.
py::handle g_ns;

py::object with_score(py::object self, py::object score) {
    PyObject* chunk = PyDict_GetItemString(g_ns.ptr(), "Chunk");
    if (!chunk) rt::raise(PyExc_NameError, "name 'Chunk' is not defined");
    // The new chunk shares the receiver's metadata mapping (not a copy): callers that annotate
    // one reranked chunk see the annotation on every chunk derived from the same original.
    return rt::call(py::handle(chunk), rt::kw("id", self.attr("id")), rt::kw("content", self.attr("content")),
                    rt::kw("document_id", self.attr("document_id")), rt::kw("score", score),
                    rt::kw("metadata", self.attr("metadata")));
}

}  // namespace

QUENLO_MODULE("quenlo.domain.entities.chunk", [](rt::Module& m) {
    m.future_annotations();
    m.from("dataclasses", {"dataclass", "field"});
    g_ns = rt::keep(py::borrow(m.ns()));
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

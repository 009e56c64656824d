// quenlo.infrastructure.rerankers.noop_reranker: threshold and top_n over the scores the chunks
// already carry, without a model. Not imported by its package: "noop" exists once a caller
// imports this module.
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Task<py::object> arerank(py::object self, py::object query, py::object chunks, py::object top_n,
                             py::object score_threshold) {
    static rt::Kept score_key;
    py::handle by_score = score_key.get([] { return rt::import_attr("operator", "attrgetter")("score"); });
    // 1. Threshold first (score on the left, so a NaN score never passes).
    py::list passed;
    py::object it = rt::steal_or_throw(PyObject_GetIter(chunks.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object chunk = py::steal(raw);
        py::object score = rt::steal_or_throw(PyObject_GetAttr(chunk.ptr(), "score"_n.ptr()));
        if (rt::truthy(rt::steal_or_throw(PyObject_RichCompare(score.ptr(), score_threshold.ptr(), Py_GE))))
            passed.append(chunk);
    }
    if (PyErr_Occurred()) throw py::python_error();
    // 2. The host's stable sort, highest score first; 3. the host's slice rule for top_n.
    rt::call(passed.attr("sort"_n), rt::kw("key", by_score), rt::kw("reverse", py::bool_(true)));
    py::object cut = rt::steal_or_throw(PySlice_New(nullptr, top_n.ptr(), nullptr));
    co_return shared::Ok(rt::steal_or_throw(PyObject_GetItem(passed.ptr(), cut.ptr())));
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.rerankers.noop_reranker", [](rt::Module& m) {
    m.future_annotations();
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.interfaces.reranker", {"BaseReranker"});
    m.from("quenlo.shared.errors", {"RerankError"});
    m.from("quenlo.shared.result", {"Ok", "Result"});

    m.klass("NoOpReranker")
        .base(m.get("BaseReranker"))
        .doc("Orders and cuts chunks by the scores they already carry; calls no model.\n"
             "SRP: score threshold + top_n over existing scores. Does NOT score chunks itself.\n"
             "Pattern: Null Object.")
        .def("arerank",
             "(self, query: str, chunks: list[Chunk], top_n: int, score_threshold: float = 0.0)"
             " -> Result[list[Chunk], RerankError]",
             rt::bind(arerank))
        .build();

    shared::register_adapter(m, shared::Category::reranker, "noop", m.get("NoOpReranker"));
});

}  // namespace quenlo::infrastructure

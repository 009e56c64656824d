// quenlo.infrastructure.rerankers.cross_encoder: chunks re-scored inside the process by a
// sentence-transformers cross-encoder, then ordered best first, cut to top_n and filtered by the
// threshold, in that order; registered as "cross-encoder".
//
// sentence-transformers is imported on the instance's worker at the first scoring job, never at
// import or construction; the load and every predict run there, so the event loop keeps serving
// while the model works, and the jobs of one instance reach its model one at a time.
#include "quenlo/infrastructure/in_process_model.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;
const rt::Library sentence_transformers{"sentence_transformers", "sentence-transformers",
                                        "CrossEncoderReranker"};

py::object reranker_init(py::object self, py::object model_name, py::object device) {
    in_process::init_model(globals, self, model_name, device, "_model"_n);
    return py::none();
}

// On the worker.
py::object load(py::object self) {
    return in_process::stored(self, "_model"_n, [&] {
        py::object CrossEncoder = sentence_transformers.load("CrossEncoder");
        return rt::call(CrossEncoder, self.attr("_model_name"_n), rt::kw("device", self.attr("_device"_n)));
    });
}

// On the worker: every pair in one predict call with the library's own defaults; the model's
// numbers as they come, as a plain list.
py::object score_sync(py::object self, py::object pairs) {
    py::object model = self.attr("_load"_n)();
    return model.attr("predict"_n)(pairs).attr("tolist"_n)();
}

rt::Task<py::object> arerank(py::object self, py::object query, py::object chunks, py::object top_n,
                             py::object score_threshold) {
    if (!rt::truthy(chunks)) co_return shared::Ok(py::list());  // no job, no load, no import

    py::list pairs;
    {
        py::object it = rt::steal_or_throw(PyObject_GetIter(chunks.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object chunk = py::steal(raw);
            pairs.append(py::make_tuple(query, chunk.attr("content"_n)));
        }
        if (PyErr_Occurred()) throw py::python_error();
    }
    py::object loop = in_process::event_loop(globals);  // outside the guard: no loop raises
    // The pairs and the loop go into the job's own frame, where the collector sees them.
    rt::Outcome done =
        co_await rt::attempt(in_process::on_worker(std::move(loop), self, "_score_sync"_n, std::move(pairs)));
    if (done.failed()) co_return shared::RerankError.err(done.error());
    py::object scores = done.value();

    // (chunk, score) pairs up to the shorter list, in input order; the host's stable sort keeps
    // equal scores in that order, and raises for scores that cannot be compared.
    py::list scored;
    {
        py::object chunk_it = rt::steal_or_throw(PyObject_GetIter(chunks.ptr()));
        py::object score_it = rt::steal_or_throw(PyObject_GetIter(scores.ptr()));
        for (;;) {
            PyObject* c = PyIter_Next(chunk_it.ptr());
            if (!c) break;
            py::object chunk = py::steal(c);
            PyObject* s = PyIter_Next(score_it.ptr());
            if (!s) break;
            scored.append(py::make_tuple(chunk, py::steal(s)));
        }
        if (PyErr_Occurred()) throw py::python_error();
    }
    static rt::Kept second;
    py::handle by_score = second.get([] { return rt::import_attr("operator", "itemgetter")(1); });
    rt::call(scored.attr("sort"_n), rt::kw("key", by_score), rt::kw("reverse", py::bool_(true)));

    // The cut first, by the host's slice rule (a negative top_n drops from the end) ...
    py::object cut = rt::steal_or_throw(PySlice_New(nullptr, top_n.ptr(), nullptr));
    py::object kept = rt::steal_or_throw(PyObject_GetItem(scored.ptr(), cut.ptr()));

    // ... then the threshold, the score on the left so that an equal score passes and NaN never does.
    py::list result;
    py::object it = rt::steal_or_throw(PyObject_GetIter(kept.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object pair = py::steal(raw);
        py::handle chunk = PyTuple_GET_ITEM(pair.ptr(), 0);
        py::handle score = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (rt::truthy(rt::steal_or_throw(PyObject_RichCompare(score.ptr(), score_threshold.ptr(), Py_GE))))
            result.append(chunk.attr("with_score"_n)(score));
    }
    if (PyErr_Occurred()) throw py::python_error();
    co_return shared::Ok(result);
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.rerankers.cross_encoder", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("asyncio");
    m.from("concurrent.futures", {"ThreadPoolExecutor"});
    m.from("typing", {"Any"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.interfaces.reranker", {"BaseReranker"});
    m.from("quenlo.shared.errors", {"RerankError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("CrossEncoderReranker")
        .base(m.get("BaseReranker"))
        .doc("Local reranker using a sentence-transformers cross-encoder.\n"
             "Loads lazily on first call; blocking predict runs in a threadpool.\n"
             "Pattern: Adapter.")
        .def("__init__",
             "(self, model_name: str = 'cross-encoder/ms-marco-MiniLM-L-6-v2', device: str = 'cpu') -> None",
             rt::bind(reranker_init))
        .def("_load", "(self) -> Any", rt::bind(load))
        .def("_score_sync", "(self, pairs: list[tuple[str, str]]) -> list[float]", rt::bind(score_sync))
        .def("arerank",
             "(self, query: str, chunks: list[Chunk], top_n: int, score_threshold: float = 0.0)"
             " -> Result[list[Chunk], RerankError]",
             rt::bind(arerank))
        .build();

    shared::register_adapter(m, shared::Category::reranker, "cross-encoder", m.get("CrossEncoderReranker"));
});

}  // namespace quenlo::infrastructure

// quenlo.application.stages.reranker: the node that reorders and cuts the retrieved chunks
// through the reranker port and records the score of each chunk it keeps.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

rt::Globals globals;

py::object reranker_init(py::object self, py::object reranker, py::object config) {
    self.attr("_reranker"_n) = reranker;
    self.attr("_config"_n) = config;
    return py::none();
}

// chunk id -> score, in the reranker's order (a later chunk with the same id wins).
py::object scores_of(py::handle chunks) {
    py::dict scores;
    py::object it = rt::steal_or_throw(PyObject_GetIter(chunks.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object chunk = py::steal(raw);
        py::object id = get_attr(chunk, "id"_n);
        py::object score = get_attr(chunk, "score"_n);
        if (PyDict_SetItem(scores.ptr(), id.ptr(), score.ptr()) < 0) throw py::python_error();
    }
    if (PyErr_Occurred()) throw py::python_error();
    return scores;
}

// The keyword names arerank is called with, made once.
py::handle arerank_keywords() {
    static rt::Kept names;
    return names.get([] { return py::make_tuple("query"_n, "chunks"_n, "top_n"_n, "score_threshold"_n); });
}

rt::Task<py::object> reranker_run(py::object self, py::object state) {
    py::object chunks = get_attr(state, "chunks"_n);
    if (!rt::truthy(chunks)) co_return state;  // nothing to rank: the reranker is not asked

    py::object retrieval = get_attr(get_attr(state, "agent_config"_n), "retrieval"_n);
    // A stage-level override replaces both limits at once: one graph may hold several reranker
    // stages with thresholds of their own.
    py::object config = get_attr(self, "_config"_n);
    py::object source = rt::truthy(config) ? config : retrieval;
    py::object top_n = get_attr(source, "top_n"_n);
    py::object score_threshold = get_attr(source, "score_threshold"_n);
    py::object text = get_attr(get_attr(get_attr(state, "query_context"_n), "query"_n), "text"_n);

    // (The call is made before the await: GCC 12 cannot keep a braced list inside a co_await.)
    py::object pending = call_method_kw(get_attr(self, "_reranker"_n), "arerank"_n, arerank_keywords(),
                                        {text, chunks, top_n, score_threshold});
    py::object result = co_await std::move(pending);

    if (shared::is_ok(result)) {
        py::object kept = result.attr("value"_n);
        set_attr(state, "chunks"_n, kept);
        set_attr(state, "reranker_scores"_n, scores_of(kept));
    } else if (shared::is_err(result)) {
        // The retrieved chunks stay, uncut: generation goes on from all of them.
        add_warning(globals, state, failure_text("Reranking failed: ", result.attr("error"_n)), "RerankerStage");
    }
    co_return state;  // anything else writes nothing
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.reranker", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Optional"});
    m.from("quenlo.application.graph.state", {"RAGState"});
    m.from("quenlo.domain.entities.reranker_config", {"RerankerConfig"});
    m.from("quenlo.domain.interfaces.graph", {"BaseNode"});
    m.from("quenlo.domain.interfaces.reranker", {"BaseReranker"});
    m.from("quenlo.shared.events", {"PipelineWarning"});
    m.from("quenlo.shared.result", {"Err", "Ok"});

    m.klass("RerankerStage")
        .base(rt::subscript(m.get("BaseNode"), m.get("RAGState")))
        .doc("Graph node: reranks the retrieved chunks and records their scores.\n"
             "SRP: reranking only. Does NOT retrieve or generate.\n"
             "A RerankerConfig given at construction overrides the agent's top_n and score_threshold\n"
             "for this stage alone: one graph may hold several reranker stages with different thresholds.\n"
             "Pattern: Adapter (BaseReranker port as a graph node).")
        .def("__init__", "(self, reranker: BaseReranker, config: Optional[RerankerConfig] = None) -> None",
             rt::bind(reranker_init))
        .def("run", "(self, state: RAGState) -> RAGState", rt::bind(reranker_run))
        .build();
});

}  // namespace quenlo::application

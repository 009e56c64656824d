// quenlo.application.stages.reranker: the node that reorders and cuts the retrieved chunks
// through the reranker port and records the score of each chunk it keeps.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

py::handle g_ns;

py::object reranker_init(py::object self, py::object reranker, py::object config) {
    self.attr("_reranker") = reranker;
    self.attr("_config") = config;
    return py::none();
}

// chunk id -> score, in the reranker's order (a later chunk with the same id wins).
py::object scores_of(py::handle chunks) {
    static py::handle k_id = rt::keep(rt::intern("id")), k_score = rt::keep(rt::intern("score"));
    py::dict scores;
    py::object it = rt::steal_or_throw(PyObject_GetIter(chunks.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object chunk = py::steal(raw);
        py::object id = get_attr(chunk, k_id);
        py::object score = get_attr(chunk, k_score);
        if (PyDict_SetItem(scores.ptr(), id.ptr(), score.ptr()) < 0) throw py::python_error();
    }
    if (PyErr_Occurred()) throw py::python_error();
    return scores;
}

rt::Task<py::object> reranker_run(py::object self, py::object state) {
    static py::handle k_reranker = rt::keep(rt::intern("_reranker")), k_config = rt::keep(rt::intern("_config")),
                      k_arerank = rt::keep(rt::intern("arerank")), k_chunks = rt::keep(rt::intern("chunks")),
                      k_query_context = rt::keep(rt::intern("query_context")), k_query = rt::keep(rt::intern("query")),
                      k_text = rt::keep(rt::intern("text")), k_agent_config = rt::keep(rt::intern("agent_config")),
                      k_retrieval = rt::keep(rt::intern("retrieval")), k_top_n = rt::keep(rt::intern("top_n")),
                      k_score_threshold = rt::keep(rt::intern("score_threshold")),
                      k_reranker_scores = rt::keep(rt::intern("reranker_scores"));
    py::object chunks = get_attr(state, k_chunks);
    if (!rt::truthy(chunks)) co_return state;  // nothing to rank: the reranker is not asked

    py::object retrieval = get_attr(get_attr(state, k_agent_config), k_retrieval);
    // A stage-level override replaces both limits at once: one graph may hold several reranker
    // stages with thresholds of their own.
    py::object config = get_attr(self, k_config);
    py::object source = rt::truthy(config) ? config : retrieval;
    py::object top_n = get_attr(source, k_top_n);
    py::object score_threshold = get_attr(source, k_score_threshold);
    py::object text = get_attr(get_attr(get_attr(state, k_query_context), k_query), k_text);

    static py::handle arguments = kwnames("query", "chunks", "top_n", "score_threshold");
    py::object pending =
        call_method_kw(get_attr(self, k_reranker), k_arerank, arguments, {text, chunks, top_n, score_threshold});
    py::object result = co_await pending;

    switch (variant_of(result)) {
        case Variant::Ok: {
            py::object kept = ok_value(result);
            set_attr(state, k_chunks, kept);
            set_attr(state, k_reranker_scores, scores_of(kept));
            break;
        }
        case Variant::Err:
            // The retrieved chunks stay, uncut: generation goes on from all of them.
            add_warning(g_ns, state, failure_text("Reranking failed: ", err_error(result)), "RerankerStage");
            break;
        case Variant::Other:
            break;
    }
    co_return state;
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.reranker", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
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

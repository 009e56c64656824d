// quenlo.application.stages.retriever: the node that fills the state with the chunks retrieved
// for its question.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

rt::Globals globals;

py::object retriever_init(py::object self, py::object retriever) {
    self.attr("_retriever"_n) = retriever;
    return py::none();
}

// The keyword names aretrieve is called with, made once.
py::handle aretrieve_keywords() {
    static rt::Kept names;
    return names.get([] { return py::make_tuple("query"_n, "top_k"_n, "metadata_filter"_n); });
}

rt::Task<py::object> retriever_run(py::object self, py::object state) {
    // Read at every run, so a changed configuration counts from the next question on.
    py::object text = get_attr(get_attr(get_attr(state, "query_context"_n), "query"_n), "text"_n);
    py::object top_k = get_attr(get_attr(get_attr(state, "agent_config"_n), "retrieval"_n), "top_k"_n);
    py::object metadata_filter = get_attr(state, "metadata_filter"_n);
    // (The call is made before the await: GCC 12 cannot keep a braced list inside a co_await.)
    py::object pending =
        call_method_kw(get_attr(self, "_retriever"_n), "aretrieve"_n, aretrieve_keywords(), {text, top_k, metadata_filter});
    py::object result = co_await std::move(pending);

    if (shared::is_ok(result)) {
        set_attr(state, "chunks"_n, result.attr("value"_n));  // the retriever's own list
    } else if (shared::is_err(result)) {
        // Whatever the state held before is not an answer to this question.
        add_warning(globals, state, failure_text("Retrieval failed: ", result.attr("error"_n)), "RetrieverStage");
        set_attr(state, "chunks"_n, py::list());
    }
    co_return state;  // anything else writes nothing
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.retriever", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("quenlo.application.graph.state", {"RAGState"});
    m.from("quenlo.domain.interfaces.graph", {"BaseNode"});
    m.from("quenlo.domain.interfaces.retriever", {"BaseRetriever"});
    m.from("quenlo.shared.events", {"PipelineWarning"});
    m.from("quenlo.shared.result", {"Err", "Ok"});

    m.klass("RetrieverStage")
        .base(rt::subscript(m.get("BaseNode"), m.get("RAGState")))
        .doc("Graph node: retrieves the chunks relevant to the query into the state.\n"
             "SRP: retrieval only. Does NOT rerank, generate, or manage prompts.\n"
             "Pattern: Adapter (BaseRetriever port as a graph node).")
        .def("__init__", "(self, retriever: BaseRetriever) -> None", rt::bind(retriever_init))
        .def("run", "(self, state: RAGState) -> RAGState", rt::bind(retriever_run))
        .build();
});

}  // namespace quenlo::application

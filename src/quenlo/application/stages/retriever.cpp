// quenlo.application.stages.retriever: the node that fills the state with the chunks retrieved
// for its question.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

py::handle g_ns;

py::object retriever_init(py::object self, py::object retriever) {
    self.attr("_retriever") = retriever;
    return py::none();
}

rt::Task<py::object> retriever_run(py::object self, py::object state) {
    static py::handle k_retriever = rt::keep(rt::intern("_retriever")), k_aretrieve = rt::keep(rt::intern("aretrieve")),
                      k_query_context = rt::keep(rt::intern("query_context")), k_query = rt::keep(rt::intern("query")),
                      k_text = rt::keep(rt::intern("text")), k_agent_config = rt::keep(rt::intern("agent_config")),
                      k_retrieval = rt::keep(rt::intern("retrieval")), k_top_k = rt::keep(rt::intern("top_k")),
                      k_metadata_filter = rt::keep(rt::intern("metadata_filter")),
                      k_chunks = rt::keep(rt::intern("chunks"));
    // Read at every run, so a changed configuration counts from the next question on.
    py::object text = get_attr(get_attr(get_attr(state, k_query_context), k_query), k_text);
    py::object top_k = get_attr(get_attr(get_attr(state, k_agent_config), k_retrieval), k_top_k);
    py::object metadata_filter = get_attr(state, k_metadata_filter);
    static py::handle arguments = kwnames("query", "top_k", "metadata_filter");
    py::object pending =
        call_method_kw(get_attr(self, k_retriever), k_aretrieve, arguments, {text, top_k, metadata_filter});
    py::object result = co_await pending;

    switch (variant_of(result)) {
        case Variant::Ok:
            set_attr(state, k_chunks, ok_value(result));  // the retriever's own list
            break;
        case Variant::Err:
            // Whatever the state held before is not an answer to this question.
            add_warning(g_ns, state, failure_text("Retrieval failed: ", err_error(result)), "RetrieverStage");
            set_attr(state, k_chunks, py::list());
            break;
        case Variant::Other:
            break;
    }
    co_return state;
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.retriever", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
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

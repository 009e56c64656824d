// quenlo.application.stages.aggregator: the node that closes a fan-out, turning the sub-agents'
// collected results into the run's one answer through a merger strategy.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

rt::Globals globals;

// The text outputs of the sub-agents that answered, a blank line apart; failures, missing and
// structured outputs and anything that is not a response are skipped.
py::object default_merge(py::object self, py::object results) {
    static rt::Kept separator;
    py::object response_class = globals["AgentResponse"_n];
    py::list texts;
    py::object it = rt::steal_or_throw(PyObject_GetIter(results.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object entry = py::steal(raw);
        int is_response = PyObject_IsInstance(entry.ptr(), response_class.ptr());
        if (is_response < 0) throw py::python_error();
        if (!is_response) continue;
        py::object output = get_attr(entry, "output"_n);
        if (PyUnicode_Check(output.ptr())) texts.append(output);
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::handle sep = separator.get([] { return py::str("\n\n"); });
    return rt::steal_or_throw(PyUnicode_Join(sep.ptr(), texts.ptr()));
}

py::object aggregator_init(py::object self, py::object merger) {
    // Each stage without a merger of its own gets a fresh default one.
    self.attr("_merger"_n) = rt::truthy(merger) ? merger : rt::call(globals["DefaultMerger"_n]);
    return py::none();
}

rt::Task<py::object> aggregator_run(py::object self, py::object state) {
    py::object results = get_attr(state, "parallel_results"_n);
    // merge is synchronous: whatever it returns is the answer, unchecked.
    py::object merged =
        rt::steal_or_throw(PyObject_CallMethodOneArg(get_attr(self, "_merger"_n).ptr(), "merge"_n.ptr(), results.ptr()));
    set_attr(state, "answer"_n, merged);
    co_return state;
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.aggregator", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Optional", "Protocol"});
    m.from("quenlo.application.graph.state", {"RAGState"});
    m.from("quenlo.domain.entities.response", {"AgentResponse"});
    m.from("quenlo.domain.interfaces.graph", {"BaseNode"});

    m.klass("BaseMerger")
        .base(m.get("Protocol"))
        .declare("merge", "(self, results: list[AgentResponse | Exception]) -> str")
        .build();

    m.klass("DefaultMerger")
        .doc("Concatenates text outputs from successful AgentResponse results.")
        .def("merge", "(self, results: list[AgentResponse | Exception]) -> str", rt::bind(default_merge))
        .build();

    m.klass("AggregatorStage")
        .base(rt::subscript(m.get("BaseNode"), m.get("RAGState")))
        .doc("Graph node: merges parallel_results into a single answer string.\n"
             "SRP: aggregation only. Does NOT retrieve or call LLMs.")
        .def("__init__", "(self, merger: Optional[BaseMerger] = None) -> None", rt::bind(aggregator_init))
        .def("run", "(self, state: RAGState) -> RAGState", rt::bind(aggregator_run))
        .build();
});

}  // namespace quenlo::application

// quenlo.application.stages.parallel: the fan-out node. Every sub-agent is asked the state's query
// at once, as tasks of the caller's event loop gathered by asyncio.gather; a sub-agent that raises
// contributes its exception object, so one failure never stops the others or the run.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

py::handle g_ns;

py::handle name(const char* s) { return rt::keep(rt::intern(s)); }

py::object parallel_init(py::object self, py::object agents) {
    self.attr("_agents") = agents;  // the caller's list itself: later changes reach later runs
    return py::none();
}

// What the sub-agent's ainvoke gave for the query, or the ordinary exception that ended the call.
rt::Task<py::object> run_agent(py::object self, py::object agent, py::object state) {
    static py::handle k_ainvoke = name("ainvoke"), k_query_context = name("query_context"), k_query = name("query");
    py::object failure;
    try {
        py::object ainvoke = get_attr(agent, k_ainvoke);
        py::object query = get_attr(get_attr(state, k_query_context), k_query);
        py::object pending = rt::call(ainvoke, query);
        py::object response = co_await pending;
        co_return response;
    } catch (...) {
        failure = caught_exception();  // cancellation and the like are not a sub-agent's answer
    }
    co_return failure;
}

// Coroutines made before a later step failed never run; closing them spares the caller a
// "never awaited" warning for each.
void close_all(py::handle coroutines) noexcept {
    py::error_scope keep_pending_error;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coroutines.ptr()); ++i) {
        PyObject* r = PyObject_CallMethod(PyList_GET_ITEM(coroutines.ptr(), i), "close", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
    }
}

// "Sub-agent failed: <text>", the exception's class standing in for an empty text.
py::object failed_text(py::handle exc) {
    py::object text = rt::steal_or_throw(PyObject_Str(exc.ptr()));
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) text = py::str(Py_TYPE(exc.ptr())->tp_name);
    return rt::steal_or_throw(PyUnicode_FromFormat("Sub-agent failed: %U", text.ptr()));
}

rt::Task<py::object> parallel_run(py::object self, py::object state) {
    static py::handle k_agents = name("_agents"), k_run_agent = name("_run_agent"), k_gather = name("gather"),
                      k_parallel_results = name("parallel_results");
    // 1. One coroutine per sub-agent, in list order; none has started yet.
    py::list coroutines;
    py::object gathered;
    try {
        py::object run_one = get_attr(self, k_run_agent);
        py::object it = rt::steal_or_throw(PyObject_GetIter(get_attr(self, k_agents).ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object agent = py::steal(raw);
            coroutines.append(rt::call(run_one, agent, state));
        }
        if (PyErr_Occurred()) throw py::python_error();
        // 2. The host's gather, looked up at each run; exceptions come back as values. Cancelling
        // this stage cancels the gathering future, which cancels every unfinished sub-agent task.
        py::object gather = get_attr(rt::module_global(g_ns, "asyncio"), k_gather);
        py::dict options;
        options["return_exceptions"] = py::bool_(true);
        py::object args = rt::steal_or_throw(PySequence_Tuple(coroutines.ptr()));
        gathered = rt::steal_or_throw(PyObject_Call(gather.ptr(), args.ptr(), options.ptr()));
    } catch (...) {
        close_all(coroutines);
        throw;
    }
    py::object results = co_await gathered;

    // 3. A new list, replacing what an earlier run left; one warning per sub-agent that raised,
    // so a total failure does not read as an empty success.
    py::object fresh = rt::steal_or_throw(PySequence_List(results.ptr()));
    set_attr(state, k_parallel_results, fresh);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fresh.ptr()); ++i) {
        py::object entry = py::borrow(PyList_GET_ITEM(fresh.ptr(), i));
        if (PyExceptionInstance_Check(entry.ptr()))
            add_warning(g_ns, state, failed_text(entry), "ParallelStage");
    }
    co_return state;
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.parallel", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
    m.future_annotations();
    m.import_module("asyncio");
    m.from("quenlo.application.graph.state", {"RAGState"});
    m.from("quenlo.domain.interfaces.graph", {"BaseNode"});
    m.from("quenlo.shared.events", {"PipelineWarning"});

    m.klass("ParallelStage")
        .base(rt::subscript(m.get("BaseNode"), m.get("RAGState")))
        .doc("Graph node: fans out to multiple sub-agents concurrently and collects results.\n"
             "SRP: fan-out + gather only. Does NOT merge or generate final answers.\n"
             "Pattern: Scatter-Gather.")
        .def("__init__", "(self, agents: list) -> None", rt::bind(parallel_init))
        .def("run", "(self, state: RAGState) -> RAGState", rt::bind(parallel_run))
        .def("_run_agent", "(self, agent, state: RAGState)", rt::bind(run_agent))
        .build();
});

}  // namespace quenlo::application

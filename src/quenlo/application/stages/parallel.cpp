// quenlo.application.stages.parallel: the fan-out node. Every sub-agent is asked the state's query
// at once, as tasks of the caller's event loop gathered by asyncio.gather; a sub-agent that raises
// contributes its exception object, so one failure never stops the others or the run.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

rt::Globals globals;

py::object parallel_init(py::object self, py::object agents) {
    self.attr("_agents"_n) = agents;  // the caller's list itself: later changes reach later runs
    return py::none();
}

// agent.ainvoke(state.query_context.query), awaited: the protected block of _run_agent.
rt::Task<py::object> ask(py::object agent, py::object state) {
    py::object ainvoke = get_attr(agent, "ainvoke"_n);
    py::object query = get_attr(get_attr(state, "query_context"_n), "query"_n);
    co_return co_await rt::call(ainvoke, query);
}

// What the sub-agent's ainvoke gave for the query, or the ordinary exception that ended the call
// (with its traceback). Cancellation and the like are not a sub-agent's answer: they pass.
rt::Task<py::object> run_agent(py::object self, py::object agent, py::object state) {
    rt::Outcome answer = co_await rt::attempt(ask(agent, state));
    if (answer.failed()) co_return py::borrow(answer.error());
    co_return std::move(answer).value();
}

// Coroutines made before a later step failed never run; closing them spares the caller a
// "never awaited" warning for each.
void close_all(py::handle coroutines) noexcept {
    py::error_scope keep_pending_error;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coroutines.ptr()); ++i) {
        PyObject* r = PyObject_CallMethodNoArgs(PyList_GET_ITEM(coroutines.ptr(), i), "close"_n.ptr());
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

// asyncio.gather(*coroutines, return_exceptions=True), asyncio read from the module's globals at
// each run; the coroutines are closed when the gathering cannot be made.
py::object gather_all(py::handle self, py::handle state) {
    py::list coroutines;
    try {
        py::object run_one = get_attr(self, "_run_agent"_n);
        py::object it = rt::steal_or_throw(PyObject_GetIter(get_attr(self, "_agents"_n).ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object agent = py::steal(raw);
            coroutines.append(rt::call(run_one, agent, state));
        }
        if (PyErr_Occurred()) throw py::python_error();
        return rt::call(get_attr(globals["asyncio"_n], "gather"_n), rt::star(coroutines),
                        rt::kw("return_exceptions", py::bool_(true)));
    } catch (...) {
        close_all(coroutines);
        throw;
    }
}

rt::Task<py::object> parallel_run(py::object self, py::object state) {
    // 1-2. One coroutine per sub-agent, in list order, gathered as tasks of the running loop.
    // Cancelling this stage cancels the gathering future, which cancels every unfinished task.
    py::object results = co_await gather_all(self, state);

    // 3. A new list, replacing what an earlier run left; one warning per sub-agent that raised,
    // so a total failure does not read as an empty success.
    py::object fresh = rt::steal_or_throw(PySequence_List(results.ptr()));
    set_attr(state, "parallel_results"_n, fresh);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fresh.ptr()); ++i) {
        py::object entry = py::borrow(PyList_GET_ITEM(fresh.ptr(), i));
        if (PyExceptionInstance_Check(entry.ptr())) add_warning(globals, state, failed_text(entry), "ParallelStage");
    }
    co_return state;
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.parallel", globals, [](rt::Module& m) {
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

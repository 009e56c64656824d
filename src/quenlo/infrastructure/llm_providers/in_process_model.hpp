// What the adapters that run a model inside the process have in common. Each instance owns a
// pool of one worker thread; that worker imports the model's library, loads the model on first
// use and runs every model call, so neither the load nor inference ever holds up the event loop,
// and the calls of one instance reach its model one at a time, in the order they were made.
// Nothing here takes a lock: the single worker is what serialises the model's use.
#pragma once

#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure::in_process {
namespace py = nanobind;

// ThreadPoolExecutor(max_workers=1), the class read from the adapter module's namespace. The pool
// belongs to the instance and is never shut down: its worker ends with the interpreter.
inline py::object worker_pool(py::handle module_ns) {
    return rt::call(rt::module_global(module_ns, "ThreadPoolExecutor"), rt::kw("max_workers", py::int_(1)));
}

// asyncio.get_event_loop(), looked up afresh on each call.
inline py::object event_loop(py::handle module_ns) {
    return rt::module_global(module_ns, "asyncio").attr("get_event_loop")();
}

// loop.run_in_executor(self._executor, self.<method>, argument): the future of one call of the
// instance's own (overridable) blocking method on its worker.
inline py::object on_worker(py::handle loop, py::handle self, const char* method, py::handle argument) {
    return loop.attr("run_in_executor")(self.attr("_executor"), self.attr(method), argument);
}

// `from <module> import <name>` for an optional library. An ImportError (the module is missing,
// or it lacks the name) becomes ImportError("Install '<package>' to use <user>.") raised from
// it; any other failure of the import passes unchanged.
inline py::object import_optional(const char* module, const char* name, const char* package, const char* user) {
    py::object fromlist = py::make_tuple(py::str(name));
    PyObject* found = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
    if (found) {
        py::object mod = py::steal(found);
        if (PyObject* value = PyObject_GetAttrString(mod.ptr(), name)) return py::steal(value);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    }
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::python_error();
    py::python_error original;
    py::object error = rt::steal_or_throw(
        PyUnicode_FromFormat("Install '%s' to use %s.", package, user));
    py::object raised = rt::steal_or_throw(PyObject_CallOneArg(PyExc_ImportError, error.ptr()));
    // As `raise ImportError(...) from exc` inside the handler: cause and context are the original.
    PyException_SetCause(raised.ptr(), py::borrow(original.value()).release().ptr());
    PyException_SetContext(raised.ptr(), py::borrow(original.value()).release().ptr());
    rt::raise_object(raised);
}

}  // namespace quenlo::infrastructure::in_process

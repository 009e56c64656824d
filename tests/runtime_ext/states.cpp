// Bodies that mirror small `async def` functions line for line, so a test can drive the C++
// coroutine and the Python one through the same operations and compare what each answers.
#include "runtime/runtime.hpp"

namespace testing_ext {
namespace py = nanobind;
namespace rt = quenlo::rt;

namespace {

// Appends "finally" to the log when the frame unwinds or is destroyed: the C++ spelling of the
// Python body's `finally:` clause. A destructor must not throw, nor disturb an error in flight.
struct LogOnExit {
    py::handle log;  // the frame's own parameter, destroyed after this local
    ~LogOnExit() {
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* saved = PyErr_GetRaisedException();
#else
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
#endif
        PyObject* text = PyUnicode_FromString("finally");
        if (!text || PyList_Append(log.ptr(), text) < 0) PyErr_Clear();
        Py_XDECREF(text);
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(saved);
#else
        PyErr_Restore(type, value, tb);
#endif
    }
};

void log_append(py::handle log, py::handle item) { log.attr("append")(item); }

}  // namespace

// async def script(steps, log):
//     try:
//         total = []
//         for step in steps:
//             try:
//                 total.append(await step())
//             except ValueError as e:
//                 log.append("caught " + str(e))
//         return total
//     finally:
//         log.append("finally")
rt::Task<py::object> script(py::object steps, py::object log) {
    LogOnExit fin{log};
    py::list total;
    for (size_t i = 0; i < py::len(steps); ++i) {
        py::object failure;
        try {
            py::object awaitable = steps[i]();
            total.append(co_await std::move(awaitable));
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            failure = py::borrow(e.value());
        }
        if (failure.is_valid()) log_append(log, py::str("caught ") + py::str(failure));
    }
    co_return total;
}

// async def agen_script(steps, log):
//     try:
//         for step in steps:
//             try:
//                 got = yield await step()
//                 if got is not None:
//                     log.append(("sent", got))
//             except ValueError as e:
//                 log.append("caught " + str(e))
//     finally:
//         log.append("finally")
rt::AsyncGen<py::object> agen_script(py::object steps, py::object log) {
    LogOnExit fin{log};
    for (size_t i = 0; i < py::len(steps); ++i) {
        py::object failure;
        try {
            py::object awaitable = steps[i]();
            py::object value = co_await std::move(awaitable);
            py::object got = co_yield value;
            if (!got.is_none()) log_append(log, py::make_tuple(py::str("sent"), got));
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            failure = py::borrow(e.value());
        }
        if (failure.is_valid()) log_append(log, py::str("caught ") + py::str(failure));
    }
}

QUENLO_MODULE("_quenlo_testing.states", [](rt::Module& m) {
    m.def("script", "(steps, log)", rt::bind(script));
    m.def("agen_script", "(steps, log)", rt::bind(agen_script));
});

}  // namespace testing_ext

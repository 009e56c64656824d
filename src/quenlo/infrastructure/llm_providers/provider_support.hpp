// What the hosted chat providers written against their own client libraries (Anthropic, Bedrock,
// Gemini) and the fallback chain share: reading a chat message, the one system text of a
// conversation, the merge of stored and per-call request keywords, and the way a stream that
// stops early lets go of the library's response.
#pragma once

#include "quenlo/shared/result.hpp"

#include <exception>
#include <utility>

namespace quenlo::infrastructure::llm_providers {
namespace py = nanobind;

// message.get(key, fallback), through the mapping's own `get` (a plain dict's lookup is taken
// directly); a message without `get` is the host's AttributeError.
inline py::object message_entry(py::handle message, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(message.ptr())) {
        PyObject* v = PyDict_GetItemWithError(message.ptr(), key.ptr());
        if (v) return py::borrow(v);
        if (PyErr_Occurred()) throw py::python_error();
        return py::borrow(fallback);
    }
    return message.attr("get"_n)(key, fallback);
}

// The system text sent beside a conversation whose system messages had `contents`, in order. The
// first is usually the stage's configured prompt and a later one comes from the caller's history:
// neither may silently replace the other, so all are kept, one per line, as the Gemini provider
// keeps them. Empty texts add nothing; a single content goes as it is (a list of blocks stays a
// list); several must be texts, else the host's TypeError of str.join.
inline py::object joined_system_text(py::handle contents) {
    py::list kept;
    for (py::handle content : contents) {
        if (PyUnicode_Check(content.ptr()) && PyUnicode_GET_LENGTH(content.ptr()) == 0) continue;
        kept.append(content);
    }
    if (kept.size() == 0) return py::str("");
    if (kept.size() == 1) return kept[0];
    return rt::steal_or_throw(PyUnicode_Join(py::str("\n").ptr(), kept.ptr()));
}

// `first, second = pair`, with the host's messages for a value of the wrong shape.
inline std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    PyObject* it = PyObject_GetIter(pair.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            rt::raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair.ptr())->tp_name);
        }
        throw py::python_error();
    }
    py::object iterator = py::steal(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(iterator.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::python_error();
            rt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
        items[i] = py::steal(next);
    }
    if (PyObject* extra = PyIter_Next(iterator.ptr())) {
        Py_DECREF(extra);
        rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::python_error();
    return {std::move(items[0]), std::move(items[1])};
}

// {**stored, **call}: a new mapping in which a name given to both carries the call's value at the
// position it has in `stored`. A stored value that is not a mapping is the host's TypeError for
// `**` in a display.
inline py::dict merged_extras(py::handle stored, py::handle call) {
    py::dict merged;
    if (PyDict_Update(merged.ptr(), stored.ptr()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            rt::raise(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(stored.ptr())->tp_name);
        }
        throw py::python_error();
    }
    if (PyDict_Update(merged.ptr(), call.ptr()) < 0) throw py::python_error();
    return merged;
}

// raise GenerationError(str(exc)) from exc
[[noreturn]] inline void raise_generation_error(py::handle exc) {
    py::object error = shared::GenerationError(exc);
    PyException_SetCause(error.ptr(), Py_NewRef(exc.ptr()));
    PyException_SetContext(error.ptr(), Py_NewRef(exc.ptr()));
    rt::raise_object(error);
}

// Is `failure` an order to the coroutine (cancellation, GeneratorExit, KeyboardInterrupt,
// SystemExit) rather than a failure of what it awaited?
inline bool is_order(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (py::python_error& e) {
        return !e.matches(PyExc_Exception);
    } catch (...) {
        return false;  // a C++ exception stands for an ordinary failure
    }
}

// A failure while letting go of a stream is secondary to the reason the stream stopped, which
// goes on to the consumer (a cancellation stays a cancellation, a closed generator closes
// quietly); it is reported the way the host reports a failure in a finalizer.
inline void report_close_failure(py::handle exc, py::handle what) {
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
    PyErr_WriteUnraisable(what.ptr());
}

// Closes a library's response stream: its aclose() (unless the stream was its own iterator, which
// the loop over it has aclosed already), else its close() (awaited when that gives an awaitable).
// An object with neither is left as it is.
inline rt::Task<py::object> close_stream(py::object stream, bool iterated_itself) {
    if (py::object aclose = rt::optional_attr(stream, "aclose"_n); aclose.is_valid()) {
        if (!iterated_itself) co_await aclose();
    } else if (py::object close = rt::optional_attr(stream, "close"_n); close.is_valid()) {
        py::object done = close();
        PyAsyncMethods* am = Py_TYPE(done.ptr())->tp_as_async;
        if (am && am->am_await) co_await done;
    }
    co_return py::none();
}

}  // namespace quenlo::infrastructure::llm_providers

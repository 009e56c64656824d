// What the chat providers written against their own client libraries (OpenAI, Anthropic, Bedrock,
// Gemini, the in-process models) and the fallback chain share: reading a chat message, the one
// system text of a conversation, a plain-text prompt, the merge of stored and per-call request
// keywords, the way a stream that stops early lets go of the library's response and reports why,
// and the stream of a provider that has none of its own.
#pragma once

#include "quenlo/infrastructure/adapter_support.hpp"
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

// f"{value}"
inline py::object formatted(py::handle value) { return rt::steal_or_throw(PyObject_Format(value.ptr(), nullptr)); }

// A conversation as one plain-text prompt for a model without a chat template: `line(role,
// content)` per message (role defaults to "user", content to ""), one per line, then `tail`, the
// marker the model continues from. The messages may be any iterable of mappings.
template <class Line>
py::object plain_prompt(py::handle messages, Line&& line, const char* tail) {
    py::str no_content("");
    py::list lines;
    py::object iterator = rt::steal_or_throw(PyObject_GetIter(messages.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object message = py::steal(next);
        lines.append(line(message_entry(message, "role"_n, "user"_n), message_entry(message, "content"_n, no_content)));
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::object body = rt::steal_or_throw(PyUnicode_Join(py::str("\n").ptr(), lines.ptr()));
    return rt::steal_or_throw(PyUnicode_Concat(body.ptr(), py::str(tail).ptr()));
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

// raise GenerationError(str(exc)) from exc, for the reason a stream stopped; an order to the
// coroutine (GeneratorExit, cancellation, KeyboardInterrupt, SystemExit) goes on unchanged.
[[noreturn]] inline void raise_stopped(const std::exception_ptr& stopped) {
    py::object reason;
    try {
        std::rethrow_exception(stopped);
    } catch (...) {
        reason = rt::ordinary_exception();
    }
    raise_generation_error(reason);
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

// astream of a provider without a stream of its own: the whole answer of its own ainvoke (with
// the same keywords) as one piece; an Err is raised as GenerationError with its text, without a
// cause.
inline rt::AsyncGen<py::object> whole_answer(py::object self, py::object messages, py::dict kwargs) {
    py::object result = co_await rt::call(self.attr("ainvoke"_n), messages, rt::kwargs(kwargs));
    if (shared::is_ok(result)) {
        co_yield result.attr("value"_n);
        co_return;
    }
    if (shared::is_err(result)) shared::GenerationError.raise(result.attr("error"_n));
    shared::GenerationError.raise(rt::steal_or_throw(
        PyUnicode_FromFormat("ainvoke returned %s, not Ok or Err", Py_TYPE(result.ptr())->tp_name)));
}

}  // namespace quenlo::infrastructure::llm_providers

/*
 * Implements the out-of-line parts of the awaiting helpers: raising a kept exception instance, and
 * the awaiters behind `async for` and `async with`. Each awaiter's await_ready makes the
 * synchronous lookups and calls (__aiter__/__anext__, aclose, __aenter__/__aexit__), checks that
 * the result is awaitable and wraps it in a PyAwait step on the frame's root. await_suspend
 * forwards to that step, and await_resume reads its result. The awaiters and the destructors share
 * AsyncFor's state_ and AsyncWith's exited_, and a destructor warns when a block was dropped
 * unclosed.
 */
#include "runtime/awaiting.hpp"

namespace quenlo::rt {

namespace {

// Removes the pending error and returns it as a normalized instance (a new reference), or null
// when none is set; before 3.12 the traceback is attached to the instance so it survives dropping
// the triple.
PyObject* take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(tb);
    Py_DECREF(type);
    return value;
#endif
}

// The exception an exception_ptr holds, as a Python exception instance (C++ exceptions are
// translated as at the boundary).
py::object exception_object(const std::exception_ptr& failure) {
    // An exception_ptr can only be inspected by rethrowing it: a python_error gives its instance
    // directly, anything else is translated, which sets a Python error that take_error then takes
    // out.
    try {
        std::rethrow_exception(failure);
    } catch (py::python_error& e) {
        return py::borrow(e.value());
    } catch (...) {
        translate_current_exception();
        return py::steal(take_error());
    }
}

// Runs `f`; an exception it raises gets `context` as __context__ (unless it has one), as raising
// inside an except or finally block does.
template <class F>
auto with_context(const py::object& context, F&& f) {
    try {
        return f();
    } catch (py::python_error& e) {
        // An invalid context means the block did not fail; an exception's own __context__ is kept,
        // and an exception is never made its own context.
        if (context.is_valid()) {
            PyObject* own = PyException_GetContext(e.value().ptr());
            if (!own && !e.value().is(context))
                PyException_SetContext(e.value().ptr(), Py_NewRef(context.ptr()));
            Py_XDECREF(own);
        }
        throw;
    }
}

// Whether `o` can be awaited (what GET_AWAITABLE accepts), without starting it.
bool is_awaitable(PyObject* o) {
    // A plain generator counts only when its code object carries CO_ITERABLE_COROUTINE; an error
    // while reading gi_code is raised rather than treated as not awaitable.
    if (PyCoro_CheckExact(o) || is_cpp_coroutine(py::handle(o))) return true;
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (am && am->am_await) return true;
    if (PyGen_CheckExact(o)) {
        PyObject* code = PyObject_GetAttrString(o, "gi_code");
        if (!code) throw py::python_error();
        int flags = reinterpret_cast<PyCodeObject*>(code)->co_flags;
        Py_DECREF(code);
        return flags & CO_ITERABLE_COROUTINE;
    }
    return false;
}

// type(o).<name> bound to o, the lookup the host's statements make for special methods; an
// invalid object when the type has none.
py::object lookup_special(py::handle o, const char* name) {
    // Walks the type's MRO dictionaries directly, so instance attributes and __getattr__ are never
    // consulted; a type without tp_mro yields an invalid object.
    py::str key = intern(name);
    PyTypeObject* type = Py_TYPE(o.ptr());
    PyObject* mro = type->tp_mro;
    if (!mro) return {};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        py::object dict = steal_or_throw(PyType_GetDict(base));
        PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
#else
        PyObject* found = base->tp_dict ? PyDict_GetItemWithError(base->tp_dict, key.ptr()) : nullptr;
#endif
        if (found) {
            descrgetfunc get = Py_TYPE(found)->tp_descr_get;
            if (!get) return py::borrow(found);
            return steal_or_throw(get(found, o.ptr(), reinterpret_cast<PyObject*>(type)));
        }
        // A null lookup result means either a missing key or a failed lookup; only the latter
        // leaves an error set, and it is raised.
        if (PyErr_Occurred()) throw py::python_error();
    }
    return {};
}

// A ResourceWarning from a destructor: whatever error is in flight stays as it was.
void warn_unclosed(const char* what, PyObject* o) {
    // The pending error is set aside because warning needs a clear error state; a warning turned
    // into an exception is reported as unraisable, since this runs from a destructor, and the
    // saved error is then put back.
    PyObject* saved = take_error();
    if (PyErr_WarnFormat(PyExc_ResourceWarning, 1, "%s %R was left without being closed", what, o) < 0)
        PyErr_WriteUnraisable(o);
    if (saved) {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(saved);
#else
        // PyErr_Restore steals all three references: the type gets a new one here, `saved` hands
        // over its own, and PyException_GetTraceback returns a new one or null.
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(saved));
        Py_INCREF(type);
        PyErr_Restore(type, saved, PyException_GetTraceback(saved));
#endif
    }
}

}  // namespace

// Re-sets the traceback the instance already carries, so the traceback is kept when it is raised
// again; python_error then captures the error now pending.
void raise_exception(py::handle exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, Py_NewRef(exc.ptr()), PyException_GetTraceback(exc.ptr()));
#endif
    throw py::python_error();
}

py::object detail::ordinary_failure() { return ordinary_exception(); }

// ---- async for ---------------------------------------------------------------------------------

AsyncFor::AsyncFor(PromiseBase& frame, py::object iterator)
    : frame_(&frame), iterator_(frame, std::move(iterator)), item_(frame, py::object()) {}

// The moved-from object is marked Closed so its destructor never warns; only the new owner answers
// for closing.
AsyncFor::AsyncFor(AsyncFor&& o) noexcept
    : frame_(o.frame_), iterator_(std::move(o.iterator_)), item_(std::move(o.item_)), state_(o.state_) {
    o.state_ = State::Closed;
}

AsyncFor::~AsyncFor() {
    // Warns only when the loop neither ran to exhaustion nor was closed.
    if (state_ == State::Open && iterator_.is_valid()) warn_unclosed("async iterator", iterator_.get().ptr());
}

// Mirrors the interpreter's checks: __aiter__ is read from the type slot, and its result must have
// an __anext__ slot, which later lets next() call that slot unchecked.
AsyncFor AsyncForStart::await_resume() {
    PyObject* o = iterable.ptr();
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (!am || !am->am_aiter)
        raise(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s", Py_TYPE(o)->tp_name);
    py::object it = steal_or_throw(am->am_aiter(o));
    PyAsyncMethods* it_am = Py_TYPE(it.ptr())->tp_as_async;
    if (!it_am || !it_am->am_anext)
        raise(PyExc_TypeError, "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
              Py_TYPE(it.ptr())->tp_name);
    return AsyncFor(*frame, std::move(it));
}

// Exhausted returns ready without calling __anext__, leaving step empty so await_resume yields
// false; otherwise __anext__ is called now and its awaitable is driven through the root.
bool AsyncForNext::await_ready() {
    if (loop->state_ == AsyncFor::State::Closed) raise(PyExc_RuntimeError, "async iteration is already closed");
    if (loop->state_ == AsyncFor::State::Exhausted) return true;
    PyObject* it = loop->iterator_.get().ptr();
    py::object awaitable = steal_or_throw(Py_TYPE(it)->tp_as_async->am_anext(it));
    if (!is_awaitable(awaitable.ptr()))
        raise(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100s",
              Py_TYPE(awaitable.ptr())->tp_name);
    step.emplace(loop->frame_->root, std::move(awaitable));
    return step->await_ready();
}

bool AsyncForNext::await_resume() {
    if (!step) return false;  // exhausted before
    try {
        *loop->item_ = step->await_resume();
        return true;
    } catch (py::python_error& e) {
        // Any other exception propagates and leaves the state Open, so close() still calls
        // aclose(); the cleared item lets the local drop the last item.
        if (!e.matches(PyExc_StopAsyncIteration)) throw;
        loop->state_ = AsyncFor::State::Exhausted;
        *loop->item_ = py::object();
        return false;
    }
}

bool AsyncForClose::await_ready() {
    // Marked Closed first, so a later next() raises and a second close() skips aclose(); only a
    // loop still Open is closed.
    AsyncFor::State was = loop->state_;
    loop->state_ = AsyncFor::State::Closed;
    if (was != AsyncFor::State::Open) return true;
    *loop->item_ = py::object();
    try {
        py::object aclose = optional_attr(loop->iterator_.get(), intern("aclose"));
        if (!aclose.is_valid()) return true;
        step.emplace(loop->frame_->root, aclose());
        return step->await_ready();
    } catch (...) {
        // A failure finding or calling aclose(), or starting its awaitable, is kept rather than
        // thrown so await_resume can chain it to the block's failure; returning true skips
        // suspension.
        close_failure = std::current_exception();
        step.reset();
        return true;
    }
}

void AsyncForClose::await_resume() {
    // For example, if the body raised ValueError and aclose() raised RuntimeError, the
    // RuntimeError propagates with the ValueError as __context__; the block's own failure is
    // re-raised only when aclose() succeeded.
    py::object context = failure ? exception_object(failure) : py::object();
    with_context(context, [&] {
        if (close_failure) std::rethrow_exception(close_failure);
        if (step) step->await_resume();
    });
    if (failure) std::rethrow_exception(failure);
}

// ---- async with --------------------------------------------------------------------------------

AsyncWith::AsyncWith(PromiseBase& frame, py::object exit, py::object value)
    : frame_(&frame), exit_(frame, std::move(exit)), value_(frame, std::move(value)) {}

AsyncWith::AsyncWith(AsyncWith&& o) noexcept
    : frame_(o.frame_), exit_(std::move(o.exit_)), value_(std::move(o.value_)), exited_(o.exited_) {
    // Marking the source exited keeps its destructor from warning.
    o.exited_ = true;
}

AsyncWith::~AsyncWith() {
    if (!exited_ && exit_.is_valid()) warn_unclosed("async context manager", exit_.get().ptr());
}

bool AsyncWithEnter::await_ready() {
    // Both methods are looked up before __aenter__ runs; from 3.11 a missing one is a TypeError,
    // earlier an AttributeError naming it.
    py::object enter = lookup_special(manager, "__aenter__");
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* m = manager.ptr();
    if (!enter.is_valid())
        raise(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
              Py_TYPE(m)->tp_name);
    exit = lookup_special(manager, "__aexit__");
    if (!exit.is_valid())
        raise(PyExc_TypeError,
              "'%.200s' object does not support the asynchronous context manager protocol (missed __aexit__ method)",
              Py_TYPE(m)->tp_name);
#else
    if (!enter.is_valid()) raise(PyExc_AttributeError, "__aenter__");
    exit = lookup_special(manager, "__aexit__");
    if (!exit.is_valid()) raise(PyExc_AttributeError, "__aexit__");
#endif
    // __aexit__ reaches an AsyncWith only in await_resume, after __aenter__'s awaitable succeeds;
    // if __aenter__ fails, __aexit__ is never called.
    py::object awaitable = enter();
    if (!is_awaitable(awaitable.ptr()))
        raise(PyExc_TypeError, "'async with' received an object from __aenter__ that does not implement __await__: %.100s",
              Py_TYPE(awaitable.ptr())->tp_name);
    step.emplace(frame->root, std::move(awaitable));
    return step->await_ready();
}

bool AsyncWithExit::await_ready() {
    if (block->exited_) raise(PyExc_RuntimeError, "the async context manager was already exited");
    // Set before __aexit__ is called, so a failing call cannot be followed by a second exit or a
    // destructor warning.
    block->exited_ = true;
    if (failure) exception = exception_object(failure);
    py::object exit = std::move(*block->exit_);
    py::object awaitable = with_context(exception, [&] {
        if (!exception.is_valid()) return exit(py::none(), py::none(), py::none());
        // PyException_GetTraceback returns a new reference, hence the steal; None stands in when
        // there is none.
        PyObject* tb = PyException_GetTraceback(exception.ptr());
        py::object traceback = tb ? py::steal(tb) : py::none();
        return exit(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))), exception, traceback);
    });
    // The awaitability check also runs under with_context, so the TypeError for a bad __aexit__
    // result carries the block's failure as __context__.
    return with_context(exception, [&] {
        if (!is_awaitable(awaitable.ptr()))
            raise(PyExc_TypeError, "'async with' received an object from __aexit__ that does not implement __await__: %.100s",
                  Py_TYPE(awaitable.ptr())->tp_name);
        step.emplace(block->frame_->root, std::move(awaitable));
        return step->await_ready();
    });
}

void AsyncWithExit::await_resume() {
    py::object result = with_context(exception, [&] { return step->await_resume(); });
    // With no block failure, __aexit__'s result is ignored; otherwise its truth test, which can
    // itself raise, decides whether the failure is dropped.
    if (!failure) return;
    // __aexit__ returning a true value swallows the failure, as `async with` does.
    if (!with_context(exception, [&] { return truthy(result); })) std::rethrow_exception(failure);
}

}  // namespace quenlo::rt

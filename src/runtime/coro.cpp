#include "runtime/coro.hpp"

#include "runtime/compat.hpp"

#include <structmember.h>

#include <cstring>
#include <new>

namespace quenlo::rt {

// ---- frame allocation ---------------------------------------------------------------------

namespace detail {
std::uintptr_t g_frame_begin = 0;
std::uintptr_t g_frame_size = 0;
FramePool g_frame_pools[kFrameBuckets] = {};

// A frame no pool could give: a block of the bucket's size (so the pool can keep it later), or
// of its own size past the largest bucket.
void* frame_alloc_fresh(std::size_t size) {
    const std::size_t b = frame_bucket(size);
    void* p = ::operator new(kPoolFrames && b >= 1 && b <= kFrameBuckets ? b * kFrameGrain : size);
    g_frame_begin = reinterpret_cast<std::uintptr_t>(p);
    g_frame_size = size;
    return p;
}

void frame_free_fresh(void* p) noexcept { ::operator delete(p); }
}  // namespace detail

// ---- exception objects ----------------------------------------------------------------------

struct CoroObject;

namespace {

// Takes the pending Python error as one exception instance (traceback attached).
PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);  // cannot fail for a traceback object
    Py_XDECREF(tb);
    Py_DECREF(type);
    return value;
#endif
}

// Sets `exc` (an exception instance, reference stolen) as the pending error.
void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// StopIteration(value) as the pending error, wrapping tuples and exceptions like the host.
void set_stop_iteration(PyObject* value) {
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value ? value : Py_None);
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
}

// ---- completing through tp_iternext
//
// From 3.12 the interpreter's `await` steps only its own generators and coroutines inline; any
// other awaitable it advances through tp_iternext, and reads the result off a pending
// StopIteration (3.10 and 3.11 do the same while a trace function is set). A new StopIteration
// per completion was most of what awaiting a C++ coroutine cost there, so one instance is kept
// and its `value` swapped instead. The rules that make that invisible:
//   - it is reused only while the cache holds the sole reference and it carries nothing a
//     holder may have added (compat::exception_is_bare: no traceback, context, cause, notes,
//     instance dict, args). A tracer or sys.monitoring callback that keeps the exception, an
//     `except StopIteration as e` that keeps `e`, an error that went up through a Python frame:
//     each leaves it shared or marked, and the next completion makes a new one, so every
//     instance anyone kept keeps its own value;
//   - the error indicator's reference is taken before the old value is released: releasing it
//     may run Python code (a __del__) that completes another awaitable, which then finds the
//     instance shared and makes its own;
//   - the awaitable that set the value resets it to None when it is freed, so the cache keeps
//     no result alive after the await is over;
//   - it belongs to the main interpreter (another one makes a new instance every time), and
//     there is none on free-threaded builds.
// One difference remains visible: these instances are made without arguments, so one that is
// caught shows `args == ()` (and str() is empty) while `.value` is right. The send() method
// raises a StopIteration(value) made afresh, as the host's own coroutines do.
#if defined(Py_GIL_DISABLED)
constexpr bool kReuseStopIteration = false;
#else
constexpr bool kReuseStopIteration = true;
#endif
PyObject* g_stop = nullptr;              // the kept instance (strong)
const void* g_stop_setter = nullptr;     // the awaitable whose result `value` holds, if any

// Sets StopIteration(value) pending for `awaitable`'s completion; steals `value` (not None).
void raise_completion(const void* awaitable, PyObject* value) {
    if constexpr (kReuseStopIteration) {
        PyThreadState* ts = PyThreadState_Get();
        if (PyThreadState_GetInterpreter(ts) == PyInterpreterState_Main()) [[likely]] {
            PyObject* e = g_stop;
            PyObject* old;
            if (e && Py_REFCNT(e) == 1 && compat::exception_is_bare(e)) [[likely]] {
                Py_INCREF(e);  // the error indicator's
                old = std::exchange(compat::stop_iteration_value(e), value);
            } else {
                e = PyObject_CallNoArgs(PyExc_StopIteration);
                if (!e) {
                    Py_DECREF(value);
                    return;
                }
                old = std::exchange(g_stop, Py_NewRef(e));  // the previous instance, if any
                Py_SETREF(compat::stop_iteration_value(e), value);
            }
            g_stop_setter = awaitable;
            Py_XDECREF(old);  // may run Python code: `e` is not the cache's alone any more
#if PY_VERSION_HEX >= 0x030C0000
            compat::set_raised_exception(ts, e);
#else
            restore_exception(e);
#endif
            return;
        }
    }
    set_stop_iteration(value);
    Py_DECREF(value);
}

// `awaitable` is being freed: the kept StopIteration lets go of its result.
void forget_completion(const void* awaitable) {
    if (g_stop_setter != awaitable) [[likely]]
        return;
    g_stop_setter = nullptr;
    // Shared, it is someone's exception now, with the value they saw.
    if (Py_REFCNT(g_stop) != 1) return;
    PyObject* old = std::exchange(compat::stop_iteration_value(g_stop), Py_NewRef(Py_None));
    Py_DECREF(old);
}

// The value of a pending StopIteration (new reference), clearing it; null + error if reading it
// failed.
PyObject* fetch_stop_value() {
    PyObject* exc = fetch_exception();
    if (!exc) Py_RETURN_NONE;
    PyObject* v = PyObject_GetAttrString(exc, "value");
    Py_DECREF(exc);
    return v;
}

// getattr(o, name) where a missing attribute is not an error: 1 found, 0 missing, -1 error.
int lookup_optional(PyObject* o, const char* name, PyObject** out) {
    *out = PyObject_GetAttrString(o, name);
    if (*out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// Turns (typ[, val[, tb]]) as given to throw()/athrow() into one exception instance, by the
// host's rules for generator.throw().
PyObject* make_exception(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        Py_INCREF(typ);
        if (tb && PyException_SetTraceback(typ, tb) < 0) {
            Py_DECREF(typ);
            return nullptr;
        }
        return typ;
    }
    if (PyExceptionClass_Check(typ)) {
        PyObject* inst;
        int is_instance = 0;
        if (val && val != Py_None && PyExceptionInstance_Check(val)) {
            is_instance = PyObject_IsInstance(val, typ);
            if (is_instance < 0) return nullptr;
        }
        if (!val || val == Py_None)
            inst = PyObject_CallNoArgs(typ);
        else if (is_instance)
            inst = Py_NewRef(val);
        else if (PyTuple_Check(val))
            inst = PyObject_Call(typ, val, nullptr);
        else
            inst = PyObject_CallOneArg(typ, val);
        if (!inst) return nullptr;
        if (!PyExceptionInstance_Check(inst)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(inst)->tp_name);
            Py_DECREF(inst);
            return nullptr;
        }
        if (tb && PyException_SetTraceback(inst, tb) < 0) {
            Py_DECREF(inst);
            return nullptr;
        }
        return inst;
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
}

// The argument check and deprecation notice of throw()/athrow(), as the host gives them.
bool check_throw_args(const char* name, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", name, nargs);
        return false;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected at most 3 arguments, got %zd", name, nargs);
        return false;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 &&
        PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "the (type, exc, tb) signature of %s() is deprecated, use the single-arg signature instead.",
                         name) < 0)
        return false;
#endif
    return true;
}

// Marks a driver as executing for the length of a step, and keeps the Python object that embeds
// it alive until the step has returned, whatever the body does with its references.
struct RunningGuard {
    Driver* d;
    explicit RunningGuard(Driver* d) : d(d) {
        d->running = true;
        Py_XINCREF(d->owner);
    }
    ~RunningGuard() {
        d->running = false;
        Py_XDECREF(d->owner);  // may free the driver: the last thing a step does
    }
};

// The driver of a C++ coroutine object, or null for anything else. A frame delegating to one
// steps, throws into and closes it directly, as the host does with a coroutine it awaits: a
// chain of them costs one recursion level per coroutine, the same as stepping it.
Driver* coro_driver(PyObject* o);
PyObject* coro_close_impl(CoroObject* o);

// Closes the iterator a frame is delegating to, before GeneratorExit is thrown into the frame:
// 0 done (or nothing to close), -1 its close() failed and the error is pending.
int close_delegate(PyObject* it) {
    if (coro_driver(it)) {
        PyObject* r = coro_close_impl(reinterpret_cast<CoroObject*>(it));
        if (!r) return -1;
        Py_DECREF(r);
        return 0;
    }
    PyObject* close = nullptr;
    int found = lookup_optional(it, "close", &close);
    if (found < 0) {
        PyErr_WriteUnraisable(it);
        return 0;
    }
    if (!found) return 0;
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

}  // namespace

// ---- what the collector sees ----------------------------------------------------------------

bool PromiseBase::holds_collectable() const {
    py::object* const* slots = nparams > kInlineParams ? heap_params_ : inline_params_;
    for (std::uint32_t i = 0; i < nparams; ++i)
        if (slots[i] && slots[i]->is_valid() && PyType_IS_GC(Py_TYPE(slots[i]->ptr()))) return true;
    return locals_ != nullptr;
}

int PromiseBase::traverse(visitproc visit, void* arg) const {
    py::object* const* slots = nparams > kInlineParams ? heap_params_ : inline_params_;
    for (std::uint32_t i = 0; i < nparams; ++i)
        if (slots[i]) Py_VISIT(slots[i]->ptr());
    for (const Local* l = locals_; l; l = l->next_) Py_VISIT(l->value_.ptr());
    return 0;
}

// ---- the driver -----------------------------------------------------------------------------

namespace {

// Destroys the frames of a suspended chain below its root, from the innermost out: each is
// taken from the awaiter that owns it before it goes, so destroying its parent does not reach
// it again, and a chain of any length goes without recursing (in the order unwinding would
// take the frames).
[[gnu::noinline]] void destroy_inner_frames(PromiseBase* p, PromiseBase* root) noexcept {
    while (p && p != root) {
        PromiseBase* parent = p->parent;
        auto h = p->handle;
        if (p->owner) *p->owner = {};
        h.destroy();
        p = parent;
    }
}

}  // namespace

Driver::~Driver() { destroy(); }

void Driver::attach(PromiseBase* root) {
    root_promise = root;
    current = root;
    root->root = this;
    root->parent = nullptr;
}

void Driver::destroy() noexcept {
    if (running) return;  // a step is on the machine stack: its frames must outlive it
    release();
}

void Driver::release() noexcept {
    // Finished before any frame goes: a destructor that runs Python code which reaches this
    // object finds it finished, not half destroyed.
    state = State::Finished;
    if (root_promise) {
        PromiseBase* root = root_promise;
        PromiseBase* inner = current;
        root_promise = nullptr;
        current = nullptr;
        if (inner && inner != root) [[unlikely]]
            destroy_inner_frames(inner, root);
        root->handle.destroy();
    }
    Py_CLEAR(delegate);
    Py_CLEAR(out);
    Py_CLEAR(resume_value);
    Py_CLEAR(resume_exc);
}

void Driver::track_owner() noexcept {
    if (owner && !PyObject_GC_IsTracked(owner)) PyObject_GC_Track(owner);
}

int Driver::traverse(visitproc visit, void* arg) const {
    Py_VISIT(delegate);
    Py_VISIT(out);
    Py_VISIT(resume_value);
    Py_VISIT(resume_exc);
    if (!root_promise) return 0;
    // The live chain runs from the frame executing or suspended (current) out to the root; a
    // frame that finished has left it and is about to be destroyed by its parent.
    for (const PromiseBase* p = current ? current : root_promise; p; p = p->parent)
        if (int r = p->traverse(visit, arg)) return r;
    return 0;
}

Step Driver::run(PyObject** result) {
    for (;;) {
        PromiseBase* cur = current;
        cur->handle.resume();
        if (suspended_on_python) {
            suspended_on_python = false;
            state = State::Suspended;
            *result = out;
            out = nullptr;
            track_owner();
            return Step::Next;
        }
        if (agen_yielded) {
            agen_yielded = false;
            state = State::Suspended;
            *result = out;
            out = nullptr;
            track_owner();
            return Step::Yield;
        }
        if (cur == root_promise) return finish(result);
        // An inner frame finished: its parent picks up the result in await_resume.
        current = cur->parent;
    }
}

Step Driver::finish(PyObject** result) {
    std::exception_ptr failure = root_promise->exception;
    PyObject* value = nullptr;
    if (!failure && !is_agen) {
        value = root_promise->to_python(root_promise);
        if (!value) failure = std::make_exception_ptr(py::python_error());
    }
    release();  // the body is over: its frame goes now, as a finished Python frame does
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            translate_current_exception();
        }
        if (PyErr_ExceptionMatches(PyExc_StopIteration))
            py::chain_error(PyExc_RuntimeError, "%s raised StopIteration", kind_name());
        else if (is_agen && PyErr_ExceptionMatches(PyExc_StopAsyncIteration))
            py::chain_error(PyExc_RuntimeError, "async generator raised StopAsyncIteration");
        *result = nullptr;
        return Step::Error;
    }
    *result = value;
    return Step::Return;
}

Step Driver::send(PyObject* value, PyObject** result) {
    *result = nullptr;
    if (state == State::Created && value && value != Py_None) {
        PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind_name());
        return Step::Error;
    }
    if (running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", kind_name());
        return Step::Error;
    }
    if (state == State::Finished) {
        if (is_agen) {  // an exhausted generator answers a send by returning again
            *result = Py_NewRef(Py_None);
            return Step::Return;
        }
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return Step::Error;
    }
    ts = nullptr;
    RunningGuard guard(this);
    if (state == State::Created) {
        state = State::Suspended;
        current = root_promise;
        return run(result);
    }
    if (delegate) {
        if (!nest()) return Step::Error;  // refused: still suspended on its delegate
        PyObject* r = nullptr;
        PySendResult s = PyIter_Send(delegate, value ? value : Py_None, &r);
        unnest();
        if (s == PYGEN_NEXT) {
            *result = r;
            return Step::Next;
        }
        Py_CLEAR(delegate);
        if (s == PYGEN_RETURN)
            resume_value = r;
        else
            resume_exc = fetch_exception();
    } else {
        resume_value = Py_NewRef(value ? value : Py_None);
    }
    return run(result);
}

Step Driver::throw_(PyObject* exc, PyObject** result, bool close_delegate_on_exit) {
    *result = nullptr;
    if (running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", kind_name());
        return Step::Error;
    }
    if (state == State::Created) {
        // Raised at the first line: the body never runs, and the object is finished.
        destroy();
        restore_exception(Py_NewRef(exc));
        return Step::Error;
    }
    if (state == State::Finished) {
        if (is_agen)
            restore_exception(Py_NewRef(exc));
        else
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return Step::Error;
    }
    ts = nullptr;
    RunningGuard guard(this);
    if (delegate) {
        // The delegate is closed or thrown into while this frame waits on it: one level.
        if (!nest()) return Step::Error;  // refused: still suspended on its delegate
        Unnest level{this};
        if (close_delegate_on_exit && PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            // yield-from closes the inner iterator first, then raises GeneratorExit here (or
            // what the inner close() raised).
            PyObject* inner = delegate;
            delegate = nullptr;
            int err = close_delegate(inner);
            Py_DECREF(inner);
            resume_exc = err < 0 ? fetch_exception() : Py_NewRef(exc);
        } else if (Driver* inner = coro_driver(delegate)) {
            PyObject* r = nullptr;
            Step s = inner->throw_(exc, &r);
            if (s == Step::Next) {
                *result = r;
                return Step::Next;
            }
            Py_CLEAR(delegate);
            if (s == Step::Return)
                resume_value = r;
            else
                resume_exc = fetch_exception();
        } else {
            PyObject* meth = nullptr;
            int found = lookup_optional(delegate, "throw", &meth);
            if (found < 0) return Step::Error;  // the frame stays suspended on its delegate
            if (!found) {
                Py_CLEAR(delegate);
                resume_exc = Py_NewRef(exc);
            } else {
                PyObject* r = PyObject_CallOneArg(meth, exc);
                Py_DECREF(meth);
                if (r) {
                    *result = r;
                    return Step::Next;
                }
                Py_CLEAR(delegate);
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    resume_value = fetch_stop_value();
                    if (!resume_value) resume_exc = fetch_exception();
                } else {
                    resume_exc = fetch_exception();
                }
            }
        }
    } else {
        resume_exc = Py_NewRef(exc);
    }
    return run(result);
}

Step Driver::close_step(PyObject** result) {
    PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!ge) return Step::Error;
    Step s = throw_(ge, result);
    Py_DECREF(ge);
    return s;
}

py::object take_resumption(Driver* d) {
    if (PyObject* exc = d->resume_exc) {
        d->resume_exc = nullptr;
        restore_exception(exc);
        throw py::python_error();
    }
    if (PyObject* v = d->resume_value) {
        d->resume_value = nullptr;
        return py::steal(v);
    }
    return py::none();
}

// ---- awaiting Python objects ----------------------------------------------------------------

static PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};
static PyTypeObject AgenType = {PyVarObject_HEAD_INIT(nullptr, 0)};
static PyTypeObject AgenOpType = {PyVarObject_HEAD_INIT(nullptr, 0)};

struct CoroObject {
    PyObject_HEAD
    Driver d;
    PyObject* qualname;
    PyObject* weakrefs;
};

namespace {

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

Driver* coro_driver(PyObject* o) { return Py_TYPE(o) == &CoroType ? &as_coro(o)->d : nullptr; }

// The host's cr_await getter of native coroutines (what a coroutine is awaiting, or None).
getter g_native_cr_await = nullptr;
// Their close(), called directly: as a method call it would be refused at the recursion limit.
PyCFunction g_native_coro_close = nullptr;

// A C++ coroutine object is awaiting something: the same test as for a native coroutine.
bool cpp_coro_is_awaiting(CoroObject* c) {
    return c->d.state == Driver::State::Suspended && !c->d.running && c->d.delegate;
}

// The "coroutine is being awaited already" check `await` makes before stepping a coroutine.
bool refuse_if_awaited(PyObject* o) {
    bool awaiting;
    if (Py_TYPE(o) == &CoroType) {
        awaiting = cpp_coro_is_awaiting(as_coro(o));
    } else {
        PyObject* yf = g_native_cr_await(o, nullptr);
        if (!yf) return true;
        awaiting = yf != Py_None;
        Py_DECREF(yf);
    }
    if (awaiting) PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return awaiting;
}

// The iterator `await o` drives, by the host's rules.
PyObject* awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o) || Py_TYPE(o) == &CoroType) {
        if (refuse_if_awaited(o)) return nullptr;
        return Py_NewRef(o);
    }
    if (PyGen_CheckExact(o)) {
        // A generator marked as an iterable coroutine (types.coroutine).
        PyObject* code = PyObject_GetAttrString(o, "gi_code");
        if (!code) return nullptr;
        int flags = reinterpret_cast<PyCodeObject*>(code)->co_flags;
        Py_DECREF(code);
        if (flags & CO_ITERABLE_COROUTINE) return Py_NewRef(o);
    }
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
        return nullptr;
    }
    PyObject* res = am->am_await(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res)) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

// An await refused before its first step: a coroutine never started is over, as one whose own
// first step is refused, rather than left to be reported as never awaited. The pending error
// stays as it is.
void end_unstarted(PyObject* o) {
    if (Py_TYPE(o) == &CoroType) {
        Driver& d = as_coro(o)->d;
        if (d.state == Driver::State::Created && !d.running) d.destroy();
        return;
    }
    if (!PyCoro_CheckExact(o)) return;
    PyObject* saved = fetch_exception();
    // Unstarted: not running, not suspended, not closed (the test inspect makes).
    bool unstarted = false;
    if (PyObject* frame = PyObject_GetAttrString(o, "cr_frame")) {
        PyObject* running = PyObject_GetAttrString(o, "cr_running");
#if PY_VERSION_HEX >= 0x030B0000
        PyObject* started = PyObject_GetAttrString(o, "cr_suspended");
#else
        PyObject* lasti = frame != Py_None ? PyObject_GetAttrString(frame, "f_lasti") : nullptr;
        PyObject* started = lasti ? PyBool_FromLong(PyLong_AsLong(lasti) != -1) : nullptr;
        Py_XDECREF(lasti);
#endif
        unstarted = frame != Py_None && running == Py_False && started == Py_False;
        Py_XDECREF(started);
        Py_XDECREF(running);
        Py_DECREF(frame);
    }
    if (unstarted) {
        PyObject* r = g_native_coro_close(o, nullptr);  // marks it closed; runs none of its code
        Py_XDECREF(r);
    }
    PyErr_Clear();
    restore_exception(saved);
}

}  // namespace

PyAwait::~PyAwait() {
    if (adopted) adopted.destroy();
}

bool PyAwait::await_ready() {
    PyObject* o = awaitable.ptr();
    if (Py_TYPE(o) == &CoroType && Py_REFCNT(o) == 1) {
        auto* c = as_coro(o);
        if (c->d.state == Driver::State::Created && !c->d.running && c->d.root_promise) {
            // A C++ coroutine nobody else can see and nobody has started: run its frame inside
            // this driver, without a trip through its Python face (which is dropped at once).
            adopted_promise = c->d.root_promise;
            adopted = adopted_promise->handle;
            c->d.root_promise = nullptr;
            c->d.current = nullptr;
            c->d.state = Driver::State::Finished;
            awaitable.reset();
            return false;
        }
    }
    // The first step runs nested in this frame's: one level.
    if (!driver->nest()) {
        end_unstarted(o);
        throw py::python_error();
    }
    PyObject* it = awaitable_iter(o);
    awaitable.reset();  // from here on the iterator (a delegate the collector sees) holds it
    if (!it) {
        driver->unnest();
        throw py::python_error();
    }
    PyObject* r = nullptr;
    PySendResult s = PyIter_Send(it, Py_None, &r);
    driver->unnest();
    if (s == PYGEN_NEXT) {
        driver->delegate = it;
        driver->out = r;
        return false;
    }
    Py_DECREF(it);
    if (s == PYGEN_RETURN)
        result = py::steal(r);
    else
        error.emplace();
    return true;
}

bool PyAwait::suspend(PromiseBase* self) {
    if (adopted) {
        // Nested, like an inner Task: one level against the recursion limit. Refused, the
        // adopted frame never starts and the await raises RecursionError.
        if (!driver->nest()) {
            error.emplace();
            return false;
        }
        adopted_promise->root = driver;
        adopted_promise->parent = self;
        driver->current = adopted_promise;
        adopted.resume();
        driver->unnest();
        if (adopted.done()) {
            driver->current = self;
            return false;
        }
        adopted_promise->owner = &adopted;
        return true;
    }
    driver->current = self;
    driver->suspended_on_python = true;
    return true;
}

py::object PyAwait::await_resume() {
    if (error) throw std::move(*error);
    if (adopted) {
        if (adopted_promise->exception) std::rethrow_exception(adopted_promise->exception);
        PyObject* r = adopted_promise->to_python(adopted_promise);
        if (!r) throw py::python_error();
        return py::steal(r);
    }
    if (result.is_valid()) return std::move(result);
    return take_resumption(driver);
}

// ---- coroutine objects ------------------------------------------------------------------------

namespace {

// A coroutine object shows the collector what its frames hold (see coro.hpp). Before its first
// step that is its parameters alone; when none of them is of a type the collector follows (an
// int, a str, None, ...), nothing the collector could find leads from the object anywhere, so
// it starts untracked, as the host leaves a tuple of such values untracked, and costs the
// collector nothing in the common `await f(x)`, which ends within one step. A step that leaves
// it suspended tracks it from then on (Driver::track_owner): only the body, running, can take
// on other references, and while it runs the step itself holds the object.
//
// Coroutine objects are made and freed once per call, mostly within one await: freed ones are
// kept on a free list (touched under the GIL only) and made again without the allocator or the
// collector's bookkeeping. Only an object the collector never finalized goes there: the mark
// of a finalized one survives untracking, and would keep the next object's finalizer from
// running. Sanitizer builds keep none, so that ASan sees every object's lifetime; free-threaded
// builds keep none either.
#if defined(__SANITIZE_ADDRESS__) || defined(Py_GIL_DISABLED)
constexpr bool kKeepCoroObjects = false;
#else
constexpr bool kKeepCoroObjects = true;
#endif
constexpr int kCoroObjectsKept = 64;
struct FreeCoro {
    PyObject_HEAD
    FreeCoro* next;
};
FreeCoro* g_free_coros = nullptr;
int g_free_coro_count = 0;

PyObject* coro_new(PromiseBase* frame, PyObject* qualname) {
    CoroObject* o;
    if (kKeepCoroObjects && g_free_coros) {
        FreeCoro* f = g_free_coros;
        g_free_coros = f->next;
        --g_free_coro_count;
        o = reinterpret_cast<CoroObject*>(PyObject_Init(reinterpret_cast<PyObject*>(f), &CoroType));
    } else {
        o = PyObject_GC_New(CoroObject, &CoroType);
        if (!o) {
            frame->handle.destroy();
            return nullptr;
        }
    }
    new (&o->d) Driver();
    o->d.owner = reinterpret_cast<PyObject*>(o);
    o->d.attach(frame);
    o->qualname = Py_NewRef(qualname);
    o->weakrefs = nullptr;
    if (frame->holds_collectable()) PyObject_GC_Track(o);
    return reinterpret_cast<PyObject*>(o);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_coro(self)->qualname);
    return as_coro(self)->d.traverse(visit, arg);
}

// Reached only for a frame the finalizer could not finish: its references go with it.
int coro_clear(PyObject* self) {
    as_coro(self)->d.destroy();
    return 0;
}

PyObject* coro_close_impl(CoroObject* o) {
    Driver& d = o->d;
    if (d.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (d.state != Driver::State::Suspended) {
        d.destroy();
        Py_RETURN_NONE;
    }
    PyObject* r = nullptr;
    Step s = d.close_step(&r);
    if (s == Step::Next || s == Step::Yield) {
        // The body caught GeneratorExit and awaited again: it stays suspended there.
        Py_XDECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (s == Step::Error) {
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
#if PY_VERSION_HEX < 0x030D0000
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
#endif
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030D0000
    return r;  // a body that returns while closing: close() hands back the value
#else
    Py_XDECREF(r);
    Py_RETURN_NONE;
#endif
}

void coro_finalize(PyObject* self) {
    auto* o = as_coro(self);
    if (o->d.running || o->d.state == Driver::State::Finished) return;
    PyObject* saved = fetch_exception();
    if (o->d.state == Driver::State::Created && o->d.root_promise) {
        o->d.destroy();
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", o->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else if (o->d.state == Driver::State::Suspended) {
        PyObject* r = coro_close_impl(o);
        if (!r)
            PyErr_WriteUnraisable(self);
        else
            Py_DECREF(r);
    }
    if (saved) restore_exception(saved);
}

void coro_free(PyObject* self) {
    auto* o = as_coro(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    o->d.~Driver();
    Py_CLEAR(o->qualname);
    forget_completion(self);
    // Last: nothing that may run Python code (and make a coroutine) comes after.
    if (kKeepCoroObjects && g_free_coro_count < kCoroObjectsKept && !PyObject_GC_IsFinalized(self)) {
        auto* f = reinterpret_cast<FreeCoro*>(self);
        f->next = g_free_coros;
        g_free_coros = f;
        ++g_free_coro_count;
        return;
    }
    PyObject_GC_Del(self);
}

// Freeing a coroutine object that is not finished can free the one it awaits, and that one the
// next: a chain is freed one object inside the other. The host's trashcan bounds that nesting
// (past it, objects are set aside and freed from an outer level, one after the other). A
// finished one holds no other coroutine and is freed directly.
void coro_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_coro(self)->d.state == Driver::State::Finished) {
        coro_free(self);
        return;
    }
    Py_TRASHCAN_BEGIN(self, coro_dealloc)
    PyObject_GC_Track(self);  // the finalizer may resurrect it
    if (PyObject_CallFinalizerFromDealloc(self) == 0) {
        PyObject_GC_UnTrack(self);
        coro_free(self);
    }
    Py_TRASHCAN_END
}

PySendResult to_send_result(Step s) {
    switch (s) {
        case Step::Next: return PYGEN_NEXT;
        case Step::Return: return PYGEN_RETURN;
        default: return PYGEN_ERROR;
    }
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return to_send_result(as_coro(self)->d.send(arg, result));
}

// What `await` calls from 3.12 (see raise_completion). A result of None is told by returning
// null with no error set, which the interpreter reads as StopIteration(None) at no cost.
PyObject* coro_iternext(PyObject* self) {
    PyObject* r = nullptr;
    Step s = as_coro(self)->d.send(Py_None, &r);
    if (s == Step::Next) return r;
    if (s == Step::Return) {
        if (r != Py_None)
            raise_completion(self, r);
        else
            Py_DECREF(r);
    }
    return nullptr;
}

PyObject* finish_method_step(Step s, PyObject* r) {
    if (s == Step::Next) return r;
    if (s == Step::Return) {
        set_stop_iteration(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* r = nullptr;
    Step s = as_coro(self)->d.send(arg, &r);
    return finish_method_step(s, r);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_throw_args("throw", nargs)) return nullptr;
    PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject* r = nullptr;
    Step s = as_coro(self)->d.throw_(exc, &r);
    Py_DECREF(exc);
    return finish_method_step(s, r);
}

PyObject* coro_close(PyObject* self, PyObject*) { return coro_close_impl(as_coro(self)); }

PyObject* coro_await(PyObject* self) {
    // `await c` on a coroutine another one is already awaiting fails before stepping it.
    if (cpp_coro_is_awaiting(as_coro(self))) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s object %S at %p>", Py_TYPE(self)->tp_name, as_coro(self)->qualname, self);
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->qualname); }
PyObject* get_name(PyObject* self, void*) {
    PyObject* q = as_coro(self)->qualname;
    Py_ssize_t n = PyUnicode_GetLength(q);
    if (n < 0) return nullptr;
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot == -2) return nullptr;
    if (dot < 0) return Py_NewRef(q);
    return PyUnicode_Substring(q, dot + 1, n);
}
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->d.running); }
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->d.state == Driver::State::Suspended && !as_coro(self)->d.running);
}
PyObject* get_await(PyObject* self, void*) {
    const Driver& d = as_coro(self)->d;
    PyObject* it = d.running ? nullptr : d.delegate;  // an executing frame awaits nothing yet
    return Py_NewRef(it ? it : Py_None);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* refuse_pickle(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__reduce__", refuse_pickle, METH_NOARGS, nullptr},
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_pickle)), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyAsyncMethods coro_as_async = {coro_await, nullptr, nullptr, coro_am_send};

// ---- async generator objects -------------------------------------------------------------------
//
// The awaitables that __anext__/asend and athrow/aclose return follow the host's own state
// machines step for step (messages, which state each error leaves behind, and the 3.13 change
// that makes closing a pending awaitable throw GeneratorExit into the generator).

struct AgenObject {
    PyObject_HEAD
    Driver d;
    PyObject* qualname;
    PyObject* weakrefs;
    PyObject* finalizer;
    bool hooks_inited;
    bool running_async;  // an awaitable of this generator is between its first and last step
    bool closed;         // aclose() began, or the generator ended by StopAsyncIteration/GeneratorExit
};

struct AgenOp {
    PyObject_HEAD
    AgenObject* gen;
    PyObject* arg;  // Send: the value to send; Throw: the (typ, val, tb) tuple given to athrow
    enum Mode : unsigned char { Send, Throw, Close } mode;
    enum State : unsigned char { Init, Iter, Done } state;
};

AgenObject* as_agen(PyObject* o) { return reinterpret_cast<AgenObject*>(o); }
AgenOp* as_op(PyObject* o) { return reinterpret_cast<AgenOp*>(o); }

PyObject* g_get_asyncgen_hooks = nullptr;

int agen_init_hooks(AgenObject* g) {
    if (g->hooks_inited) return 0;
    g->hooks_inited = true;
    PyObject* hooks = PyObject_CallNoArgs(g_get_asyncgen_hooks);
    if (!hooks) return -1;
    PyObject* firstiter = PySequence_GetItem(hooks, 0);
    PyObject* finalizer = firstiter ? PySequence_GetItem(hooks, 1) : nullptr;
    Py_DECREF(hooks);
    if (!finalizer) {
        Py_XDECREF(firstiter);
        return -1;
    }
    if (finalizer != Py_None)
        g->finalizer = finalizer;
    else
        Py_DECREF(finalizer);
    if (firstiter != Py_None) {
        PyObject* r = PyObject_CallOneArg(firstiter, reinterpret_cast<PyObject*>(g));
        Py_DECREF(firstiter);
        if (!r) return -1;
        Py_DECREF(r);
    } else {
        Py_DECREF(firstiter);
    }
    return 0;
}

PyObject* agen_op_new(AgenObject* g, PyObject* arg, AgenOp::Mode mode) {
    if (agen_init_hooks(g) < 0) return nullptr;
    auto* op = PyObject_GC_New(AgenOp, &AgenOpType);
    if (!op) return nullptr;
    op->gen = reinterpret_cast<AgenObject*>(Py_NewRef(reinterpret_cast<PyObject*>(g)));
    op->arg = Py_XNewRef(arg);
    op->mode = mode;
    op->state = AgenOp::Init;
    PyObject_GC_Track(op);
    return reinterpret_cast<PyObject*>(op);
}

// What one step of the generator means to the awaitable driving it. PYGEN_RETURN: the generator
// yielded *result (the awaitable completes with it); PYGEN_NEXT: it awaits, *result travels up.
PySendResult agen_unwrap(AgenObject* g, Step s, PyObject** result) {
    switch (s) {
        case Step::Next: return PYGEN_NEXT;
        case Step::Yield: g->running_async = false; return PYGEN_RETURN;
        case Step::Return:
            Py_CLEAR(*result);
            PyErr_SetNone(PyExc_StopAsyncIteration);
            g->closed = true;
            break;
        case Step::Error:
            if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit))
                g->closed = true;
            break;
    }
    g->running_async = false;
    return PYGEN_ERROR;
}

const char* reuse_message(const AgenOp* op) {
    return op->mode == AgenOp::Send ? "cannot reuse already awaited __anext__()/asend()"
                                    : "cannot reuse already awaited aclose()/athrow()";
}

const char* running_message(const AgenOp* op) {
    switch (op->mode) {
        case AgenOp::Send: return "anext(): asynchronous generator is already running";
        case AgenOp::Throw: return "athrow(): asynchronous generator is already running";
        default: return "aclose(): asynchronous generator is already running";
    }
}

PyObject* athrow_exception(AgenOp* op) {
    PyObject* a = op->arg;
    Py_ssize_t n = PyTuple_GET_SIZE(a);
    return make_exception(PyTuple_GET_ITEM(a, 0), n > 1 ? PyTuple_GET_ITEM(a, 1) : nullptr,
                          n > 2 ? PyTuple_GET_ITEM(a, 2) : nullptr);
}

// ---- __anext__() / asend(v)

PySendResult asend_send(AgenOp* op, PyObject* arg, PyObject** result) {
    *result = nullptr;
    AgenObject* g = op->gen;
    if (op->state == AgenOp::Done) {
        PyErr_SetString(PyExc_RuntimeError, reuse_message(op));
        return PYGEN_ERROR;
    }
    if (op->state == AgenOp::Init) {
        if (g->running_async) {
#if PY_VERSION_HEX >= 0x030D0000
            op->state = AgenOp::Done;
#endif
            PyErr_SetString(PyExc_RuntimeError, running_message(op));
            return PYGEN_ERROR;
        }
        if (!arg || arg == Py_None) arg = op->arg;
        op->state = AgenOp::Iter;
    }
    g->running_async = true;
    PySendResult r = agen_unwrap(g, g->d.send(arg, result), result);
    if (r != PYGEN_NEXT) op->state = AgenOp::Done;
    return r;
}

PySendResult asend_throw(AgenOp* op, PyObject* exc, PyObject** result) {
    *result = nullptr;
    AgenObject* g = op->gen;
    if (op->state == AgenOp::Done) {
        PyErr_SetString(PyExc_RuntimeError, reuse_message(op));
        return PYGEN_ERROR;
    }
#if PY_VERSION_HEX >= 0x030D0000
    if (op->state == AgenOp::Init) {
        if (g->running_async) {
            op->state = AgenOp::Done;
            PyErr_SetString(PyExc_RuntimeError, running_message(op));
            return PYGEN_ERROR;
        }
        g->running_async = true;
        op->state = AgenOp::Iter;
    }
#endif
    PySendResult r = agen_unwrap(g, g->d.throw_(exc, result), result);
    if (r != PYGEN_NEXT) op->state = AgenOp::Done;
    return r;
}

// ---- athrow(...) / aclose()

// The end of an athrow/aclose awaitable that failed or finished.
PySendResult athrow_check_error(AgenOp* op, PySendResult r) {
    op->gen->running_async = false;
    op->state = AgenOp::Done;
    if (r == PYGEN_ERROR && op->mode == AgenOp::Close &&
        (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit))) {
        PyErr_Clear();  // aclose() is done: it returns None
        return PYGEN_RETURN;
    }
    return r;
}

PySendResult athrow_yield_close(AgenOp* op, PyObject** result) {
    Py_CLEAR(*result);
    op->gen->running_async = false;
    op->state = AgenOp::Done;
    PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
    return PYGEN_ERROR;
}

PySendResult athrow_send(AgenOp* op, PyObject* arg, PyObject** result) {
    *result = nullptr;
    AgenObject* g = op->gen;
    Driver& d = g->d;
    if (op->state == AgenOp::Done) {
        PyErr_SetString(PyExc_RuntimeError, reuse_message(op));
        return PYGEN_ERROR;
    }
    if (d.state == Driver::State::Finished) {
        op->state = AgenOp::Done;
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    if (op->state == AgenOp::Init) {
        if (g->running_async) {
            op->state = AgenOp::Done;
            PyErr_SetString(PyExc_RuntimeError, running_message(op));
            return PYGEN_ERROR;
        }
        if (g->closed) {
            op->state = AgenOp::Done;
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        if (arg && arg != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        op->state = AgenOp::Iter;
        g->running_async = true;
        if (op->mode == AgenOp::Close) {
            g->closed = true;
            PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
            if (!ge) return athrow_check_error(op, PYGEN_ERROR);
            Step s = d.throw_(ge, result, /*close_delegate_on_exit=*/false);
            Py_DECREF(ge);
            if (s == Step::Yield) return athrow_yield_close(op, result);
            if (s == Step::Next) return PYGEN_NEXT;
            if (s == Step::Return) {
                Py_CLEAR(*result);
                PyErr_SetNone(PyExc_StopAsyncIteration);
            }
            return athrow_check_error(op, PYGEN_ERROR);
        }
        PyObject* exc = athrow_exception(op);
        if (!exc) return athrow_check_error(op, PYGEN_ERROR);
        Step s = d.throw_(exc, result, /*close_delegate_on_exit=*/false);
        Py_DECREF(exc);
        PySendResult r = agen_unwrap(g, s, result);
        return r == PYGEN_NEXT ? r : athrow_check_error(op, r);
    }
    Step s = d.send(arg, result);
    if (op->mode == AgenOp::Throw) return agen_unwrap(g, s, result);
    if (s == Step::Yield) return athrow_yield_close(op, result);
    if (s == Step::Next) return PYGEN_NEXT;
    if (s == Step::Return) {
        Py_CLEAR(*result);
        PyErr_SetNone(PyExc_StopAsyncIteration);
    }
    return athrow_check_error(op, PYGEN_ERROR);
}

PySendResult athrow_throw(AgenOp* op, PyObject* exc, PyObject** result) {
    *result = nullptr;
    AgenObject* g = op->gen;
    if (op->state == AgenOp::Done) {
        PyErr_SetString(PyExc_RuntimeError, reuse_message(op));
        return PYGEN_ERROR;
    }
#if PY_VERSION_HEX >= 0x030D0000
    if (op->state == AgenOp::Init) {
        if (g->running_async) {
            op->state = AgenOp::Done;
            PyErr_SetString(PyExc_RuntimeError, running_message(op));
            return PYGEN_ERROR;
        }
        op->state = AgenOp::Iter;
        g->running_async = true;
    }
#endif
    Step s = g->d.throw_(exc, result);
    if (op->mode == AgenOp::Throw) {
        PySendResult r = agen_unwrap(g, s, result);
#if PY_VERSION_HEX >= 0x030D0000
        if (r != PYGEN_NEXT) op->state = AgenOp::Done;
#endif
        return r;
    }
    if (s == Step::Yield) return athrow_yield_close(op, result);
    if (s == Step::Next) return PYGEN_NEXT;
#if PY_VERSION_HEX >= 0x030D0000
    g->running_async = false;
    op->state = AgenOp::Done;
#endif
    if (s == Step::Return) {
        Py_CLEAR(*result);
        PyErr_SetNone(PyExc_StopAsyncIteration);
    }
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// ---- the awaitable's Python face

PySendResult op_send(AgenOp* op, PyObject* arg, PyObject** result) {
    return op->mode == AgenOp::Send ? asend_send(op, arg, result) : athrow_send(op, arg ? arg : Py_None, result);
}

PySendResult op_throw(AgenOp* op, PyObject* exc, PyObject** result) {
    return op->mode == AgenOp::Send ? asend_throw(op, exc, result) : athrow_throw(op, exc, result);
}

PySendResult agen_op_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    PySendResult r = op_send(as_op(self), arg, result);
    if (r == PYGEN_RETURN && !*result) *result = Py_NewRef(Py_None);
    return r;
}

PyObject* agen_op_finish(PySendResult s, PyObject* r) {
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) {
        set_stop_iteration(r);
        Py_XDECREF(r);
    }
    return nullptr;
}

// What `await` calls from 3.12, as coro_iternext: None by returning null alone, another value
// through the kept StopIteration.
PyObject* agen_op_iternext(PyObject* self) {
    PyObject* r = nullptr;
    PySendResult s = op_send(as_op(self), nullptr, &r);
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN && r) {
        if (r != Py_None)
            raise_completion(self, r);
        else
            Py_DECREF(r);
    }
    return nullptr;
}

PyObject* agen_op_send(PyObject* self, PyObject* arg) {
    PyObject* r = nullptr;
    PySendResult s = op_send(as_op(self), arg, &r);
    return agen_op_finish(s, r);
}

PyObject* agen_op_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_throw_args("throw", nargs)) return nullptr;
    PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject* r = nullptr;
    PySendResult s = op_throw(as_op(self), exc, &r);
    Py_DECREF(exc);
    return agen_op_finish(s, r);
}

PyObject* agen_op_close(PyObject* self, PyObject*) {
    auto* op = as_op(self);
#if PY_VERSION_HEX >= 0x030D0000
    // Closing the awaitable closes the generator behind it, so it does not stay running.
    if (op->state == AgenOp::Done) Py_RETURN_NONE;
    PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!ge) return nullptr;
    PyObject* r = nullptr;
    PySendResult s = op_throw(op, ge, &r);
    Py_DECREF(ge);
    if (s == PYGEN_NEXT) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    Py_XDECREF(r);
    if (s == PYGEN_ERROR && !PyErr_ExceptionMatches(PyExc_StopIteration) &&
        !PyErr_ExceptionMatches(PyExc_StopAsyncIteration) && !PyErr_ExceptionMatches(PyExc_GeneratorExit))
        return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
#else
    op->state = AgenOp::Done;
    Py_RETURN_NONE;
#endif
}

int agen_op_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(as_op(self)->gen));
    Py_VISIT(as_op(self)->arg);
    return 0;
}

void agen_op_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* op = as_op(self);
    Py_CLEAR(op->gen);
    Py_CLEAR(op->arg);
    forget_completion(self);
    PyObject_GC_Del(self);
}

PyMethodDef agen_op_methods[] = {
    {"send", agen_op_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(agen_op_throw)), METH_FASTCALL, nullptr},
    {"close", agen_op_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyObject* agen_op_await(PyObject* self) { return Py_NewRef(self); }

PyAsyncMethods agen_op_as_async = {agen_op_await, nullptr, nullptr, agen_op_am_send};

// ---- the generator's Python face

PyObject* agen_aiter(PyObject* self) { return Py_NewRef(self); }
PyObject* agen_anext(PyObject* self) { return agen_op_new(as_agen(self), Py_None, AgenOp::Send); }
PyObject* agen_asend(PyObject* self, PyObject* arg) { return agen_op_new(as_agen(self), arg, AgenOp::Send); }
PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_throw_args("athrow", nargs)) return nullptr;
    PyObject* a = PyTuple_New(nargs);
    if (!a) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(a, i, Py_NewRef(args[i]));
    PyObject* op = agen_op_new(as_agen(self), a, AgenOp::Throw);
    Py_DECREF(a);
    return op;
}
PyObject* agen_aclose(PyObject* self, PyObject*) { return agen_op_new(as_agen(self), nullptr, AgenOp::Close); }

int agen_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = as_agen(self);
    Py_VISIT(g->finalizer);
    Py_VISIT(g->qualname);
    return g->d.traverse(visit, arg);
}

int agen_clear(PyObject* self) {
    auto* g = as_agen(self);
    g->d.destroy();
    Py_CLEAR(g->finalizer);
    return 0;
}

void agen_finalize(PyObject* self) {
    auto* g = as_agen(self);
    if (g->d.running || g->d.state == Driver::State::Finished) return;
    PyObject* saved = fetch_exception();
    if (g->finalizer && !g->closed) {
        // The event loop asked to close its generators itself (it schedules aclose()).
        PyObject* fin = g->finalizer;
        g->finalizer = nullptr;
        PyObject* r = PyObject_CallOneArg(fin, self);
        Py_DECREF(fin);
        if (!r)
            PyErr_WriteUnraisable(self);
        else
            Py_DECREF(r);
    } else if (g->d.state == Driver::State::Suspended) {
        // No loop to close it: run the cleanup synchronously, as far as it goes without awaiting.
        PyObject* r = nullptr;
        Step s = g->d.close_step(&r);
        Py_XDECREF(r);
        if (s == Step::Next || s == Step::Yield) {
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
            PyErr_WriteUnraisable(self);
        } else if (s == Step::Error && !PyErr_ExceptionMatches(PyExc_GeneratorExit) &&
                   !PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_WriteUnraisable(self);
        }
        PyErr_Clear();
    } else {
        g->d.destroy();  // never started: nothing of the body has run
    }
    if (saved) restore_exception(saved);
}

void agen_free(PyObject* self) {
    auto* g = as_agen(self);
    if (g->weakrefs) PyObject_ClearWeakRefs(self);
    g->d.~Driver();
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->finalizer);
    Py_TYPE(self)->tp_free(self);
}

// As coro_dealloc: a chain of generators, each awaiting the next, is freed in bounded nesting.
void agen_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_agen(self)->d.state == Driver::State::Finished) {
        agen_free(self);
        return;
    }
    Py_TRASHCAN_BEGIN(self, agen_dealloc)
    PyObject_GC_Track(self);  // the finalizer may resurrect it
    if (PyObject_CallFinalizerFromDealloc(self) == 0) {
        PyObject_GC_UnTrack(self);
        agen_free(self);
    }
    Py_TRASHCAN_END
}

PyObject* agen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object %S at %p>", as_agen(self)->qualname, self);
}

PyObject* agen_get_qualname(PyObject* self, void*) { return Py_NewRef(as_agen(self)->qualname); }
PyObject* agen_get_running(PyObject* self, void*) { return PyBool_FromLong(as_agen(self)->running_async); }
PyObject* agen_get_await(PyObject* self, void*) {
    const Driver& d = as_agen(self)->d;
    PyObject* it = d.running ? nullptr : d.delegate;
    return Py_NewRef(it ? it : Py_None);
}

PyMethodDef agen_methods[] = {
    {"asend", agen_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(agen_athrow)), METH_FASTCALL,
     "athrow(value) -> raise exception in generator."},
    {"aclose", agen_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {"__reduce__", refuse_pickle, METH_NOARGS, nullptr},
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_pickle)), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef agen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", agen_get_qualname, nullptr, nullptr, nullptr},
    {"ag_running", agen_get_running, nullptr, nullptr, nullptr},
    {"ag_await", agen_get_await, nullptr, nullptr, nullptr},
    {"ag_frame", get_none, nullptr, nullptr, nullptr},
    {"ag_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyAsyncMethods agen_as_async = {nullptr, agen_aiter, agen_anext, nullptr};

PyObject* g_iscoroutine = nullptr;

}  // namespace

py::object wrap_coroutine(PromiseBase* frame, py::handle qualname) {
    return steal_or_throw(coro_new(frame, qualname.ptr()));
}

py::object wrap_async_gen(PromiseBase* frame, py::handle qualname) {
    auto* g = reinterpret_cast<AgenObject*>(PyType_GenericAlloc(&AgenType, 0));
    if (!g) {
        frame->handle.destroy();
        throw py::python_error();
    }
    new (&g->d) Driver();
    g->d.is_agen = true;
    g->d.owner = reinterpret_cast<PyObject*>(g);
    g->d.attach(frame);
    g->qualname = Py_NewRef(qualname.ptr());
    g->weakrefs = nullptr;
    g->finalizer = nullptr;
    g->hooks_inited = false;
    g->running_async = false;
    g->closed = false;
    return py::steal(reinterpret_cast<PyObject*>(g));
}

bool is_cpp_coroutine(py::handle o) { return Py_TYPE(o.ptr()) == &CoroType; }
bool is_cpp_async_gen(py::handle o) { return Py_TYPE(o.ptr()) == &AgenType; }

bool is_coroutine(py::handle o) {
    PyObject* p = o.ptr();
    if (Py_TYPE(p) == &CoroType || PyCoro_CheckExact(p)) return true;
    if (p == Py_None || PyLong_CheckExact(p) || PyUnicode_CheckExact(p) || PyFloat_CheckExact(p)) return false;
    if (!g_iscoroutine) g_iscoroutine = import_attr("asyncio", "iscoroutine").release().ptr();
    PyObject* r = PyObject_CallOneArg(g_iscoroutine, p);
    if (!r) throw py::python_error();
    int yes = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (yes < 0) throw py::python_error();
    return yes == 1;
}

void init_coroutine_types() {
    static bool done = false;
    if (done) return;

    CoroType.tp_name = "coroutine";
    CoroType.tp_basicsize = sizeof(CoroObject);
    CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CoroType.tp_dealloc = coro_dealloc;
    CoroType.tp_finalize = coro_finalize;
    CoroType.tp_traverse = coro_traverse;
    CoroType.tp_clear = coro_clear;
    CoroType.tp_as_async = &coro_as_async;
    CoroType.tp_iternext = coro_iternext;
    CoroType.tp_methods = coro_methods;
    CoroType.tp_getset = coro_getset;
    CoroType.tp_repr = coro_repr;
    CoroType.tp_weaklistoffset = offsetof(CoroObject, weakrefs);
    CoroType.tp_doc = "A coroutine implemented in C++.";

    AgenType.tp_name = "async_generator";
    AgenType.tp_basicsize = sizeof(AgenObject);
    AgenType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    AgenType.tp_dealloc = agen_dealloc;
    AgenType.tp_finalize = agen_finalize;
    AgenType.tp_traverse = agen_traverse;
    AgenType.tp_clear = agen_clear;
    AgenType.tp_as_async = &agen_as_async;
    AgenType.tp_methods = agen_methods;
    AgenType.tp_getset = agen_getset;
    AgenType.tp_repr = agen_repr;
    AgenType.tp_weaklistoffset = offsetof(AgenObject, weakrefs);

    AgenOpType.tp_name = "async_generator_asend";
    AgenOpType.tp_basicsize = sizeof(AgenOp);
    AgenOpType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    AgenOpType.tp_dealloc = agen_op_dealloc;
    AgenOpType.tp_traverse = agen_op_traverse;
    AgenOpType.tp_as_async = &agen_op_as_async;
    AgenOpType.tp_iternext = agen_op_iternext;
    AgenOpType.tp_iter = PyObject_SelfIter;
    AgenOpType.tp_methods = agen_op_methods;

    if (PyType_Ready(&CoroType) < 0 || PyType_Ready(&AgenType) < 0 || PyType_Ready(&AgenOpType) < 0)
        throw py::python_error();

    for (PyGetSetDef* gs = PyCoro_Type.tp_getset; gs && gs->name; ++gs)
        if (std::strcmp(gs->name, "cr_await") == 0) g_native_cr_await = gs->get;
    if (!g_native_cr_await) raise(PyExc_RuntimeError, "native coroutines have no cr_await getter");
    for (PyMethodDef* md = PyCoro_Type.tp_methods; md && md->ml_name; ++md)
        if (std::strcmp(md->ml_name, "close") == 0 && (md->ml_flags & METH_NOARGS)) g_native_coro_close = md->ml_meth;
    if (!g_native_coro_close) raise(PyExc_RuntimeError, "native coroutines have no close method");

    py::object abc = import("collections.abc");
    abc.attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(&CoroType)));
    abc.attr("AsyncGenerator").attr("register")(py::handle(reinterpret_cast<PyObject*>(&AgenType)));
    g_get_asyncgen_hooks = import_attr("sys", "get_asyncgen_hooks").release().ptr();
    done = true;
}

}  // namespace quenlo::rt

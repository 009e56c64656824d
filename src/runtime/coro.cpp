#include "runtime/coro.hpp"

#include <structmember.h>

#include <cstring>
#include <new>

namespace quenlo::rt {

// ---- frame allocation ---------------------------------------------------------------------

namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolFrames = false;  // let ASan see every frame's lifetime
#else
constexpr bool kPoolFrames = true;
#endif
constexpr std::size_t kGrain = 64;
constexpr std::size_t kBuckets = 16;  // frames up to 1 KiB are pooled
constexpr std::size_t kKeepPerBucket = 512;
struct FreeNode {
    FreeNode* next;
};
FreeNode* g_free[kBuckets] = {};
std::size_t g_free_count[kBuckets] = {};
}  // namespace

void* frame_alloc(std::size_t size) {
    std::size_t b = (size + kGrain - 1) / kGrain;
    if (kPoolFrames && b >= 1 && b <= kBuckets) {
        std::size_t i = b - 1;
        if (FreeNode* n = g_free[i]) {
            g_free[i] = n->next;
            --g_free_count[i];
            return n;
        }
        return ::operator new(b * kGrain);
    }
    return ::operator new(size);
}

void frame_free(void* p, std::size_t size) noexcept {
    std::size_t b = (size + kGrain - 1) / kGrain;
    if (kPoolFrames && b >= 1 && b <= kBuckets) {
        std::size_t i = b - 1;
        if (g_free_count[i] < kKeepPerBucket) {
            auto* n = static_cast<FreeNode*>(p);
            n->next = g_free[i];
            g_free[i] = n;
            ++g_free_count[i];
            return;
        }
    }
    ::operator delete(p);
}

// ---- exception objects ----------------------------------------------------------------------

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
    if (tb) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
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

// The value of a pending StopIteration (new reference), clearing it.
PyObject* fetch_stop_value() {
    PyObject* exc = fetch_exception();
    PyObject* v = PyObject_GetAttrString(exc, "value");
    Py_DECREF(exc);
    if (!v) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return v;
}

// Turns (typ[, val[, tb]]) as given to throw()/athrow() into one exception instance.
PyObject* make_exception(PyObject* typ, PyObject* val, PyObject* tb) {
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        Py_INCREF(typ);
        if (tb && tb != Py_None) PyException_SetTraceback(typ, tb);
        return typ;
    }
    if (PyExceptionClass_Check(typ)) {
        PyObject* inst;
        if (!val || val == Py_None)
            inst = PyObject_CallNoArgs(typ);
        else if (PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1)
            inst = Py_NewRef(val);
        else if (PyTuple_Check(val))
            inst = PyObject_Call(typ, val, nullptr);
        else
            inst = PyObject_CallOneArg(typ, val);
        if (inst && tb && tb != Py_None) PyException_SetTraceback(inst, tb);
        return inst;
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
}

struct RunningGuard {
    Driver* d;
    explicit RunningGuard(Driver* d) : d(d) { d->running = true; }
    ~RunningGuard() { d->running = false; }
};

}  // namespace

// ---- the driver -----------------------------------------------------------------------------

Driver::~Driver() { destroy(); }

void Driver::attach(PromiseBase* root) {
    root_promise = root;
    current = root;
    root->root = this;
    root->parent = nullptr;
}

void Driver::destroy() noexcept {
    if (root_promise) {
        auto h = root_promise->handle;
        root_promise = nullptr;
        current = nullptr;
        h.destroy();
    }
    state = State::Finished;
    Py_CLEAR(delegate);
    Py_CLEAR(out);
    Py_CLEAR(resume_value);
    Py_CLEAR(resume_exc);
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
            return Step::Next;
        }
        if (agen_yielded) {
            agen_yielded = false;
            state = State::Suspended;
            *result = out;
            out = nullptr;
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
    destroy();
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
    if (running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", kind_name());
        return Step::Error;
    }
    if (state == State::Finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return Step::Error;
    }
    RunningGuard guard(this);
    if (state == State::Created) {
        if (value && value != Py_None) {
            PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind_name());
            return Step::Error;
        }
        state = State::Suspended;
        current = root_promise;
        return run(result);
    }
    if (delegate) {
        PyObject* r = nullptr;
        PySendResult s = PyIter_Send(delegate, value ? value : Py_None, &r);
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

Step Driver::throw_(PyObject* exc, PyObject** result) {
    *result = nullptr;
    if (running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", kind_name());
        return Step::Error;
    }
    if (state != State::Suspended) {
        // Thrown into before its first step or after its end: the exception comes straight back.
        if (state == State::Created) destroy();
        restore_exception(Py_NewRef(exc));
        return Step::Error;
    }
    RunningGuard guard(this);
    if (delegate) {
        if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            // yield-from closes the inner iterator first, then raises GeneratorExit here.
            PyObject* inner = delegate;
            delegate = nullptr;
            PyObject* close = PyObject_GetAttrString(inner, "close");
            if (!close) {
                PyErr_Clear();
                resume_exc = Py_NewRef(exc);
            } else {
                PyObject* r = PyObject_CallNoArgs(close);
                Py_DECREF(close);
                if (r) {
                    Py_DECREF(r);
                    resume_exc = Py_NewRef(exc);
                } else {
                    resume_exc = fetch_exception();
                }
            }
            Py_DECREF(inner);
        } else {
            PyObject* meth = PyObject_GetAttrString(delegate, "throw");
            if (!meth) {
                PyErr_Clear();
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
                if (PyErr_ExceptionMatches(PyExc_StopIteration))
                    resume_value = fetch_stop_value();
                else
                    resume_exc = fetch_exception();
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

struct CoroObject;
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

// The iterator `await o` drives, by the host's rules.
PyObject* awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o)) return Py_NewRef(o);
    if (PyGen_CheckExact(o)) {
        // A generator marked as an iterable coroutine (types.coroutine).
        PyObject* code = PyObject_GetAttrString(o, "gi_code");
        if (code) {
            int flags = reinterpret_cast<PyCodeObject*>(code)->co_flags;
            Py_DECREF(code);
            if (flags & CO_ITERABLE_COROUTINE) return Py_NewRef(o);
        } else {
            PyErr_Clear();
        }
    }
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
        return nullptr;
    }
    PyObject* res = am->am_await(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res) || Py_TYPE(res) == &CoroType) {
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

}  // namespace

PyAwait::~PyAwait() {
    if (adopted) adopted.destroy();
}

bool PyAwait::await_ready() {
    PyObject* o = awaitable.ptr();
    if (Py_TYPE(o) == &CoroType) {
        auto* c = reinterpret_cast<CoroObject*>(o);
        if (c->d.state == Driver::State::Created && !c->d.running && c->d.root_promise) {
            // A C++ coroutine nobody has started: run its frame inside this driver.
            adopted_promise = c->d.root_promise;
            adopted = adopted_promise->handle;
            c->d.root_promise = nullptr;
            c->d.current = nullptr;
            c->d.state = Driver::State::Finished;
            return false;
        }
    }
    PyObject* it = awaitable_iter(o);
    if (!it) throw py::python_error();
    PyObject* r = nullptr;
    PySendResult s = PyIter_Send(it, Py_None, &r);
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
        adopted_promise->root = driver;
        adopted_promise->parent = self;
        driver->current = adopted_promise;
        adopted.resume();
        if (adopted.done()) {
            driver->current = self;
            return false;
        }
        return true;
    }
    driver->current = self;
    driver->suspended_on_python = true;
    return true;
}

py::object PyAwait::await_resume() {
    if (adopted) {
        if (adopted_promise->exception) std::rethrow_exception(adopted_promise->exception);
        PyObject* r = adopted_promise->to_python(adopted_promise);
        if (!r) throw py::python_error();
        return py::steal(r);
    }
    if (error) throw std::move(*error);
    if (result.is_valid()) return std::move(result);
    return take_resumption(driver);
}

// ---- coroutine objects ------------------------------------------------------------------------

namespace {

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

PyObject* coro_new(PyTypeObject* type, PromiseBase* frame, PyObject* qualname) {
    auto* o = reinterpret_cast<CoroObject*>(PyType_GenericAlloc(type, 0));
    if (!o) {
        frame->handle.destroy();
        return nullptr;
    }
    new (&o->d) Driver();
    o->d.attach(frame);
    o->qualname = Py_NewRef(qualname);
    o->weakrefs = nullptr;
    return reinterpret_cast<PyObject*>(o);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = as_coro(self);
    Py_VISIT(o->d.delegate);
    Py_VISIT(o->d.out);
    Py_VISIT(o->d.resume_value);
    Py_VISIT(o->d.resume_exc);
    return 0;
}

int coro_clear(PyObject* self) {
    auto* o = as_coro(self);
    Py_CLEAR(o->d.delegate);
    Py_CLEAR(o->d.out);
    Py_CLEAR(o->d.resume_value);
    Py_CLEAR(o->d.resume_exc);
    return 0;
}

PyObject* coro_close_impl(CoroObject* o) {
    Driver& d = o->d;
    if (d.state != Driver::State::Suspended) {
        d.destroy();
        Py_RETURN_NONE;
    }
    PyObject* r = nullptr;
    Step s = d.close_step(&r);
    if (s == Step::Next || s == Step::Yield) {
        Py_XDECREF(r);
        d.destroy();
        PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", d.kind_name());
        return nullptr;
    }
    d.destroy();
    if (s == Step::Error) {
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }
    Py_XDECREF(r);
    Py_RETURN_NONE;
}

void coro_finalize(PyObject* self) {
    auto* o = as_coro(self);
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

void coro_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    auto* o = as_coro(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    o->d.~Driver();
    Py_CLEAR(o->qualname);
    Py_TYPE(self)->tp_free(self);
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

PyObject* coro_iternext(PyObject* self) {
    PyObject* r = nullptr;
    Step s = as_coro(self)->d.send(Py_None, &r);
    if (s == Step::Next) return r;
    if (s == Step::Return) {
        if (r != Py_None) set_stop_iteration(r);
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
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject* r = nullptr;
    Step s = as_coro(self)->d.throw_(exc, &r);
    Py_DECREF(exc);
    return finish_method_step(s, r);
}

PyObject* coro_close(PyObject* self, PyObject*) { return coro_close_impl(as_coro(self)); }

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s object %S at %p>", Py_TYPE(self)->tp_name, as_coro(self)->qualname, self);
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->qualname); }
PyObject* get_name(PyObject* self, void*) {
    PyObject* q = as_coro(self)->qualname;
    Py_ssize_t n = PyUnicode_GetLength(q);
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot < 0) return Py_NewRef(q);
    return PyUnicode_Substring(q, dot + 1, n);
}
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->d.running); }
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->d.state == Driver::State::Suspended && !as_coro(self)->d.running);
}
PyObject* get_await(PyObject* self, void*) {
    PyObject* d = as_coro(self)->d.delegate;
    return Py_NewRef(d ? d : Py_None);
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

struct AgenObject {
    PyObject_HEAD
    Driver d;
    PyObject* qualname;
    PyObject* weakrefs;
    PyObject* finalizer;
    bool hooks_inited;
    bool running_async;
};

struct AgenOp {
    PyObject_HEAD
    AgenObject* gen;
    PyObject* arg;  // value to send, or exception to throw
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
    auto* op = PyObject_GC_New(AgenOp, &AgenOpType);
    if (!op) return nullptr;
    op->gen = reinterpret_cast<AgenObject*>(Py_NewRef(reinterpret_cast<PyObject*>(g)));
    op->arg = Py_XNewRef(arg);
    op->mode = mode;
    op->state = AgenOp::Init;
    PyObject_GC_Track(op);
    return reinterpret_cast<PyObject*>(op);
}

// One step of an __anext__/asend/athrow/aclose awaitable.
PySendResult agen_op_step(AgenOp* op, PyObject* value, PyObject* exc, PyObject** result) {
    *result = nullptr;
    AgenObject* g = op->gen;
    Driver& d = g->d;
    if (op->state == AgenOp::Done) {
        PyErr_SetString(PyExc_RuntimeError, op->mode == AgenOp::Close
                                                 ? "cannot reuse already awaited aclose()/athrow()"
                                                 : "cannot reuse already awaited __anext__()/asend()");
        return PYGEN_ERROR;
    }
    Step s;
    if (op->state == AgenOp::Init) {
        if (g->running_async) {
            op->state = AgenOp::Done;
            PyErr_SetString(PyExc_RuntimeError, op->mode == AgenOp::Close
                                                     ? "aclose(): asynchronous generator is already running"
                                                     : "anext(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        if (d.state == Driver::State::Finished ||
            (op->mode != AgenOp::Send && d.state == Driver::State::Created)) {
            op->state = AgenOp::Done;
            if (d.state == Driver::State::Created) d.destroy();
            if (op->mode == AgenOp::Close) {
                *result = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            if (op->mode == AgenOp::Throw && d.state != Driver::State::Finished) {
                restore_exception(Py_NewRef(op->arg));
                return PYGEN_ERROR;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        if (agen_init_hooks(g) < 0) {
            op->state = AgenOp::Done;
            return PYGEN_ERROR;
        }
        op->state = AgenOp::Iter;
        g->running_async = true;
        if (exc)
            s = d.throw_(exc, result);
        else if (op->mode == AgenOp::Send)
            s = d.send(op->arg ? op->arg : Py_None, result);
        else if (op->mode == AgenOp::Throw)
            s = d.throw_(op->arg, result);
        else
            s = d.close_step(result);
    } else {
        s = exc ? d.throw_(exc, result) : d.send(value, result);
    }
    if (s == Step::Next) return PYGEN_NEXT;
    op->state = AgenOp::Done;
    g->running_async = false;
    if (s == Step::Yield) {
        if (op->mode == AgenOp::Close) {
            Py_CLEAR(*result);
            d.destroy();
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
            return PYGEN_ERROR;
        }
        return PYGEN_RETURN;  // the yielded value is this awaitable's result
    }
    if (s == Step::Return) {
        if (op->mode == AgenOp::Close) {
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    }
    if (op->mode == AgenOp::Close &&
        (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
        PyErr_Clear();
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

PySendResult agen_op_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return agen_op_step(as_op(self), arg, nullptr, result);
}

PyObject* agen_op_finish(PySendResult s, PyObject* r, bool iternext) {
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) {
        if (!iternext || r != Py_None) set_stop_iteration(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject* agen_op_iternext(PyObject* self) {
    PyObject* r = nullptr;
    PySendResult s = agen_op_step(as_op(self), Py_None, nullptr, &r);
    return agen_op_finish(s, r, true);
}

PyObject* agen_op_send(PyObject* self, PyObject* arg) {
    PyObject* r = nullptr;
    PySendResult s = agen_op_step(as_op(self), arg, nullptr, &r);
    return agen_op_finish(s, r, false);
}

PyObject* agen_op_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    auto* op = as_op(self);
    if (op->state != AgenOp::Iter) {
        op->state = AgenOp::Done;
        restore_exception(exc);
        return nullptr;
    }
    PyObject* r = nullptr;
    PySendResult s = agen_op_step(op, nullptr, exc, &r);
    Py_DECREF(exc);
    return agen_op_finish(s, r, false);
}

PyObject* agen_op_close(PyObject* self, PyObject*) {
    as_op(self)->state = AgenOp::Done;
    Py_RETURN_NONE;
}

int agen_op_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(as_op(self)->gen));
    Py_VISIT(as_op(self)->arg);
    return 0;
}

void agen_op_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* op = as_op(self);
    if (op->state == AgenOp::Iter) op->gen->running_async = false;
    Py_CLEAR(op->gen);
    Py_CLEAR(op->arg);
    PyObject_GC_Del(self);
}

PyMethodDef agen_op_methods[] = {
    {"send", agen_op_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(agen_op_throw)), METH_FASTCALL, nullptr},
    {"close", agen_op_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyAsyncMethods agen_op_as_async = {coro_await, nullptr, nullptr, agen_op_am_send};

PyObject* agen_aiter(PyObject* self) { return Py_NewRef(self); }
PyObject* agen_anext(PyObject* self) { return agen_op_new(as_agen(self), nullptr, AgenOp::Send); }
PyObject* agen_asend(PyObject* self, PyObject* arg) { return agen_op_new(as_agen(self), arg, AgenOp::Send); }
PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "athrow expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject* op = agen_op_new(as_agen(self), exc, AgenOp::Throw);
    Py_DECREF(exc);
    return op;
}
PyObject* agen_aclose(PyObject* self, PyObject*) { return agen_op_new(as_agen(self), nullptr, AgenOp::Close); }

int agen_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = as_agen(self);
    Py_VISIT(g->d.delegate);
    Py_VISIT(g->d.out);
    Py_VISIT(g->d.resume_value);
    Py_VISIT(g->d.resume_exc);
    Py_VISIT(g->finalizer);
    return 0;
}

int agen_clear(PyObject* self) {
    auto* g = as_agen(self);
    Py_CLEAR(g->d.delegate);
    Py_CLEAR(g->d.out);
    Py_CLEAR(g->d.resume_value);
    Py_CLEAR(g->d.resume_exc);
    Py_CLEAR(g->finalizer);
    return 0;
}

void agen_finalize(PyObject* self) {
    auto* g = as_agen(self);
    if (g->d.state != Driver::State::Suspended) return;
    PyObject* saved = fetch_exception();
    if (g->finalizer && !g->running_async) {
        // The event loop asked to close its generators itself (it schedules aclose()).
        PyObject* fin = g->finalizer;
        g->finalizer = nullptr;
        PyObject* r = PyObject_CallOneArg(fin, self);
        Py_DECREF(fin);
        if (!r)
            PyErr_WriteUnraisable(self);
        else
            Py_DECREF(r);
    } else {
        // No loop to close it: run the cleanup synchronously, as far as it goes without awaiting.
        PyObject* r = nullptr;
        Step s = g->d.close_step(&r);
        Py_XDECREF(r);
        if (s == Step::Error && !PyErr_ExceptionMatches(PyExc_GeneratorExit) &&
            !PyErr_ExceptionMatches(PyExc_StopAsyncIteration))
            PyErr_WriteUnraisable(self);
        PyErr_Clear();
        g->d.destroy();
    }
    if (saved) restore_exception(saved);
}

void agen_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    auto* g = as_agen(self);
    if (g->weakrefs) PyObject_ClearWeakRefs(self);
    g->d.~Driver();
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->finalizer);
    Py_TYPE(self)->tp_free(self);
}

PyObject* agen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object %S at %p>", as_agen(self)->qualname, self);
}

PyObject* agen_get_qualname(PyObject* self, void*) { return Py_NewRef(as_agen(self)->qualname); }
PyObject* agen_get_running(PyObject* self, void*) { return PyBool_FromLong(as_agen(self)->running_async); }
PyObject* agen_get_await(PyObject* self, void*) {
    PyObject* d = as_agen(self)->d.delegate;
    return Py_NewRef(d ? d : Py_None);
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
    return steal_or_throw(coro_new(&CoroType, frame, qualname.ptr()));
}

py::object wrap_async_gen(PromiseBase* frame, py::handle qualname) {
    auto* g = reinterpret_cast<AgenObject*>(PyType_GenericAlloc(&AgenType, 0));
    if (!g) {
        frame->handle.destroy();
        throw py::python_error();
    }
    new (&g->d) Driver();
    g->d.is_agen = true;
    g->d.attach(frame);
    g->qualname = Py_NewRef(qualname.ptr());
    g->weakrefs = nullptr;
    g->finalizer = nullptr;
    g->hooks_inited = false;
    g->running_async = false;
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
    bool yes = r == Py_True;
    Py_DECREF(r);
    return yes;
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

    py::object abc = import("collections.abc");
    abc.attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(&CoroType)));
    abc.attr("AsyncGenerator").attr("register")(py::handle(reinterpret_cast<PyObject*>(&AgenType)));
    g_get_asyncgen_hooks = import_attr("sys", "get_asyncgen_hooks").release().ptr();
    done = true;
}

}  // namespace quenlo::rt

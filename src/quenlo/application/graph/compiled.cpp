// quenlo.application.graph.compiled: the executor of a state graph.
//
// The step loop is a C++ coroutine. Awaiting a node whose `run` is itself a C++ coroutine adopts
// that frame into this one (no Python round trip); a Python node is awaited like any awaitable and
// only goes up to the event loop when it really suspends. The object keeps no per-run state: every
// run's values live in its own coroutine frame, so any number of runs may share one graph.
//
// The underscored steps (`_next`, `_emit`, `_load_checkpoint`, `_save_checkpoint`) are real methods
// that a subclass may override; a run calls the class's own versions directly and goes through the
// attribute only when one has been overridden. Event records are built only when something can
// receive them (a bus with handlers for their class, any other bus, or an overridden `_emit`):
// without a listener a run costs no event records at all.
#include "quenlo/shared/events.hpp"
#include "quenlo/shared/result.hpp"
#include "native/uuid_text.hpp"
#include "runtime/runtime.hpp"

#include <pthread.h>
#include <time.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace quenlo::application::graph {
namespace py = nanobind;

namespace {

py::handle g_ns;
py::handle g_start, g_end;
// The class's own step methods, to tell an override from the original.
py::handle g_own_next, g_own_emit, g_own_load, g_own_save;

py::handle name(const char* s) {
    // Interned attribute names, kept for the process.
    return rt::keep(rt::intern(s));
}

struct Names {
    py::handle nodes = name("_nodes"), event_bus = name("_event_bus"), checkpointer = name("_checkpointer"),
               max_steps = name("_max_steps"), normal = name("_normal"), conditional = name("_conditional"),
               next = name("_next"), emit = name("_emit"), load = name("_load_checkpoint"),
               save = name("_save_checkpoint"), run = name("run"), resolve = name("resolve"), aget = name("aget"),
               aput = name("aput"), emit_bus = name("emit"), src = name("src"), dst = name("dst");
};
const Names& names() {
    static const Names n;
    return n;
}

py::object global(const char* key) { return rt::module_global(g_ns, key); }

py::object attr(py::handle o, py::handle key) { return rt::steal_or_throw(PyObject_GetAttr(o.ptr(), key.ptr())); }

bool contains_key(PyObject* dict, py::handle key) {
    int has = PyDict_Contains(dict, key.ptr());
    if (has < 0) throw py::python_error();
    return has != 0;
}

py::object call_method(py::handle o, py::handle method, py::handle arg) {
    return rt::steal_or_throw(PyObject_CallMethodOneArg(o.ptr(), method.ptr(), arg.ptr()));
}

// `key in mapping` followed by `mapping[key]`; an invalid handle when the key is absent.
py::object lookup(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::borrow(v);
        if (PyErr_Occurred()) throw py::python_error();
        return py::object();
    }
    int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0) throw py::python_error();
    if (!has) return py::object();
    return rt::steal_or_throw(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

bool is_end(py::handle name) { return name.is(g_end) || rt::equal(name, g_end); }
bool stops(py::handle current) { return current.is_none() || is_end(current); }

// Which of the step methods are the class's own (run directly) rather than overridden.
struct Hooks {
    bool next = true, emit = true, load = true, save = true;
};

bool is_own(py::handle self, py::handle method, py::handle original) {
    py::object bound = attr(self, method);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

Hooks hooks_of(py::handle self) {
    const Names& n = names();
    Hooks h;
    h.next = is_own(self, n.next, g_own_next);
    h.emit = is_own(self, n.emit, g_own_emit);
    h.load = is_own(self, n.load, g_own_load);
    h.save = is_own(self, n.save, g_own_save);
    return h;
}


// Event records. Each kind remembers the class this module imported and that class's own
// generated __init__: while both are still in place, a record is made the way that __init__ makes
// it (a bare instance whose fields are set with object.__setattr__, in field order), which costs a
// fraction of a call through the class. A replaced class or __init__ is simply called by keyword.
struct EventKind {
    py::handle name, cls, init, kwnames;
};

EventKind event_kind(py::handle ns, const char* name, std::initializer_list<const char*> fields) {
    EventKind k;
    k.name = rt::keep(rt::intern(name));
    k.cls = rt::keep(rt::steal_or_throw(PyObject_GetItem(ns.ptr(), k.name.ptr())));
    k.init = rt::keep(k.cls.attr("__init__"));
    py::object t = rt::steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    Py_ssize_t i = 0;
    for (const char* f : fields) PyTuple_SET_ITEM(t.ptr(), i++, rt::intern(f).release().ptr());
    k.kwnames = rt::keep(t);
    return k;
}

struct EventKinds {
    EventKind started, completed, route, graph_done, save_failed;
};
EventKinds g_events;
py::handle g_bus_class, g_bus_emit;  // PipelineEventBus as imported here, and its own emit

// Who would receive an event of this kind, built now: the bus (its emit is called), `self` when
// _emit is overridden (every event goes there), or nobody (an invalid handle). A PipelineEventBus
// with its own emit delivers an event only to the handlers listed for the event's exact class, so
// a class nobody listens to costs nothing; any other bus gets every event.
// `plain` marks a PipelineEventBus whose emit is its class's own: its body is awaited directly.
struct Receiver {
    py::object to;
    bool plain = false;
    explicit operator bool() const { return to.is_valid(); }
};

Receiver receiver(py::handle self, const Hooks& h, const EventKind& k) {
    if (!h.emit) return {py::borrow(self)};
    py::object bus = attr(self, names().event_bus);
    if (bus.is_none()) return {};
    auto* type = Py_TYPE(bus.ptr());
    if (reinterpret_cast<PyObject*>(type) != g_bus_class.ptr() ||
        _PyType_Lookup(type, names().emit_bus.ptr()) != g_bus_emit.ptr())
        return {bus};
    PyObject** own = _PyObject_GetDictPtr(bus.ptr());
    if (own && *own && contains_key(*own, names().emit_bus)) return {bus};
    static py::handle handlers_name = rt::keep(rt::intern("_handlers"));
    py::object handlers = attr(bus, handlers_name);
    if (!PyDict_Check(handlers.ptr())) return {bus};
    py::object cls = rt::module_global(g_ns, k.name);
    PyObject* listed = PyDict_GetItemWithError(handlers.ptr(), cls.ptr());
    if (!listed) {
        if (PyErr_Occurred()) throw py::python_error();
        return {};
    }
    if (PyList_CheckExact(listed) && PyList_GET_SIZE(listed) == 0) return {};
    return {bus, true};
}

py::object event(const EventKind& k, std::initializer_list<py::handle> values) {
    static py::handle init_name = rt::keep(rt::intern("__init__"));
    py::object cls = rt::module_global(g_ns, k.name);
    PyObject* args[4];
    size_t n = 0;
    for (py::handle v : values) args[n++] = v.ptr();
    if (cls.is(k.cls)) {
        py::object init = attr(cls, init_name);
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (init.is(k.init) && type->tp_new == PyBaseObject_Type.tp_new) {
            py::object ev = rt::steal_or_throw(type->tp_alloc(type, 0));
            for (size_t i = 0; i < n; ++i)
                if (PyObject_GenericSetAttr(ev.ptr(), PyTuple_GET_ITEM(k.kwnames.ptr(), i), args[i]) < 0)
                    throw py::python_error();
            return ev;
        }
    }
    return rt::steal_or_throw(PyObject_Vectorcall(cls.ptr(), args, 0, k.kwnames.ptr()));
}

py::object node_started(py::handle node_name, py::handle run_id) {
    return event(g_events.started, {node_name, run_id});
}
py::object node_completed(py::handle node_name, py::handle run_id, double duration_ms) {
    py::object d = rt::steal_or_throw(PyFloat_FromDouble(duration_ms));
    return event(g_events.completed, {node_name, run_id, d});
}
py::object route_selected(py::handle src, py::handle selected, py::handle run_id) {
    return event(g_events.route, {src, selected, run_id});
}
py::object graph_completed(py::handle run_id, Py_ssize_t steps, double duration_ms) {
    py::object s = rt::steal_or_throw(PyLong_FromSsize_t(steps));
    py::object d = rt::steal_or_throw(PyFloat_FromDouble(duration_ms));
    return event(g_events.graph_done, {run_id, s, d});
}
py::object save_failed(py::handle thread_id, py::handle reason) {
    return event(g_events.save_failed, {thread_id, reason});
}

// A run id: the text of a random version-4 UUID, as str(uuid.uuid4()) gives it, drawn from the
// kernel's random source in batches (a child process drops the batch it inherited).
unsigned char g_random[512];
std::size_t g_random_left = 0;

void drop_random_batch() { g_random_left = 0; }

py::object new_run_id() {
    static bool fork_hook = (pthread_atfork(nullptr, nullptr, drop_random_batch), true);
    (void)fork_hook;
    if (g_random_left < 16) {
        std::size_t got = 0;
        while (got < sizeof g_random) {
            ssize_t r = getrandom(g_random + got, sizeof g_random - got, 0);
            if (r < 0) {
                if (errno == EINTR) continue;
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::python_error();
            }
            got += static_cast<std::size_t>(r);
        }
        g_random_left = sizeof g_random;
    }
    unsigned char* b = g_random + (sizeof g_random - g_random_left);
    g_random_left -= 16;
    const auto text = native::uuid4_text(b);
    std::memset(b, 0, 16);
    return rt::steal_or_throw(PyUnicode_FromStringAndSize(text.data(), text.size()));
}

// The monotonic clock in seconds: the clock time.monotonic reads, without the call.
double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The step limit: raised when one node more than the limit would start.
void check_limit(py::handle self, Py_ssize_t steps, bool invoke) {
    py::object limit = attr(self, names().max_steps);
    bool reached;
    int overflow = 0;
    long long v = PyLong_CheckExact(limit.ptr()) ? PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow) : 0;
    if (PyLong_CheckExact(limit.ptr()) && !(v == -1 && PyErr_Occurred())) {
        reached = overflow < 0 || (overflow == 0 && steps >= v);
    } else {
        PyErr_Clear();
        py::object count = rt::steal_or_throw(PyLong_FromSsize_t(steps));
        int r = PyObject_RichCompareBool(count.ptr(), limit.ptr(), Py_GE);
        if (r < 0) throw py::python_error();
        reached = r != 0;
    }
    if (!reached) return;
    py::object shown = rt::steal_or_throw(PyObject_Format(limit.ptr(), nullptr));
    py::object message = rt::steal_or_throw(
        invoke ? PyUnicode_FromFormat("Graph exceeded max_steps=%U. Increase max_steps or fix a runaway cycle.",
                                      shown.ptr())
               : PyUnicode_FromFormat("Graph exceeded max_steps=%U.", shown.ptr()));
    rt::raise_object(rt::call(global("GraphRecursionError"), message));
}

// ---- deep copies of the state -------------------------------------------------------------------
//
// astream hands the consumer copy.deepcopy(state) after every node. The copy module's rules are
// followed here step for step, with the same memo dictionary (keys are ids, plus the keep-alive
// list under the memo's own id), so that every hook the module honours is honoured: its dispatch
// table, __deepcopy__, copyreg's table, __reduce_ex__. Lists, dicts, tuples, atomic values and
// plain class instances (what state records are made of) are copied in C++; anything else is
// handed to the module's own functions with the shared memo. A replaced copy.deepcopy is called.

struct CopyRules {
    py::handle deepcopy, dispatch, atomic, copy_list, copy_tuple, copy_dict, reconstruct, error, reductors;
    py::handle object_reduce_ex, object_reduce, object_getstate;
    py::handle n_deepcopy, n_reduce_ex, n_reduce, n_getstate, n_setstate, n_getnewargs, n_getnewargs_ex, n_slots;
    py::handle empty;
};
CopyRules g_copy;

void load_copy_rules() {
    py::object copy = rt::import("copy");
    g_copy.deepcopy = rt::keep(copy.attr("deepcopy"));
    py::object dispatch = copy.attr("_deepcopy_dispatch");
    g_copy.dispatch = rt::keep(dispatch);
    g_copy.atomic = rt::keep(copy.attr("_deepcopy_atomic"));
    g_copy.copy_list = rt::keep(dispatch[py::handle(reinterpret_cast<PyObject*>(&PyList_Type))]);
    g_copy.copy_tuple = rt::keep(dispatch[py::handle(reinterpret_cast<PyObject*>(&PyTuple_Type))]);
    g_copy.copy_dict = rt::keep(dispatch[py::handle(reinterpret_cast<PyObject*>(&PyDict_Type))]);
    g_copy.reconstruct = rt::keep(copy.attr("_reconstruct"));
    g_copy.error = rt::keep(copy.attr("Error"));
    g_copy.reductors = rt::keep(rt::import_attr("copyreg", "dispatch_table"));
    g_copy.n_deepcopy = name("__deepcopy__");
    g_copy.n_reduce_ex = name("__reduce_ex__");
    g_copy.n_reduce = name("__reduce__");
    g_copy.n_getstate = name("__getstate__");
    g_copy.n_setstate = name("__setstate__");
    g_copy.n_getnewargs = name("__getnewargs__");
    g_copy.n_getnewargs_ex = name("__getnewargs_ex__");
    g_copy.n_slots = name("__slots__");
    auto* object = &PyBaseObject_Type;
    g_copy.object_reduce_ex = _PyType_Lookup(object, g_copy.n_reduce_ex.ptr());
    g_copy.object_reduce = _PyType_Lookup(object, g_copy.n_reduce.ptr());
    g_copy.object_getstate = _PyType_Lookup(object, g_copy.n_getstate.ptr());  // none before 3.11
    g_copy.empty = rt::keep(rt::steal_or_throw(PyTuple_New(0)));
}

// The copy recurses once per level of the caller's data (a list, dict or tuple, or an instance
// and its __dict__), so it stops where copy.deepcopy would: each level is charged the two Python
// frames deepcopy spends on it (the call and the container's copier) against what is left of the
// interpreter's recursion limit, and a RecursionError is raised past it. Py_EnterRecursiveCall
// takes one of the two (before 3.12 it counts with the Python frames; from 3.12 it is the host's
// C-stack count). Whatever the limit was raised to, the copy also stops while the thread still
// has stack to unwind on: the host cannot protect a native frame.
class DepthGuard {
public:
    DepthGuard() {
        if (Py_EnterRecursiveCall(" while deep-copying an object")) throw py::python_error();
        units_ += kOwnCharge;
        if (units_ > python_frames_left() || stack_exhausted()) {
            release();
            rt::raise(PyExc_RecursionError, "maximum recursion depth exceeded while deep-copying an object");
        }
    }
    ~DepthGuard() { release(); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    static void release() noexcept {
        units_ -= kOwnCharge;
        Py_LeaveRecursiveCall();
    }

#if PY_VERSION_HEX >= 0x030C0000
    static constexpr int kOwnCharge = 2;
    static int python_frames_left() { return PyThreadState_Get()->py_recursion_remaining; }
#elif PY_VERSION_HEX >= 0x030B0000
    static constexpr int kOwnCharge = 1;
    static int python_frames_left() { return PyThreadState_Get()->recursion_remaining; }
#else
    static constexpr int kOwnCharge = 1;
    static int python_frames_left() { return Py_GetRecursionLimit() - PyThreadState_Get()->recursion_depth; }
#endif

    // True within the last stretch of the thread's stack. The bounds are read once per thread;
    // a stack the system does not describe (or an address outside it) is left to the counts.
    static bool stack_exhausted() {
        thread_local const char* floor = stack_floor();
        const char here = 0;
        const char* at = &here;
        return floor && at < floor && at > floor - kStackReserve;
    }

    static const char* stack_floor() {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
        void* low = nullptr;
        size_t size = 0;
        const int got = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        if (got != 0 || !low || size <= 2 * kStackReserve) return nullptr;
        return static_cast<const char*>(low) + kStackReserve;
    }

    static constexpr size_t kStackReserve = size_t{256} << 10;
    static thread_local int units_;
};
thread_local int DepthGuard::units_ = 0;

// getattr(o, name, None), None counting as absent like the copy module's tests.
py::object optional_attr(py::handle o, py::handle key) {
    py::object out = rt::optional_attr(o, key);
    if (out.is_valid() && out.is_none()) return py::object();
    return out;
}

void keep_alive(py::handle x, py::handle memo) {
    py::object key = rt::steal_or_throw(PyLong_FromVoidPtr(memo.ptr()));
    PyObject* kept = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (kept) {
        py::object list = py::borrow(kept);
        list.attr("append")(x);
        return;
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::list fresh;
    fresh.append(x);
    if (PyDict_SetItem(memo.ptr(), key.ptr(), fresh.ptr()) < 0) throw py::python_error();
}

void memo_set(py::handle memo, py::handle key, py::handle value) {
    if (PyDict_SetItem(memo.ptr(), key.ptr(), value.ptr()) < 0) throw py::python_error();
}

// An instance that object.__reduce_ex__(4) would describe as (copyreg.__newobj__, (cls,), its
// __dict__): a class made in Python on object alone, without slots and without any of the
// pickling or copying hooks, and no such hook in the instance's own dict.
bool plain_instance(py::handle x) {
    PyTypeObject* cls = Py_TYPE(x.ptr());
    if (cls->tp_new != PyBaseObject_Type.tp_new || cls->tp_itemsize != 0 || cls->tp_dictoffset == 0) return false;
    PyObject* mro = cls->tp_mro;
    if (!mro) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (t == &PyBaseObject_Type) continue;
        if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) return false;
        if (contains_key(t->tp_dict, g_copy.n_slots)) return false;
    }
    if (_PyType_Lookup(cls, g_copy.n_reduce_ex.ptr()) != g_copy.object_reduce_ex.ptr() ||
        _PyType_Lookup(cls, g_copy.n_reduce.ptr()) != g_copy.object_reduce.ptr() ||
        _PyType_Lookup(cls, g_copy.n_getstate.ptr()) != g_copy.object_getstate.ptr() ||
        _PyType_Lookup(cls, g_copy.n_setstate.ptr()) || _PyType_Lookup(cls, g_copy.n_getnewargs.ptr()) ||
        _PyType_Lookup(cls, g_copy.n_getnewargs_ex.ptr()))
        return false;
    PyObject** dict = _PyObject_GetDictPtr(x.ptr());
    if (dict && *dict) {
        for (py::handle hook : {g_copy.n_reduce_ex, g_copy.n_reduce, g_copy.n_getstate})
            if (contains_key(*dict, hook)) return false;
    }
    return true;
}

py::object deep(py::handle x, py::handle memo);

py::object deep_list(py::handle x, py::handle memo, py::handle key) {
    DepthGuard level;
    py::list y;
    memo_set(memo, key, y);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x.ptr()); ++i) {
        py::object item = py::borrow(PyList_GET_ITEM(x.ptr(), i));
        y.append(deep(item, memo));
    }
    return y;
}

py::object deep_dict(py::handle x, py::handle memo, py::handle key) {
    DepthGuard level;
    py::dict y;
    memo_set(memo, key, y);
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(x.ptr());
    PyObject *k, *v;
    while (PyDict_Next(x.ptr(), &pos, &k, &v)) {
        py::object kk = py::borrow(k), vv = py::borrow(v);
        py::object ck = deep(kk, memo);
        py::object cv = deep(vv, memo);
        if (PyDict_SetItem(y.ptr(), ck.ptr(), cv.ptr()) < 0) throw py::python_error();
        if (PyDict_GET_SIZE(x.ptr()) != size) rt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return y;
}

py::object deep_tuple(py::handle x, py::handle memo, py::handle key) {
    DepthGuard level;
    Py_ssize_t n = PyTuple_GET_SIZE(x.ptr());
    py::object y = rt::steal_or_throw(PyTuple_New(n));
    bool same = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object c = deep(py::handle(PyTuple_GET_ITEM(x.ptr(), i)), memo);
        same = same && c.ptr() == PyTuple_GET_ITEM(x.ptr(), i);
        PyTuple_SET_ITEM(y.ptr(), i, c.release().ptr());
    }
    // A tuple that holds itself through a mutable value was copied on the way: use that copy.
    PyObject* seen = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (seen) return py::borrow(seen);
    if (PyErr_Occurred()) throw py::python_error();
    return same ? py::borrow(x) : y;
}

py::object deep_plain_instance(py::handle x, py::handle memo, py::handle key) {
    DepthGuard level;
    PyTypeObject* cls = Py_TYPE(x.ptr());
    py::object y = rt::steal_or_throw(PyBaseObject_Type.tp_new(cls, g_copy.empty.ptr(), nullptr));
    memo_set(memo, key, y);
    py::object state = rt::steal_or_throw(PyObject_GenericGetDict(x.ptr(), nullptr));
#if PY_VERSION_HEX >= 0x030B0000
    if (PyDict_GET_SIZE(state.ptr()) == 0) return y;  // object.__getstate__ gives None then
#endif
    py::object copied = deep(state, memo);
    py::object target = rt::steal_or_throw(PyObject_GenericGetDict(y.ptr(), nullptr));
    if (PyDict_Update(target.ptr(), copied.ptr()) < 0) throw py::python_error();
    return y;
}

py::object deep_reduced(py::handle x, py::handle memo, py::handle rv) {
    if (PyUnicode_Check(rv.ptr())) return py::borrow(x);
    py::object head = py::make_tuple(x, memo);
    py::object rest = rt::steal_or_throw(PySequence_Tuple(rv.ptr()));
    py::object args = rt::steal_or_throw(PySequence_Concat(head.ptr(), rest.ptr()));
    return rt::steal_or_throw(PyObject_Call(g_copy.reconstruct.ptr(), args.ptr(), nullptr));
}

py::object deep(py::handle x, py::handle memo) {
    py::object key = rt::steal_or_throw(PyLong_FromVoidPtr(x.ptr()));
    if (PyObject* seen = PyDict_GetItemWithError(memo.ptr(), key.ptr())) return py::borrow(seen);
    if (PyErr_Occurred()) throw py::python_error();
    py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(x.ptr())));
    py::object y;
    PyObject* copier = PyDict_GetItemWithError(g_copy.dispatch.ptr(), cls.ptr());
    if (!copier && PyErr_Occurred()) throw py::python_error();
    if (copier) {
        if (copier == g_copy.atomic.ptr())
            y = py::borrow(x);
        else if (copier == g_copy.copy_list.ptr() && PyList_CheckExact(x.ptr()))
            y = deep_list(x, memo, key);
        else if (copier == g_copy.copy_dict.ptr() && PyDict_CheckExact(x.ptr()))
            y = deep_dict(x, memo, key);
        else if (copier == g_copy.copy_tuple.ptr() && PyTuple_CheckExact(x.ptr()))
            y = deep_tuple(x, memo, key);
        else
            y = rt::call(py::borrow(copier), x, memo);
    } else if (PyType_Check(x.ptr())) {
        y = py::borrow(x);
    } else if (py::object hook = optional_attr(x, g_copy.n_deepcopy); hook.is_valid()) {
        y = rt::call(hook, memo);
    } else {
        PyObject* reductor = PyDict_GetItemWithError(g_copy.reductors.ptr(), cls.ptr());
        if (!reductor && PyErr_Occurred()) throw py::python_error();
        if (reductor && rt::truthy(reductor)) {
            py::object r = py::borrow(reductor);
            y = deep_reduced(x, memo, rt::call(r, x));
        } else if (plain_instance(x)) {
            y = deep_plain_instance(x, memo, key);
        } else if (py::object reduce_ex = optional_attr(x, g_copy.n_reduce_ex); reduce_ex.is_valid()) {
            y = deep_reduced(x, memo, rt::call(reduce_ex, py::int_(4)));
        } else if (py::object reduce = optional_attr(x, g_copy.n_reduce); reduce.is_valid() && rt::truthy(reduce)) {
            y = deep_reduced(x, memo, rt::call(reduce));
        } else {
            py::object text = rt::steal_or_throw(PyUnicode_FromFormat("un(deep)copyable object of type %R", cls.ptr()));
            rt::raise_object(rt::call(g_copy.error, text));
        }
    }
    if (!y.is(x)) {
        memo_set(memo, key, y);
        keep_alive(x, memo);
    }
    return y;
}

py::object deepcopy_state(py::handle state) {
    py::object copy_module = global("copy");
    py::object deepcopy = copy_module.attr("deepcopy");
    if (!deepcopy.is(g_copy.deepcopy)) return rt::call(deepcopy, state);
    py::dict memo;
    return deep(state, memo);
}

// Hands an event to its receiver.
rt::Task<py::object> deliver(Hooks h, Receiver to, py::object ev) {
    if (to.plain) co_return co_await shared::emit_event(to.to, ev);
    py::object pending = call_method(to.to, h.emit ? names().emit_bus : names().emit, ev);
    co_return co_await pending;
}

// ---- the steps ----------------------------------------------------------------------------------

rt::Task<py::object> emit_step(py::object self, py::object ev) {
    py::object bus = attr(self, names().event_bus);
    if (!bus.is_none()) {
        py::object pending = call_method(bus, names().emit_bus, ev);
        co_await pending;
    }
    co_return py::none();
}


rt::Task<py::object> next_step(py::object self, py::object current, py::object state, py::object run_id, Hooks h) {
    const Names& n = names();
    py::object edge = lookup(attr(self, n.conditional), current);
    if (edge.is_valid()) {
        py::object pending = call_method(edge, n.resolve, state);
        py::object selected = co_await pending;
        if (Receiver to = receiver(self, h, g_events.route); to) co_await deliver(h, to, route_selected(current, selected, run_id));
        co_return is_end(selected) ? py::none() : selected;
    }
    py::object nxt = rt::mapping_get(attr(self, n.normal), current);
    co_return (nxt.is_none() || is_end(nxt)) ? py::none() : nxt;
}

rt::Task<py::object> choose_next(py::object self, Hooks h, py::object current, py::object state, py::object run_id) {
    if (h.next) co_return co_await next_step(self, current, state, run_id, h);
    py::object pending = rt::call(attr(self, names().next), current, state, run_id);
    co_return co_await pending;
}

rt::Task<py::object> load_step(py::object self, py::object state, py::object thread_id) {
    py::object checkpointer = attr(self, names().checkpointer);
    if (!checkpointer.is_none() && !thread_id.is_none()) {
        py::object pending = call_method(checkpointer, names().aget, thread_id);
        py::object prior = co_await pending;
        if (!prior.is_none()) co_return prior;
    }
    co_return state;
}

rt::Task<py::object> load(py::object self, Hooks h, py::object state, py::object thread_id) {
    if (h.load) co_return co_await load_step(self, state, thread_id);
    py::object pending = rt::call(attr(self, names().load), state, thread_id);
    co_return co_await pending;
}

// A failed save is reported, never raised: the run's outcome does not depend on storage.
rt::Task<py::object> save_step(py::object self, py::object state, py::object thread_id, Hooks h) {
    py::object checkpointer = attr(self, names().checkpointer);
    if (checkpointer.is_none() || thread_id.is_none()) co_return py::none();
    py::object failure;
    try {
        py::object pending = rt::call(attr(checkpointer, names().aput), thread_id, state);
        co_await pending;
    } catch (...) {
        failure = rt::ordinary_exception();
    }
    if (!failure.is_valid()) co_return py::none();
    if (Receiver to = receiver(self, h, g_events.save_failed); to) {
        py::object reason = rt::steal_or_throw(PyObject_Str(failure.ptr()));
        co_await deliver(h, to, save_failed(thread_id, reason));
    }
    co_return py::none();
}

rt::Task<py::object> save(py::object self, Hooks h, py::object state, py::object thread_id) {
    if (h.save) co_return co_await save_step(self, state, thread_id, h);
    py::object pending = rt::call(attr(self, names().save), state, thread_id);
    co_return co_await pending;
}

// The first node: the normal edge out of START wins; its conditional edge counts only without one,
// and its choice is not announced.
rt::Task<py::object> entry(py::object self, py::object state) {
    const Names& n = names();
    py::object current = rt::mapping_get(attr(self, n.normal), g_start);
    if (current.is_none()) {
        py::object edge = lookup(attr(self, n.conditional), g_start);
        if (edge.is_valid()) {
            py::object pending = call_method(edge, n.resolve, state);
            current = co_await pending;
        }
    }
    co_return current;
}

// ---- the class ----------------------------------------------------------------------------------

py::object init(py::object self, py::object nodes, py::object edges, py::object conditional_edges,
                py::object checkpointer, py::object max_steps, py::object event_bus) {
    const Names& n = names();
    self.attr(n.nodes) = nodes;
    self.attr(n.event_bus) = event_bus;
    self.attr(n.checkpointer) = checkpointer;
    self.attr(n.max_steps) = max_steps;
    // Each source keeps one successor of each kind: the last edge listed for it.
    py::dict normal;
    for (py::handle e : edges) normal[attr(e, n.src)] = attr(e, n.dst);
    self.attr(n.normal) = normal;
    py::dict conditional;
    for (py::handle ce : conditional_edges) conditional[attr(ce, n.src)] = ce;
    self.attr(n.conditional) = conditional;
    return py::none();
}

// One step: NodeStarted, the node's run (its result is the next state), NodeCompleted with the
// node's duration.
rt::Task<py::object> run_node(py::object self, Hooks h, py::object current, py::object state, py::object run_id) {
    const Names& n = names();
    py::object node = rt::steal_or_throw(PyObject_GetItem(attr(self, n.nodes).ptr(), current.ptr()));
    if (Receiver to = receiver(self, h, g_events.started); to) co_await deliver(h, to, node_started(current, run_id));
    double t_node = now();
    py::object pending = call_method(node, n.run, state);
    py::object next = co_await pending;
    double duration = (now() - t_node) * 1000.0;
    if (Receiver to = receiver(self, h, g_events.completed); to) co_await deliver(h, to, node_completed(current, run_id, duration));
    co_return next;
}

rt::Task<py::object> ainvoke(py::object self, py::object state, py::object thread_id) {
    const Names& n = names();
    Hooks h = hooks_of(self);
    py::object run_id = new_run_id();
    double t0 = now();
    Py_ssize_t steps = 0;
    // Loading the checkpoint and the entry route raise out of ainvoke; only the loop is guarded.
    state = co_await load(self, h, state, thread_id);
    py::object current = co_await entry(self, state);
    py::object failure;
    try {
        while (!stops(current)) {
            check_limit(self, steps, true);
            state = co_await run_node(self, h, current, state, run_id);
            ++steps;
            current = co_await choose_next(self, h, current, state, run_id);
        }
    } catch (...) {
        failure = rt::ordinary_exception();
    }
    // The state reached so far is neither returned nor saved.
    if (failure.is_valid()) co_return shared::Err(failure);
    double total = (now() - t0) * 1000.0;
    if (Receiver to = receiver(self, h, g_events.graph_done); to) co_await deliver(h, to, graph_completed(run_id, steps, total));
    co_await save(self, h, state, thread_id);
    co_return shared::Ok(state);
}

// Nothing is caught here: every failure reaches the consumer. The next node is chosen only when
// the consumer asks for the next item, and a consumer that stops early leaves nothing to save.
rt::AsyncGen<py::object> astream(py::object self, py::object state, py::object thread_id) {
    const Names& n = names();
    Hooks h = hooks_of(self);
    py::object run_id = new_run_id();
    Py_ssize_t steps = 0;
    state = co_await load(self, h, state, thread_id);
    py::object current = co_await entry(self, state);
    while (!stops(current)) {
        check_limit(self, steps, false);
        state = co_await run_node(self, h, current, state, run_id);
        ++steps;
        // The consumer gets its own copy; the next node receives the live state.
        py::object copy = deepcopy_state(state);
        co_yield copy;
        current = co_await choose_next(self, h, current, state, run_id);
    }
    co_await save(self, h, state, thread_id);
}

// The step methods as the class exposes them.
rt::Task<py::object> next_method(py::object self, py::object current, py::object state, py::object run_id) {
    co_return co_await next_step(self, current, state, run_id, hooks_of(self));
}
rt::Task<py::object> emit_method(py::object self, py::object ev) { co_return co_await emit_step(self, ev); }
rt::Task<py::object> load_method(py::object self, py::object state, py::object thread_id) {
    co_return co_await load_step(self, state, thread_id);
}
rt::Task<py::object> save_method(py::object self, py::object state, py::object thread_id) {
    co_return co_await save_step(self, state, thread_id, hooks_of(self));
}

}  // namespace

QUENLO_MODULE("quenlo.application.graph.compiled", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
    m.future_annotations();
    m.import_module("copy");
    m.import_module("time");
    m.import_module("uuid");
    m.from("typing", {"Any", "AsyncIterator", "Generic", "Optional", "TypeVar"});
    m.from("quenlo.application.graph.edges", {"ConditionalEdge", "Edge"});
    m.from("quenlo.application.graph.node", {"END", "START"});
    m.from("quenlo.domain.interfaces.graph", {"BaseCheckpointer", "BaseNode"});
    m.from("quenlo.shared.errors", {"GraphRecursionError"});
    m.from("quenlo.shared.events", {"CheckpointSaveFailedWarning", "ConditionalRouteSelected", "GraphCompleted",
                                    "NodeCompleted", "NodeStarted", "PipelineEventBus"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});
    py::object S = m.type_var("S");
    g_events = EventKinds{
        event_kind(m.ns(), "NodeStarted", {"node_name", "run_id"}),
        event_kind(m.ns(), "NodeCompleted", {"node_name", "run_id", "duration_ms"}),
        event_kind(m.ns(), "ConditionalRouteSelected", {"src", "selected", "run_id"}),
        event_kind(m.ns(), "GraphCompleted", {"run_id", "steps", "duration_ms"}),
        event_kind(m.ns(), "CheckpointSaveFailedWarning", {"thread_id", "reason"}),
    };
    if (!g_copy.deepcopy.is_valid()) load_copy_rules();
    g_bus_class = rt::keep(m.get("PipelineEventBus"));
    g_bus_emit = rt::keep(g_bus_class.attr("__dict__")["emit"]);
    g_start = rt::keep(m.get("START"));
    g_end = rt::keep(m.get("END"));

    py::object cls =
        m.klass("CompiledGraph")
            .base(rt::subscript(m.get("Generic"), S))
            .doc("Executes a compiled state graph.\n"
                 "SRP: traversal + node invocation only. Does NOT build the graph or own infra.\n"
                 "Cycles are bounded by max_steps. Pattern: Template Method (traverse skeleton).")
            .def("__init__",
                 "(self, nodes: dict[str, BaseNode], edges: list[Edge], conditional_edges: list[ConditionalEdge], "
                 "checkpointer: Optional[BaseCheckpointer], max_steps: int, "
                 "event_bus: Optional[PipelineEventBus]) -> None",
                 rt::bind(init))
            .def("ainvoke", "(self, state: S, *, thread_id: Optional[str] = None) -> Result[S, Exception]",
                 rt::bind(ainvoke))
            .def("astream", "(self, state: S, *, thread_id: Optional[str] = None) -> AsyncIterator[S]",
                 rt::bind(astream))
            .def("_next", "(self, current: str, state: S, run_id: str) -> Optional[str]", rt::bind(next_method))
            .def("_emit", "(self, event: Any) -> None", rt::bind(emit_method))
            .def("_load_checkpoint", "(self, state: S, thread_id: Optional[str]) -> S", rt::bind(load_method))
            .def("_save_checkpoint", "(self, state: S, thread_id: Optional[str]) -> None", rt::bind(save_method))
            .build();
    py::object own = cls.attr("__dict__");
    g_own_next = rt::keep(own["_next"]);
    g_own_emit = rt::keep(own["_emit"]);
    g_own_load = rt::keep(own["_load_checkpoint"]);
    g_own_save = rt::keep(own["_save_checkpoint"]);
});

}  // namespace quenlo::application::graph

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
// receive them (a bus, or an overridden `_emit`).
#include "quenlo/shared/result.hpp"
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

py::object global(const char* key) {
    return rt::steal_or_throw(PyObject_GetItem(g_ns.ptr(), rt::intern(key).ptr()));
}

py::object attr(py::handle o, py::handle key) { return rt::steal_or_throw(PyObject_GetAttr(o.ptr(), key.ptr())); }

py::object call_method(py::handle o, py::handle method, py::handle arg) {
    return rt::steal_or_throw(PyObject_CallMethodOneArg(o.ptr(), method.ptr(), arg.ptr()));
}

// mapping.get(key): one lookup for a plain dict, the mapping's own `get` otherwise.
py::object get(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::borrow(v);
        if (PyErr_Occurred()) throw py::python_error();
        return py::none();
    }
    return mapping.attr("get")(key);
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

// Whether an event built now would reach anything.
bool observed(py::handle self, const Hooks& h) { return !h.emit || !attr(self, names().event_bus).is_none(); }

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

py::object event(const EventKind& k, std::initializer_list<py::handle> values) {
    static py::handle init_name = rt::keep(rt::intern("__init__"));
    py::object cls = rt::steal_or_throw(PyObject_GetItem(g_ns.ptr(), k.name.ptr()));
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
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    char text[36];
    std::size_t o = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[o++] = '-';
        text[o++] = hex[b[i] >> 4];
        text[o++] = hex[b[i] & 0x0f];
    }
    std::memset(b, 0, 16);
    return rt::steal_or_throw(PyUnicode_FromStringAndSize(text, 36));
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

// Inside a catch handler: the exception in flight as a Python object when it belongs to the
// Exception family; anything else (cancellation, KeyboardInterrupt, SystemExit) is rethrown.
py::object ordinary_failure() {
    try {
        throw;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::borrow(e.value());
    } catch (...) {
        rt::translate_current_exception();
        py::python_error e;
        if (!e.matches(PyExc_Exception)) throw e;
        return py::borrow(e.value());
    }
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

rt::Task<py::object> announce(py::object self, Hooks h, py::object ev) {
    if (h.emit) {
        co_await emit_step(self, ev);
    } else {
        py::object pending = call_method(self, names().emit, ev);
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
        if (observed(self, h)) co_await announce(self, h, route_selected(current, selected, run_id));
        co_return is_end(selected) ? py::none() : selected;
    }
    py::object nxt = get(attr(self, n.normal), current);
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
        failure = ordinary_failure();
    }
    if (failure.is_valid() && observed(self, h)) {
        py::object reason = rt::steal_or_throw(PyObject_Str(failure.ptr()));
        co_await announce(self, h, save_failed(thread_id, reason));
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
    py::object current = get(attr(self, n.normal), g_start);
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
            py::object node = rt::steal_or_throw(PyObject_GetItem(attr(self, n.nodes).ptr(), current.ptr()));
            if (observed(self, h)) co_await announce(self, h, node_started(current, run_id));
            double t_node = now();
            py::object pending = call_method(node, n.run, state);
            state = co_await pending;
            double duration = (now() - t_node) * 1000.0;
            if (observed(self, h)) co_await announce(self, h, node_completed(current, run_id, duration));
            ++steps;
            current = co_await choose_next(self, h, current, state, run_id);
        }
    } catch (...) {
        failure = ordinary_failure();
    }
    // The state reached so far is neither returned nor saved.
    if (failure.is_valid()) co_return shared::Err(failure);
    double total = (now() - t0) * 1000.0;
    if (observed(self, h)) co_await announce(self, h, graph_completed(run_id, steps, total));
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
        py::object node = rt::steal_or_throw(PyObject_GetItem(attr(self, n.nodes).ptr(), current.ptr()));
        if (observed(self, h)) co_await announce(self, h, node_started(current, run_id));
        double t_node = now();
        py::object pending = call_method(node, n.run, state);
        state = co_await pending;
        double duration = (now() - t_node) * 1000.0;
        if (observed(self, h)) co_await announce(self, h, node_completed(current, run_id, duration));
        ++steps;
        // The consumer gets its own copy; the next node receives the live state.
        py::object copy = global("copy").attr("deepcopy")(state);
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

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
// receive them (a bus whose handler table lists handlers for their class, a bus whose table or
// emit is anything else, or an overridden `_emit`): without a listener a run costs no event
// records at all.
#include "quenlo/shared/events.hpp"
#include "quenlo/shared/result.hpp"
#include "native/clock_random.hpp"
#include "native/uuid_text.hpp"
#include "runtime/compat.hpp"
#include "runtime/deep_copy.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::application::graph {
namespace py = nanobind;

namespace {

rt::Globals globals;
// Captured when the module body runs. START and END are the module's own constants; the step
// methods and the bus class with its emit are the originals an override is told apart from.
py::handle g_start, g_end;
py::handle g_own_next, g_own_emit, g_own_load, g_own_save;
py::handle g_bus_class, g_bus_emit;

py::object attr(py::handle o, py::handle key) { return rt::steal_or_throw(PyObject_GetAttr(o.ptr(), key.ptr())); }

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
    Hooks h;
    h.next = is_own(self, "_next"_n, g_own_next);
    h.emit = is_own(self, "_emit"_n, g_own_emit);
    h.load = is_own(self, "_load_checkpoint"_n, g_own_load);
    h.save = is_own(self, "_save_checkpoint"_n, g_own_save);
    return h;
}

// Event records. The class is read afresh from this module's globals at each event, so a
// replaced class is honoured; while it is the class imported here, with its own generated
// __init__, a record is made the way that __init__ makes it (rt::RecordMaker), at a fraction of a
// call through the class.
struct EventKind {
    py::handle name;  // the name this module binds the class under
    rt::RecordMaker maker;
};
EventKind g_started, g_completed, g_route, g_graph_done, g_save_failed;

void capture(rt::Module& m, EventKind& kind, py::handle name, std::initializer_list<const char*> fields) {
    kind.name = name;
    kind.maker.capture(rt::subscript(m.ns(), name), fields);
}

// Who would receive an event of a kind, and its class as this module binds it now. The bus (its
// emit is called), `self` when _emit is overridden (every event goes there), or nobody (an
// invalid `to`). A PipelineEventBus with its own emit delivers an event only to the handlers
// listed for the event's exact class, so a class nobody listens to costs nothing; any other bus
// gets every event. `plain` marks a PipelineEventBus whose emit is its class's own: its body is
// awaited directly.
struct Receiver {
    py::object to;
    py::object cls;
    bool plain = false;
    explicit operator bool() const { return to.is_valid(); }
};

Receiver receiver(py::handle self, const Hooks& h, const EventKind& kind) {
    if (!h.emit) return {py::borrow(self), globals[kind.name]};
    py::object bus = attr(self, "_event_bus"_n);
    if (bus.is_none()) return {};
    auto* type = Py_TYPE(bus.ptr());
    if (reinterpret_cast<PyObject*>(type) != g_bus_class.ptr() ||
        rt::compat::type_lookup(type, "emit"_n.ptr()) != g_bus_emit.ptr())
        return {bus, globals[kind.name]};
    PyObject** own = rt::compat::instance_dict_ptr(bus.ptr());
    if (own && *own) {
        int has = PyDict_Contains(*own, "emit"_n.ptr());
        if (has < 0) throw py::python_error();
        if (has) return {bus, globals[kind.name]};
    }
    py::object cls = globals[kind.name];
    py::object listed;
    if (!shared::listed_handlers(attr(bus, "_handlers"_n), cls, listed)) return {bus, cls, true};
    if (!listed.is_valid() || (PyList_CheckExact(listed.ptr()) && PyList_GET_SIZE(listed.ptr()) == 0)) return {};
    return {bus, cls, true};
}

py::object node_started(const Receiver& to, py::handle node_name, py::handle run_id) {
    return g_started.maker(to.cls, {node_name, run_id});
}
py::object node_completed(const Receiver& to, py::handle node_name, py::handle run_id, double duration_ms) {
    py::object d = rt::steal_or_throw(PyFloat_FromDouble(duration_ms));
    return g_completed.maker(to.cls, {node_name, run_id, d});
}
py::object route_selected(const Receiver& to, py::handle src, py::handle selected, py::handle run_id) {
    return g_route.maker(to.cls, {src, selected, run_id});
}
py::object graph_completed(const Receiver& to, py::handle run_id, Py_ssize_t steps, double duration_ms) {
    py::object s = rt::steal_or_throw(PyLong_FromSsize_t(steps));
    py::object d = rt::steal_or_throw(PyFloat_FromDouble(duration_ms));
    return g_graph_done.maker(to.cls, {run_id, s, d});
}
py::object save_failed(const Receiver& to, py::handle thread_id, py::handle reason) {
    return g_save_failed.maker(to.cls, {thread_id, reason});
}

// A run id: the text of a random version-4 UUID, as str(uuid.uuid4()) gives it.
py::object new_run_id() {
    unsigned char bytes[16];
    if (int error = native::random_bytes(bytes, sizeof bytes)) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::python_error();
    }
    const auto text = native::uuid4_text(bytes);
    return rt::steal_or_throw(PyUnicode_FromStringAndSize(text.data(), text.size()));
}

// The step limit: raised when one node more than the limit would start.
void check_limit(py::handle self, Py_ssize_t steps, bool invoke) {
    py::object limit = attr(self, "_max_steps"_n);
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
    rt::raise_object(rt::call(globals["GraphRecursionError"_n], message));
}

// Hands an event to its receiver.
rt::Task<py::object> deliver(Hooks h, Receiver to, py::object ev) {
    if (to.plain) co_return co_await shared::emit_event(to.to, ev);
    py::object pending = call_method(to.to, h.emit ? "emit"_n : "_emit"_n, ev);
    co_return co_await pending;
}

// ---- the steps ----------------------------------------------------------------------------------

rt::Task<py::object> emit_step(py::object self, py::object ev) {
    py::object bus = attr(self, "_event_bus"_n);
    if (!bus.is_none()) {
        py::object pending = call_method(bus, "emit"_n, ev);
        co_await pending;
    }
    co_return py::none();
}

rt::Task<py::object> next_step(py::object self, py::object current, py::object state, py::object run_id, Hooks h) {
    py::object edge = lookup(attr(self, "_conditional"_n), current);
    if (edge.is_valid()) {
        py::object pending = call_method(edge, "resolve"_n, state);
        py::object selected = co_await pending;
        if (Receiver to = receiver(self, h, g_route); to)
            co_await deliver(h, to, route_selected(to, current, selected, run_id));
        co_return is_end(selected) ? py::none() : selected;
    }
    py::object nxt = rt::mapping_get(attr(self, "_normal"_n), current);
    co_return (nxt.is_none() || is_end(nxt)) ? py::none() : nxt;
}

rt::Task<py::object> choose_next(py::object self, Hooks h, py::object current, py::object state, py::object run_id) {
    if (h.next) co_return co_await next_step(self, current, state, run_id, h);
    py::object pending = rt::call(attr(self, "_next"_n), current, state, run_id);
    co_return co_await pending;
}

rt::Task<py::object> load_step(py::object self, py::object state, py::object thread_id) {
    py::object checkpointer = attr(self, "_checkpointer"_n);
    if (!checkpointer.is_none() && !thread_id.is_none()) {
        py::object pending = call_method(checkpointer, "aget"_n, thread_id);
        py::object prior = co_await pending;
        if (!prior.is_none()) co_return prior;
    }
    co_return state;
}

rt::Task<py::object> load(py::object self, Hooks h, py::object state, py::object thread_id) {
    if (h.load) co_return co_await load_step(self, state, thread_id);
    py::object pending = rt::call(attr(self, "_load_checkpoint"_n), state, thread_id);
    co_return co_await pending;
}

// checkpointer.aput(thread_id, state), from the look-up of `aput` to the end of the await.
rt::Task<py::object> put_checkpoint(py::object checkpointer, py::object thread_id, py::object state) {
    py::object pending = rt::call(attr(checkpointer, "aput"_n), thread_id, state);
    co_return co_await pending;
}

// A failed save is reported, never raised: the run's outcome does not depend on storage.
rt::Task<py::object> save_step(py::object self, py::object state, py::object thread_id, Hooks h) {
    py::object checkpointer = attr(self, "_checkpointer"_n);
    if (checkpointer.is_none() || thread_id.is_none()) co_return py::none();
    rt::Outcome saved = co_await rt::attempt(put_checkpoint(checkpointer, thread_id, state));
    if (!saved.failed()) co_return py::none();
    if (Receiver to = receiver(self, h, g_save_failed); to) {
        py::object reason = rt::steal_or_throw(PyObject_Str(saved.error().ptr()));
        co_await deliver(h, to, save_failed(to, thread_id, reason));
    }
    co_return py::none();
}

rt::Task<py::object> save(py::object self, Hooks h, py::object state, py::object thread_id) {
    if (h.save) co_return co_await save_step(self, state, thread_id, h);
    py::object pending = rt::call(attr(self, "_save_checkpoint"_n), state, thread_id);
    co_return co_await pending;
}

// The first node: the normal edge out of START wins; its conditional edge counts only without one,
// and its choice is not announced.
rt::Task<py::object> entry(py::object self, py::object state) {
    py::object current = rt::mapping_get(attr(self, "_normal"_n), g_start);
    if (current.is_none()) {
        py::object edge = lookup(attr(self, "_conditional"_n), g_start);
        if (edge.is_valid()) {
            py::object pending = call_method(edge, "resolve"_n, state);
            current = co_await pending;
        }
    }
    co_return current;
}

// ---- the class ----------------------------------------------------------------------------------

py::object init(py::object self, py::object nodes, py::object edges, py::object conditional_edges,
                py::object checkpointer, py::object max_steps, py::object event_bus) {
    self.attr("_nodes"_n) = nodes;
    self.attr("_event_bus"_n) = event_bus;
    self.attr("_checkpointer"_n) = checkpointer;
    self.attr("_max_steps"_n) = max_steps;
    // Each source keeps one successor of each kind: the last edge listed for it.
    py::dict normal;
    for (py::handle e : edges) normal[attr(e, "src"_n)] = attr(e, "dst"_n);
    self.attr("_normal"_n) = normal;
    py::dict conditional;
    for (py::handle ce : conditional_edges) conditional[attr(ce, "src"_n)] = ce;
    self.attr("_conditional"_n) = conditional;
    return py::none();
}

// One step: NodeStarted, the node's run (its result is the next state), NodeCompleted with the
// node's duration.
rt::Task<py::object> run_node(py::object self, Hooks h, py::object current, py::object state, py::object run_id) {
    py::object node = rt::steal_or_throw(PyObject_GetItem(attr(self, "_nodes"_n).ptr(), current.ptr()));
    if (Receiver to = receiver(self, h, g_started); to) co_await deliver(h, to, node_started(to, current, run_id));
    double t_node = native::monotonic_seconds();
    py::object pending = call_method(node, "run"_n, state);
    py::object next = co_await pending;
    double duration = (native::monotonic_seconds() - t_node) * 1000.0;
    if (Receiver to = receiver(self, h, g_completed); to)
        co_await deliver(h, to, node_completed(to, current, run_id, duration));
    co_return next;
}

// ainvoke's loop: the state it ends with and the number of nodes run.
struct Ran {
    py::object state;
    Py_ssize_t steps;
};

rt::Task<Ran> run_to_end(py::object self, Hooks h, py::object current, py::object state, py::object run_id) {
    Py_ssize_t steps = 0;
    while (!stops(current)) {
        check_limit(self, steps, true);
        state = co_await run_node(self, h, current, state, run_id);
        ++steps;
        current = co_await choose_next(self, h, current, state, run_id);
    }
    co_return Ran{state, steps};
}

rt::Task<py::object> ainvoke(py::object self, py::object state, py::object thread_id) {
    Hooks h = hooks_of(self);
    py::object run_id = new_run_id();
    double t0 = native::monotonic_seconds();
    // Loading the checkpoint and the entry route raise out of ainvoke; only the loop is guarded.
    state = co_await load(self, h, state, thread_id);
    py::object current = co_await entry(self, state);
    rt::Outcome<Ran> ran = co_await rt::attempt(run_to_end(self, h, current, state, run_id));
    // The state reached so far is neither returned nor saved.
    if (ran.failed()) co_return shared::Err(ran.error());
    state = ran.value().state;
    double total = (native::monotonic_seconds() - t0) * 1000.0;
    if (Receiver to = receiver(self, h, g_graph_done); to)
        co_await deliver(h, to, graph_completed(to, run_id, ran.value().steps, total));
    co_await save(self, h, state, thread_id);
    co_return shared::Ok(state);
}

// Nothing is caught here: every failure reaches the consumer. The next node is chosen only when
// the consumer asks for the next item, and a consumer that stops early leaves nothing to save.
rt::AsyncGen<py::object> astream(py::object self, py::object state, py::object thread_id) {
    Hooks h = hooks_of(self);
    py::object run_id = new_run_id();
    Py_ssize_t steps = 0;
    state = co_await load(self, h, state, thread_id);
    py::object current = co_await entry(self, state);
    while (!stops(current)) {
        check_limit(self, steps, false);
        state = co_await run_node(self, h, current, state, run_id);
        ++steps;
        // The consumer gets its own copy (copy.deepcopy through this module's `copy`); the next
        // node receives the live state.
        py::object copy = rt::deep_copy_by(globals["copy"_n].attr("deepcopy"_n), state);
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

QUENLO_MODULE("quenlo.application.graph.compiled", globals, [](rt::Module& m) {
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
    capture(m, g_started, "NodeStarted"_n, {"node_name", "run_id"});
    capture(m, g_completed, "NodeCompleted"_n, {"node_name", "run_id", "duration_ms"});
    capture(m, g_route, "ConditionalRouteSelected"_n, {"src", "selected", "run_id"});
    capture(m, g_graph_done, "GraphCompleted"_n, {"run_id", "steps", "duration_ms"});
    capture(m, g_save_failed, "CheckpointSaveFailedWarning"_n, {"thread_id", "reason"});
    g_bus_class = rt::keep(m.get("PipelineEventBus"));
    g_bus_emit = rt::keep(rt::subscript(rt::compat::type_dict(reinterpret_cast<PyTypeObject*>(g_bus_class.ptr())), "emit"_n));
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
    py::object own = rt::compat::type_dict(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    g_own_next = rt::keep(rt::subscript(own, "_next"_n));
    g_own_emit = rt::keep(rt::subscript(own, "_emit"_n));
    g_own_load = rt::keep(rt::subscript(own, "_load_checkpoint"_n));
    g_own_save = rt::keep(rt::subscript(own, "_save_checkpoint"_n));
});

}  // namespace quenlo::application::graph

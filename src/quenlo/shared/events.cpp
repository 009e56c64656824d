// quenlo.shared.events: lifecycle event records and the in-process publish/subscribe bus.
#include "quenlo/shared/events.hpp"

namespace quenlo::shared {
namespace py = nanobind;

namespace {

// collections.defaultdict, the table's class: captured, as the class of the tables this bus
// makes is not something a caller replaces.
rt::Kept defaultdict_class;

py::handle defaultdict() {
    return defaultdict_class.get([] { return rt::import_attr("collections", "defaultdict"); });
}

py::object bus_init(py::object self) {
    self.attr("_handlers"_n) = defaultdict()(py::handle(reinterpret_cast<PyObject*>(&PyList_Type)));
    return py::none();
}

py::object bus_subscribe(py::object self, py::object event_type, py::object handler) {
    // Reading the entry through the mapping inserts an empty list for a new class.
    py::object handlers = rt::steal_or_throw(PyObject_GetItem(self.attr("_handlers"_n).ptr(), event_type.ptr()));
    if (PyList_CheckExact(handlers.ptr())) {
        if (PyList_Append(handlers.ptr(), handler.ptr()) < 0) throw py::python_error();
    } else {
        handlers.attr("append"_n)(handler);
    }
    return py::none();
}

py::object bus_unsubscribe(py::object self, py::object event_type, py::object handler) {
    py::object handlers = rt::steal_or_throw(PyObject_GetItem(self.attr("_handlers"_n).ptr(), event_type.ptr()));
    handlers.attr("remove"_n)(handler);
    return py::none();
}

}  // namespace

bool listed_handlers(py::handle table, py::handle event_class, py::object& entry) {
    if (!PyDict_CheckExact(table.ptr()) && Py_TYPE(table.ptr()) != reinterpret_cast<PyTypeObject*>(defaultdict().ptr()))
        return false;
    // dict.get itself: one lookup, nothing inserted.
    PyObject* found = PyDict_GetItemWithError(table.ptr(), event_class.ptr());
    if (!found && PyErr_Occurred()) throw py::python_error();
    entry = found ? py::borrow(found) : py::object();
    return true;
}

// Calls the handlers of the event's exact class in order, awaiting each coroutine before the
// next call: `for handler in self._handlers.get(type(event), []): ...`, with that code's errors for
// a `_handlers` that is not what the bus made. A list is walked live, as its iterator does: a
// handler appended meanwhile is reached in this emission, and removing an earlier entry shifts
// the rest up.
rt::Task<py::object> emit_event(py::object self, py::object event) {
    py::object table = self.attr("_handlers"_n);
    py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(event.ptr())));
    py::object handlers;
    if (listed_handlers(table, cls, handlers)) {
        if (!handlers.is_valid()) co_return py::none();
    } else {
        py::object empty = py::list();
        PyObject* args[] = {table.ptr(), cls.ptr(), empty.ptr()};
        handlers = rt::steal_or_throw(PyObject_VectorcallMethod("get"_n.ptr(), args, 3, nullptr));
    }
    if (PyList_CheckExact(handlers.ptr())) {
        // What the list's iterator does, without making one: the length is read at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.ptr()); ++i) {
            py::object handler = py::borrow(PyList_GET_ITEM(handlers.ptr(), i));
            py::object result = rt::steal_or_throw(PyObject_CallOneArg(handler.ptr(), event.ptr()));
            if (rt::is_coroutine(result)) co_await result;
        }
        co_return py::none();
    }
    py::object it = rt::steal_or_throw(PyObject_GetIter(handlers.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object handler = py::steal(raw);
        py::object result = rt::steal_or_throw(PyObject_CallOneArg(handler.ptr(), event.ptr()));
        if (rt::is_coroutine(result)) co_await result;
    }
    if (PyErr_Occurred()) throw py::python_error();
    co_return py::none();
}

namespace {
rt::Task<py::object> bus_emit(py::object self, py::object event) { co_return co_await emit_event(self, event); }
}  // namespace

QUENLO_MODULE("quenlo.shared.events", [](rt::Module& m) {
    m.future_annotations();
    m.import_module("asyncio");
    m.from("collections", {"defaultdict"});
    m.from("dataclasses", {"dataclass"});
    m.from("typing", {"Any", "Awaitable", "Callable", "Type", "TypeVar", "Union"});
    m.type_var("E");
    // Handler = Callable[[Any], Union[None, Awaitable[None]]]
    py::object any = m.get("Any");
    py::object awaitable_none = rt::subscript(m.get("Awaitable"), py::none());
    py::object handler_result = rt::subscript(m.get("Union"), py::make_tuple(py::none(), awaitable_none));
    py::list params;
    params.append(any);
    m.set("Handler", rt::subscript(m.get("Callable"), py::make_tuple(params, handler_result)));

    struct Field {
        const char* name;
        const char* type;
    };
    struct Event {
        const char* name;
        std::initializer_list<Field> fields;
    };
    const Event events[] = {
        {"NodeStarted", {{"node_name", "str"}, {"run_id", "str"}}},
        {"NodeCompleted", {{"node_name", "str"}, {"run_id", "str"}, {"duration_ms", "float"}}},
        {"ConditionalRouteSelected", {{"src", "str"}, {"selected", "str"}, {"run_id", "str"}}},
        {"GraphCompleted", {{"run_id", "str"}, {"steps", "int"}, {"duration_ms", "float"}}},
        {"CheckpointSaveFailedWarning", {{"thread_id", "str"}, {"reason", "str"}}},
        {"LLMFallbackEvent", {{"provider_tried", "str"}, {"provider_next", "str"}, {"reason", "str"}, {"run_id", "str"}}},
        {"RetrievalCompleted", {{"run_id", "str"}, {"chunks_found", "int"}, {"duration_ms", "float"}}},
        {"RerankCompleted", {{"run_id", "str"}, {"chunks_in", "int"}, {"chunks_out", "int"}, {"duration_ms", "float"}}},
        {"GenerationCompleted", {{"run_id", "str"}, {"tokens_used", "int"}, {"duration_ms", "float"}}},
        {"PipelineWarning", {{"message", "str"}, {"stage", "str"}}},
    };
    for (const Event& e : events) {
        auto rec = m.record(e.name);
        for (const Field& f : e.fields) rec.field(f.name, f.type);
        rec.frozen().build();
        // Stage* are second names of the node events, not subclasses.
        if (std::string_view(e.name) == "NodeStarted") m.set("StageStarted", m.get("NodeStarted"));
        if (std::string_view(e.name) == "NodeCompleted") m.set("StageCompleted", m.get("NodeCompleted"));
    }

    m.klass("PipelineEventBus")
        .doc("Pub/sub bus for pipeline events.\n\n"
             "    SRP: routes events to registered handlers. Does NOT know about stages or agents.\n    ")
        .def("__init__", "(self) -> None", rt::bind(bus_init))
        .def("subscribe", "(self, event_type: Type[E], handler: Handler) -> None", rt::bind(bus_subscribe))
        .def("unsubscribe", "(self, event_type: Type[E], handler: Handler) -> None", rt::bind(bus_unsubscribe))
        .def("emit", "(self, event: Any) -> None", rt::bind(bus_emit))
        .build();
});

}  // namespace quenlo::shared

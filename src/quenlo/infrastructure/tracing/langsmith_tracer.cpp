// quenlo.infrastructure.tracing.langsmith_tracer: an observer of a graph run's lifecycle events,
// attached to a caller's event bus, with a LangSmith client made for it.
//
// The handlers accept their events and finish at once: no trace is sent yet, so attaching the
// tracer leaves a run's outcome and timing as they were. The client library is imported when a
// tracer is constructed, never by the module, so the tracing package imports without it.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;  // the event classes are read from the module at each attach

const rt::Library langsmith{"langsmith", "langsmith", "LangSmithTracer"};

py::object tracer_init(py::object self, py::object project_name, py::object api_key) {
    py::object client_class = langsmith.load("Client");  // ImportError "Install 'langsmith' to use ..."
    // An empty key is no key: the library's own configuration then chooses one.
    py::object key = rt::truthy(api_key) ? api_key : py::none();
    self.attr("_client"_n) = rt::call(client_class, rt::kw("api_key", key));
    self.attr("_project"_n) = project_name;
    return py::none();
}

// bus.subscribe(<event class>, self.<handler>) for the three lifecycle events, in this order. An
// error of subscribe reaches the caller; the subscriptions made before it stay.
py::object attach(py::object self, py::object bus) {
    py::object subscribe = bus.attr("subscribe"_n);
    subscribe(globals["NodeStarted"_n], self.attr("_on_node_started"_n));
    subscribe(globals["NodeCompleted"_n], self.attr("_on_node_completed"_n));
    subscribe(globals["GraphCompleted"_n], self.attr("_on_graph_completed"_n));
    return py::none();
}

// One body for the three handlers: it reads nothing of the event and never raises, so it can
// never interrupt the run that emits.
rt::Task<py::object> on_event(py::object /*self*/, py::object /*event*/) { co_return py::none(); }

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.tracing.langsmith_tracer", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("quenlo.shared.events", {"GraphCompleted", "NodeCompleted", "NodeStarted", "PipelineEventBus"});

    m.klass("LangSmithTracer")
        .doc("Observes a graph run's lifecycle events on a PipelineEventBus, for LangSmith tracing.\n"
             "SRP: translate quenlo pipeline events into LangSmith traces. Does NOT run or change the graph.\n"
             "Pattern: Observer.")
        .def("__init__", "(self, project_name: str = \"quenlo\", api_key: str = \"\") -> None", rt::bind(tracer_init))
        .def("attach", "(self, bus: PipelineEventBus) -> None", rt::bind(attach))
        .def("_on_node_started", "(self, event: NodeStarted) -> None", rt::bind(on_event))
        .def("_on_node_completed", "(self, event: NodeCompleted) -> None", rt::bind(on_event))
        .def("_on_graph_completed", "(self, event: GraphCompleted) -> None", rt::bind(on_event))
        .build();
});

}  // namespace quenlo::infrastructure

// quenlo.application.agents.rag_agent_builder: assembles a RAGAgent step by step. The builder holds
// what it is given by reference; `build` checks that the name, the prompt name and the compiled
// graph are there and makes a new configuration and agent each time.
#include "runtime/runtime.hpp"

namespace quenlo::application::agents {
namespace py = nanobind;

namespace {

py::handle g_ns;

py::object global(const char* key) { return rt::module_global(g_ns, key); }

py::object make(const char* class_name) { return rt::steal_or_throw(PyObject_CallNoArgs(global(class_name).ptr())); }

py::object builder_init(py::object self) {
    self.attr("_name") = py::none();
    self.attr("_prompt") = py::none();
    self.attr("_pipeline") = py::none();
    self.attr("_retrieval") = make("RetrievalConfig");
    self.attr("_output") = make("OutputConfig");
    self.attr("_memory") = py::none();
    self.attr("_stream") = py::bool_(false);
    self.attr("_checkpointer") = py::none();
    self.attr("_event_bus") = py::none();
    return py::none();
}

// Every setter stores its one argument as it is and hands the builder back.
template <const char* Attr>
py::object setter(py::object self, py::object value) {
    self.attr(Attr) = value;
    return self;
}

constexpr char k_name[] = "_name", k_prompt[] = "_prompt", k_pipeline[] = "_pipeline", k_retrieval[] = "_retrieval",
               k_output[] = "_output", k_memory[] = "_memory", k_stream[] = "_stream",
               k_checkpointer[] = "_checkpointer", k_event_bus[] = "_event_bus";

[[noreturn]] void missing(const char* what) {
    rt::raise_object(rt::call(global("ConfigError"), py::str(what)));
}

// The checkpointer and the event bus are held and not passed on: a run uses those its graph was
// compiled with.
py::object build(py::object self) {
    if (self.attr("_name").is_none()) missing("RAGAgentBuilder requires a name.");
    if (self.attr("_prompt").is_none()) missing("RAGAgentBuilder requires a prompt name.");
    if (self.attr("_pipeline").is_none()) missing("RAGAgentBuilder requires a compiled pipeline/graph.");
    py::object config = rt::call(global("AgentConfig"), rt::kw("name", self.attr("_name")),
                                 rt::kw("prompt_name", self.attr("_prompt")),
                                 rt::kw("retrieval", self.attr("_retrieval")), rt::kw("output", self.attr("_output")),
                                 rt::kw("memory", self.attr("_memory")), rt::kw("stream", self.attr("_stream")));
    return rt::call(global("RAGAgent"), rt::kw("graph", self.attr("_pipeline")), rt::kw("config", config));
}

}  // namespace

QUENLO_MODULE("quenlo.application.agents.rag_agent_builder", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
    m.future_annotations();
    m.from("typing", {"Optional"});
    m.from("quenlo.application.agents.rag_agent", {"RAGAgent"});
    m.from("quenlo.application.graph.compiled", {"CompiledGraph"});
    m.from("quenlo.domain.entities.config", {"AgentConfig", "MemoryConfig", "OutputConfig", "RetrievalConfig"});
    m.from("quenlo.domain.interfaces.graph", {"BaseCheckpointer"});
    m.from("quenlo.shared.errors", {"ConfigError"});
    m.from("quenlo.shared.events", {"PipelineEventBus"});

    m.klass("RAGAgentBuilder")
        .doc("Fluent builder for RAGAgent.\n"
             "SRP: agent configuration assembly. Does NOT execute queries.\n"
             "Pattern: Builder.")
        .def("__init__", "(self) -> None", rt::bind(builder_init))
        .def("name", "(self, name: str) -> RAGAgentBuilder", rt::bind(setter<k_name>))
        .def("prompt", "(self, prompt_name: str) -> RAGAgentBuilder", rt::bind(setter<k_prompt>))
        .def("pipeline", "(self, compiled: CompiledGraph) -> RAGAgentBuilder", rt::bind(setter<k_pipeline>))
        .def("retrieval", "(self, config: RetrievalConfig) -> RAGAgentBuilder", rt::bind(setter<k_retrieval>))
        .def("output", "(self, config: OutputConfig) -> RAGAgentBuilder", rt::bind(setter<k_output>))
        .def("memory", "(self, config: MemoryConfig) -> RAGAgentBuilder", rt::bind(setter<k_memory>))
        .def("stream", "(self, enabled: bool = True) -> RAGAgentBuilder", rt::bind(setter<k_stream>))
        .def("checkpointer", "(self, cp: BaseCheckpointer) -> RAGAgentBuilder", rt::bind(setter<k_checkpointer>))
        .def("event_bus", "(self, bus: PipelineEventBus) -> RAGAgentBuilder", rt::bind(setter<k_event_bus>))
        .def("build", "(self) -> RAGAgent", rt::bind(build))
        .build();
});

}  // namespace quenlo::application::agents

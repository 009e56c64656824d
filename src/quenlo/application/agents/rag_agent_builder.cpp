// quenlo.application.agents.rag_agent_builder: assembles a RAGAgent step by step. The builder holds
// what it is given by reference; `build` checks that the name, the prompt name and the compiled
// graph are there and makes a new configuration and agent each time.
#include "quenlo/shared/result.hpp"

namespace quenlo::application::agents {
namespace py = nanobind;

namespace {

rt::Globals globals;

py::object builder_init(py::object self) {
    self.attr("_name"_n) = py::none();
    self.attr("_prompt"_n) = py::none();
    self.attr("_pipeline"_n) = py::none();
    self.attr("_retrieval"_n) = rt::steal_or_throw(PyObject_CallNoArgs(globals["RetrievalConfig"_n].ptr()));
    self.attr("_output"_n) = rt::steal_or_throw(PyObject_CallNoArgs(globals["OutputConfig"_n].ptr()));
    self.attr("_memory"_n) = py::none();
    self.attr("_stream"_n) = py::bool_(false);
    self.attr("_checkpointer"_n) = py::none();
    self.attr("_event_bus"_n) = py::none();
    return py::none();
}

// Every setter stores its one argument as it is, in the attribute its binding carries, and hands
// the builder back.
py::object setter(rt::Data attribute, py::object self, py::object value) {
    if (PyObject_SetAttr(self.ptr(), attribute.ptr(), value.ptr()) < 0) throw py::python_error();
    return self;
}

// The checkpointer and the event bus are held and not passed on: a run uses those its graph was
// compiled with.
py::object build(py::object self) {
    if (self.attr("_name"_n).is_none()) shared::ConfigError.raise("RAGAgentBuilder requires a name.");
    if (self.attr("_prompt"_n).is_none()) shared::ConfigError.raise("RAGAgentBuilder requires a prompt name.");
    if (self.attr("_pipeline"_n).is_none())
        shared::ConfigError.raise("RAGAgentBuilder requires a compiled pipeline/graph.");
    py::object config = rt::call(globals["AgentConfig"_n], rt::kw("name", self.attr("_name"_n)),
                                 rt::kw("prompt_name", self.attr("_prompt"_n)),
                                 rt::kw("retrieval", self.attr("_retrieval"_n)), rt::kw("output", self.attr("_output"_n)),
                                 rt::kw("memory", self.attr("_memory"_n)), rt::kw("stream", self.attr("_stream"_n)));
    return rt::call(globals["RAGAgent"_n], rt::kw("graph", self.attr("_pipeline"_n)), rt::kw("config", config));
}

}  // namespace

QUENLO_MODULE("quenlo.application.agents.rag_agent_builder", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Optional"});
    m.from("quenlo.application.agents.rag_agent", {"RAGAgent"});
    m.from("quenlo.application.graph.compiled", {"CompiledGraph"});
    m.from("quenlo.domain.entities.config", {"AgentConfig", "MemoryConfig", "OutputConfig", "RetrievalConfig"});
    m.from("quenlo.domain.interfaces.graph", {"BaseCheckpointer"});
    m.from("quenlo.shared.errors", {"ConfigError"});
    m.from("quenlo.shared.events", {"PipelineEventBus"});

    struct Setter {
        const char* name;
        const char* signature;
        const char* attribute;
    };
    static const Setter setters[] = {
        {"name", "(self, name: str) -> RAGAgentBuilder", "_name"},
        {"prompt", "(self, prompt_name: str) -> RAGAgentBuilder", "_prompt"},
        {"pipeline", "(self, compiled: CompiledGraph) -> RAGAgentBuilder", "_pipeline"},
        {"retrieval", "(self, config: RetrievalConfig) -> RAGAgentBuilder", "_retrieval"},
        {"output", "(self, config: OutputConfig) -> RAGAgentBuilder", "_output"},
        {"memory", "(self, config: MemoryConfig) -> RAGAgentBuilder", "_memory"},
        {"stream", "(self, enabled: bool = True) -> RAGAgentBuilder", "_stream"},
        {"checkpointer", "(self, cp: BaseCheckpointer) -> RAGAgentBuilder", "_checkpointer"},
        {"event_bus", "(self, bus: PipelineEventBus) -> RAGAgentBuilder", "_event_bus"},
    };
    auto builder = m.klass("RAGAgentBuilder");
    builder
        .doc("Fluent builder for RAGAgent.\n"
             "SRP: agent configuration assembly. Does NOT execute queries.\n"
             "Pattern: Builder.")
        .def("__init__", "(self) -> None", rt::bind(builder_init));
    for (const Setter& s : setters) builder.def(s.name, s.signature, rt::bind(setter, rt::intern(s.attribute)));
    builder.def("build", "(self) -> RAGAgent", rt::bind(build)).build();
});

}  // namespace quenlo::application::agents

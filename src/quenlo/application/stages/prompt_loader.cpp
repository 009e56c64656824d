// quenlo.application.stages.prompt_loader: the node that makes a missing prompt visible in the
// run's warnings before generation falls back to its default prompt without a word.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

rt::Globals globals;

py::object prompt_loader_init(py::object self, py::object registry) {
    self.attr("_registry"_n) = registry;
    return py::none();
}

// No suspension point: the registry lookup is synchronous and the template found is dropped.
rt::Task<py::object> prompt_loader_run(py::object self, py::object state) {
    py::object name = get_attr(get_attr(state, "agent_config"_n), "prompt_name"_n);
    py::object found =
        rt::steal_or_throw(PyObject_CallMethodOneArg(get_attr(self, "_registry"_n).ptr(), "get"_n.ptr(), name.ptr()));
    if (shared::is_err(found))
        add_warning(globals, state, failure_text("Prompt not found: ", found.attr("error"_n)), "PromptLoaderStage");
    co_return state;
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.prompt_loader", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("quenlo.application.graph.state", {"RAGState"});
    m.from("quenlo.domain.interfaces.graph", {"BaseNode"});
    m.from("quenlo.domain.interfaces.prompt_registry", {"BasePromptRegistry"});
    m.from("quenlo.shared.events", {"PipelineWarning"});
    m.from("quenlo.shared.result", {"Err", "Ok"});

    m.klass("PromptLoaderStage")
        .base(rt::subscript(m.get("BaseNode"), m.get("RAGState")))
        .doc("Graph node: validates that the agent's prompt exists in the registry.\n"
             "SRP: prompt pre-flight only. Does NOT generate text.")
        .def("__init__", "(self, registry: BasePromptRegistry) -> None", rt::bind(prompt_loader_init))
        .def("run", "(self, state: RAGState) -> RAGState", rt::bind(prompt_loader_run))
        .build();
});

}  // namespace quenlo::application

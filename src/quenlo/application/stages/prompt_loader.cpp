// quenlo.application.stages.prompt_loader: the node that makes a missing prompt visible in the
// run's warnings before generation falls back to its default prompt without a word.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

py::handle g_ns;

py::object prompt_loader_init(py::object self, py::object registry) {
    self.attr("_registry") = registry;
    return py::none();
}

// No suspension point: the registry lookup is synchronous and the template found is dropped.
rt::Task<py::object> prompt_loader_run(py::object self, py::object state) {
    static py::handle k_registry = rt::keep(rt::intern("_registry")), k_get = rt::keep(rt::intern("get")),
                      k_agent_config = rt::keep(rt::intern("agent_config")),
                      k_prompt_name = rt::keep(rt::intern("prompt_name"));
    py::object name = get_attr(get_attr(state, k_agent_config), k_prompt_name);
    py::object found = rt::steal_or_throw(PyObject_CallMethodOneArg(get_attr(self, k_registry).ptr(), k_get.ptr(), name.ptr()));
    if (variant_of(found) == Variant::Err)
        add_warning(g_ns, state, failure_text("Prompt not found: ", err_error(found)), "PromptLoaderStage");
    co_return state;
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.prompt_loader", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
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

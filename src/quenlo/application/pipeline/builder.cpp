// quenlo.application.pipeline.builder: an ordered chain of stages, compiled into a graph that runs
// them one after another from START to END. All checking is the graph builder's, at build().
#include "quenlo/shared/result.hpp"

#include <vector>

namespace quenlo::application {
namespace py = nanobind;

namespace {

rt::Globals globals;

py::object builder_init(py::object self) {
    self.attr("_stages"_n) = py::list();
    return py::none();
}

py::object add_stage(py::object self, py::object stage, py::object label) {
    // No name (None or empty): the stage's class name. Labels are not checked here; a reserved
    // one is refused by the graph builder at build().
    py::object chosen = rt::truthy(label) ? label : stage.attr("__class__"_n).attr("__name__"_n);
    self.attr("_stages"_n).attr("append"_n)(py::make_tuple(chosen, stage));
    return self;
}

py::object retrieval_preset(py::object self, py::object retriever, py::object reranker, py::object config) {
    (void)config;  // accepted for callers that pass one; the stages read their own settings
    self.attr("add_stage"_n)(retriever, "RetrieverStage");
    if (!reranker.is_none()) self.attr("add_stage"_n)(reranker, "RerankerStage");
    return self;
}

py::object build(py::object self, py::object checkpointer, py::object max_steps, py::object event_bus) {
    py::object graph = rt::call(globals["GraphBuilder"_n]);
    // A snapshot of the pairs: the graph is independent of stages added later.
    py::object stages = rt::steal_or_throw(PySequence_List(self.attr("_stages"_n).ptr()));
    std::vector<py::object> labels;
    for (py::handle pair : stages) {
        py::object label = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
        py::object stage = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
        graph.attr("add_node"_n)(label, stage);
        labels.push_back(label);
    }
    if (!labels.empty()) {
        py::object add_edge = graph.attr("add_edge"_n);
        add_edge(globals["START"_n], labels.front());
        for (std::size_t i = 1; i < labels.size(); ++i) add_edge(labels[i - 1], labels[i]);
        add_edge(labels.back(), globals["END"_n]);
    }
    py::object compiled = rt::call(graph.attr("compile"_n), rt::kw("checkpointer", checkpointer),
                                   rt::kw("max_steps", max_steps), rt::kw("event_bus", event_bus));
    // With no stages the graph builder still checks the step limit, but it accepts a graph without
    // nodes; a pipeline without stages has no entry, and would answer every question with nothing.
    if (labels.empty())
        shared::GraphConfigError.raise("Graph has no entry point. Call set_entry_point() or add_edge(START, ...).");
    return compiled;
}

}  // namespace

QUENLO_MODULE("quenlo.application.pipeline.builder", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Optional"});
    m.from("quenlo.application.graph.builder", {"GraphBuilder"});
    m.from("quenlo.application.graph.compiled", {"CompiledGraph"});
    m.from("quenlo.application.graph.node", {"END", "START"});
    m.from("quenlo.domain.interfaces.graph", {"BaseCheckpointer", "BaseNode"});
    m.from("quenlo.shared.errors", {"GraphConfigError"});
    m.from("quenlo.shared.events", {"PipelineEventBus"});

    m.klass("PipelineBuilder")
        .doc("Builds a linear (sequential) pipeline by delegating to GraphBuilder.\n"
             "SRP: sequential graph assembly sugar. Does NOT add behaviour not in GraphBuilder.\n"
             "Pattern: Builder (thin wrapper). Back-compat: existing code calling PipelineBuilder\n"
             "compiles to a sequential graph internally.")
        .def("__init__", "(self) -> None", rt::bind(builder_init))
        .def("add_stage", "(self, stage: BaseNode, name: Optional[str] = None) -> PipelineBuilder",
             rt::bind(add_stage))
        .def("retrieval_preset",
             "(self, retriever: BaseNode, reranker: Optional[BaseNode] = None, config=None) -> PipelineBuilder",
             rt::bind(retrieval_preset))
        .def("build",
             "(self, checkpointer: Optional[BaseCheckpointer] = None, max_steps: int = 200, "
             "event_bus: Optional[PipelineEventBus] = None) -> CompiledGraph",
             rt::bind(build), "Compile the stage sequence into a CompiledGraph.")
        .build();
});

}  // namespace quenlo::application

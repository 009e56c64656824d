// quenlo.application.graph.builder: how a state graph is declared and checked before it runs.
#include "runtime/runtime.hpp"

namespace quenlo::application::graph {
namespace py = nanobind;

namespace {

// START, END, Edge, ConditionalEdge and GraphConfigError are read from the module at each use,
// as the Python methods would read them.
rt::Globals globals;

// Builds a GraphConfigError from the message and raises it, so it never returns and callers need
// no code after a call to it.
[[noreturn]] void config_error(py::handle message) { rt::raise_object(globals["GraphConfigError"_n](message)); }

// The text form of a value, as an f-string shows it.
py::object shown(py::handle value) { return rt::steal_or_throw(PyObject_Format(value.ptr(), nullptr)); }

// Membership by the container's own `in` rules; a result of -1 means Python raised, and that error
// is passed on.
bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::python_error();
    return r != 0;
}

// The three containers start empty: nodes by name, plain edges, and conditional edges. `compile`
// later hands copies of them to the compiled graph.
py::object init(py::object self) {
    self.attr("_nodes") = py::dict();
    self.attr("_edges") = py::list();
    self.attr("_conditional_edges") = py::list();
    return py::none();
}

// Only START and END are refused. A name already present is replaced without a word, because the
// node is stored by plain dict assignment.
py::object add_node(py::object self, py::object name, py::object node) {
    if (rt::equal(name, globals["START"_n]) || rt::equal(name, globals["END"_n])) {
        config_error(rt::steal_or_throw(
            PyUnicode_FromFormat("'%U' is reserved and cannot be used as a node name.", shown(name).ptr())));
    }
    py::object nodes = self.attr("_nodes");
    if (PyObject_SetItem(nodes.ptr(), name.ptr(), node.ptr()) < 0) throw py::python_error();
    return self;
}

// Nothing is checked here and duplicate edges are kept. Unknown names surface only when `compile`
// runs `_validate`.
py::object add_edge(py::object self, py::object src, py::object dst) {
    py::object edge = rt::call(globals["Edge"_n], rt::kw("src", src), rt::kw("dst", dst));
    self.attr("_edges").attr("append")(edge);
    return self;
}

// The mapping object is stored as given, not copied. Validation and reachability read only its
// values, which are the target node names.
py::object add_conditional_edges(py::object self, py::object src, py::object router, py::object mapping) {
    py::object edge =
        rt::call(globals["ConditionalEdge"_n], rt::kw("src", src), rt::kw("router", router), rt::kw("mapping", mapping));
    self.attr("_conditional_edges").attr("append")(edge);
    return self;
}

// Goes through `self.add_edge` rather than the local function, so a subclass's `add_edge` is the
// one used.
py::object set_entry_point(py::object self, py::object name) { return self.attr("add_edge")(globals["START"_n], name); }

py::object set_finish_point(py::object self, py::object name) { return self.attr("add_edge")(name, globals["END"_n]); }

// The presets are chains of the public mutators, each call made on what the previous one returned.
py::object linear_rag_preset(py::object self, py::object retriever, py::object reranker, py::object llm) {
    // START and END are fetched once from the module and reused for every edge of the chain.
    py::object start = globals["START"_n], end = globals["END"_n];
    py::object b = self.attr("add_node")("retrieve", retriever);
    b = b.attr("add_node")("rerank", reranker);
    b = b.attr("add_node")("generate", llm);
    b = b.attr("add_edge")(start, "retrieve");
    b = b.attr("add_edge")("retrieve", "rerank");
    b = b.attr("add_edge")("rerank", "generate");
    return b.attr("add_edge")("generate", end);
}

py::object corrective_rag_preset(py::object self, py::object retriever, py::object grader, py::object rewriter,
                                 py::object generator, py::object router) {
    py::object start = globals["START"_n], end = globals["END"_n];
    py::object b = self.attr("add_node")("retrieve", retriever);
    b = b.attr("add_node")("grade", grader);
    b = b.attr("add_node")("rewrite", rewriter);
    b = b.attr("add_node")("generate", generator);
    b = b.attr("add_edge")(start, "retrieve");
    b = b.attr("add_edge")("retrieve", "grade");
    // Keys are the router's answers and values are node names; here each answer names its own
    // node.
    py::dict mapping;
    mapping["rewrite"] = "rewrite";
    mapping["generate"] = "generate";
    b = b.attr("add_conditional_edges")("grade", router, mapping);
    // The edge back to retrieve makes a cycle. Validation accepts it, because the reachability
    // walk skips nodes it has already visited.
    b = b.attr("add_edge")("rewrite", "retrieve");
    return b.attr("add_edge")("generate", end);
}

py::object class_name(py::handle o) { return o.attr("__class__").attr("__name__"); }

py::object agentic_rag_preset(py::object self, py::object tools, py::object agent, py::object tool_router) {
    // `tools` is walked twice, once for the mapping and once for the nodes.
    py::dict mapping;
    // Each tool's node name is its class name. Two tools of one class share a single mapping key,
    // and the later `add_node` replaces the earlier node.
    for (py::handle tool : tools) {
        py::object name = class_name(tool);
        mapping[name] = name;
    }
    // A router answer of "end" finishes the run, because its target is END.
    mapping["end"] = globals["END"_n];
    py::object b = self.attr("add_node")("agent", agent);
    for (py::handle tool : tools) {
        py::object name = class_name(tool);
        b = b.attr("add_node")(name, tool);
        b = b.attr("add_edge")(name, "agent");
    }
    b = b.attr("add_edge")(globals["START"_n], "agent");
    return b.attr("add_conditional_edges")("agent", tool_router, mapping);
}

// CompiledGraph is imported lazily here, at every compile, rather than when the builder module
// loads.
py::object compile(py::object self, py::object checkpointer, py::object max_steps, py::object event_bus) {
    // Obtained from its module at every compile: the builder does not load it when imported.
    py::object compiled_graph = rt::import_attr("quenlo.application.graph.compiled", "CompiledGraph");
    // Validation comes first, so a faulty graph raises GraphConfigError before any CompiledGraph
    // is made.
    self.attr("_validate")(max_steps);
    // The node dict and edge lists are shallow copies. Later builder calls do not change a
    // compiled graph, but the Edge objects themselves are shared.
    py::object nodes = rt::steal_or_throw(PyDict_New());
    if (PyDict_Update(nodes.ptr(), self.attr("_nodes").ptr()) < 0) throw py::python_error();
    py::object edges = rt::steal_or_throw(PySequence_List(self.attr("_edges").ptr()));
    py::object conditional = rt::steal_or_throw(PySequence_List(self.attr("_conditional_edges").ptr()));
    return rt::call(compiled_graph, rt::kw("nodes", nodes), rt::kw("edges", edges),
                    rt::kw("conditional_edges", conditional), rt::kw("checkpointer", checkpointer),
                    rt::kw("max_steps", max_steps), rt::kw("event_bus", event_bus));
}

// The checks run in a fixed order and the first fault is the one reported.
py::object validate(py::object self, py::object max_steps) {
    // Uses Python's own `<`. A max_steps of 0 raises the config error, while a value that cannot
    // be compared with 1 raises from the comparison itself.
    py::object one = py::int_(1);
    int too_small = PyObject_RichCompareBool(max_steps.ptr(), one.ptr(), Py_LT);
    if (too_small < 0) throw py::python_error();
    if (too_small) config_error(py::str("max_steps must be >= 1."));

    py::object start = globals["START"_n], end = globals["END"_n];
    // A set built from the node dict holds its keys, the declared node names.
    py::object node_names = rt::steal_or_throw(PySet_New(self.attr("_nodes").ptr()));
    // END is always a known target. START counts only where `start_allowed` is true, which is for
    // edge endpoints and conditional sources.
    auto known = [&](py::handle n, bool start_allowed) {
        return contains(node_names, n) || (start_allowed && rt::equal(n, start)) || rt::equal(n, end);
    };

    py::object edges = self.attr("_edges");
    for (py::handle e : edges) {
        // An edge's src is checked before its dst, so a bad src is the one reported.
        for (py::object n : {py::object(e.attr("src")), py::object(e.attr("dst"))}) {
            if (!known(n, true))
                config_error(rt::steal_or_throw(
                    PyUnicode_FromFormat("Edge references unknown node '%U'.", shown(n).ptr())));
        }
    }
    py::object conditional_edges = self.attr("_conditional_edges");
    for (py::handle ce : conditional_edges) {
        py::object src = ce.attr("src");
        if (!known(src, true))
            config_error(rt::steal_or_throw(
                PyUnicode_FromFormat("Conditional edge src '%U' is not a declared node.", shown(src).ptr())));
        // START is no destination a route may choose.
        for (py::handle dst : ce.attr("mapping").attr("values")()) {
            // Each mapping value must be a declared node or END.
            if (!known(dst, false))
                config_error(rt::steal_or_throw(
                    PyUnicode_FromFormat("Conditional edge mapping points to unknown node '%U'.", shown(dst).ptr())));
        }
    }

    // Any plain or conditional edge leaving START counts as the entry point.
    bool has_entry = false;
    for (py::handle e : edges)
        if ((has_entry = rt::equal(e.attr("src"), start))) break;
    if (!has_entry)
        for (py::handle ce : conditional_edges)
            if ((has_entry = rt::equal(ce.attr("src"), start))) break;
    // A graph with no nodes passes without an entry point and goes on to the reachability check.
    if (!has_entry && PySet_GET_SIZE(node_names.ptr()) > 0)
        config_error(py::str("Graph has no entry point. Call set_entry_point() or add_edge(START, ...)."));

    // Read through the method attribute, so an overriding `_reachable_nodes` is the one used.
    py::object reachable = self.attr("_reachable_nodes")();
    // Takes the set difference, declared minus reachable. For example, nodes {a, b, c} with only a
    // reachable give the message "Unreachable nodes detected: ['b', 'c']", sorted so the order
    // does not vary.
    py::object unreachable = rt::steal_or_throw(PyNumber_Subtract(node_names.ptr(), reachable.ptr()));
    if (PyObject_Size(unreachable.ptr()) > 0) {
        py::object ordered = rt::steal_or_throw(PySequence_List(unreachable.ptr()));
        if (PyList_Sort(ordered.ptr()) < 0) throw py::python_error();
        config_error(rt::steal_or_throw(PyUnicode_FromFormat("Unreachable nodes detected: %U", shown(ordered).ptr())));
    }
    return py::none();
}

// Every target a conditional edge could choose counts, whatever its router would pick.
py::object reachable_nodes(py::object self) {
    // Builds the successor table. Every node, START and END start with an empty set; a source seen
    // only on an edge gets its set when first met.
    py::object start = globals["START"_n], end = globals["END"_n];
    py::dict successors;
    auto targets_of = [&](py::handle name) -> py::object {
        PyObject* s = PyDict_GetItemWithError(successors.ptr(), name.ptr());
        if (s) return py::borrow(s);
        if (PyErr_Occurred()) throw py::python_error();
        py::object fresh = rt::steal_or_throw(PySet_New(nullptr));
        successors[name] = fresh;
        return fresh;
    };
    for (py::handle n : self.attr("_nodes")) targets_of(n);
    targets_of(start);
    targets_of(end);
    // Plain edges add their one target to the source's set.
    for (py::handle e : self.attr("_edges"))
        if (PySet_Add(targets_of(e.attr("src")).ptr(), e.attr("dst").ptr()) < 0) throw py::python_error();
    // A conditional edge adds every value of its mapping, so each branch counts as reachable.
    for (py::handle ce : self.attr("_conditional_edges")) {
        py::object targets = targets_of(ce.attr("src"));
        for (py::handle dst : ce.attr("mapping").attr("values")())
            if (PySet_Add(targets.ptr(), dst.ptr()) < 0) throw py::python_error();
    }

    // Depth-first walk from START, with a list used as a stack. A node is marked visited when
    // popped, so cycles and repeated pushes are skipped.
    py::object visited = rt::steal_or_throw(PySet_New(nullptr));
    py::list pending;
    pending.append(start);
    while (PyList_GET_SIZE(pending.ptr()) > 0) {
        py::object n = pending.attr("pop")();
        if (contains(visited, n)) continue;
        if (PySet_Add(visited.ptr(), n.ptr()) < 0) throw py::python_error();
        // A target with no row in the table is still marked visited but leads nowhere further.
        PyObject* targets = PyDict_GetItemWithError(successors.ptr(), n.ptr());
        if (!targets && PyErr_Occurred()) throw py::python_error();
        if (targets)
            for (py::handle t : py::handle(targets)) pending.append(t);
    }
    // START and END are removed so that only real node names remain; discard does not fail when
    // one is absent. For the linear preset the result is {retrieve, rerank, generate}.
    if (PySet_Discard(visited.ptr(), start.ptr()) < 0 || PySet_Discard(visited.ptr(), end.ptr()) < 0)
        throw py::python_error();
    return visited;
}

}  // namespace

// Imported names go into the module globals, which the functions above read by name at each call.
QUENLO_MODULE("quenlo.application.graph.builder", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Generic", "Optional", "TypeVar"});
    m.from("quenlo.application.graph.edges", {"ConditionalEdge", "Edge", "Router"});
    m.from("quenlo.application.graph.node", {"END", "START"});
    m.from("quenlo.domain.interfaces.graph", {"BaseCheckpointer", "BaseNode"});
    m.from("quenlo.shared.errors", {"GraphConfigError"});
    m.from("quenlo.shared.events", {"PipelineEventBus"});
    // S is the type variable that makes GraphBuilder generic; the signature strings below refer to
    // it as GraphBuilder[S].
    py::object S = m.type_var("S");

    // `_validate` and `_reachable_nodes` are registered as methods because `compile` and
    // `validate` reach them through attributes on self.
    m.klass("GraphBuilder")
        .base(rt::subscript(m.get("Generic"), S))
        .doc("Assembles a state graph from nodes and edges.\n"
             "SRP: graph construction + compile-time validation. Does NOT execute.\n"
             "Pattern: Builder. Call .compile() to get a runnable CompiledGraph.")
        .def("__init__", "(self) -> None", rt::bind(init))
        .def("add_node", "(self, name: str, node: BaseNode[S]) -> GraphBuilder[S]", rt::bind(add_node))
        .def("add_edge", "(self, src: str, dst: str) -> GraphBuilder[S]", rt::bind(add_edge))
        .def("add_conditional_edges", "(self, src: str, router: Router, mapping: dict[str, str]) -> GraphBuilder[S]",
             rt::bind(add_conditional_edges))
        .def("set_entry_point", "(self, name: str) -> GraphBuilder[S]", rt::bind(set_entry_point))
        .def("set_finish_point", "(self, name: str) -> GraphBuilder[S]", rt::bind(set_finish_point))
        .def("linear_rag_preset",
             "(self, retriever: BaseNode[S], reranker: BaseNode[S], llm: BaseNode[S]) -> GraphBuilder[S]",
             rt::bind(linear_rag_preset), "Shortcut: retrieve → rerank → generate.")
        .def("corrective_rag_preset",
             "(self, retriever: BaseNode[S], grader: BaseNode[S], rewriter: BaseNode[S], generator: BaseNode[S], "
             "router: Router) -> GraphBuilder[S]",
             rt::bind(corrective_rag_preset), "Corrective-RAG: retrieve → grade → (rewrite loop | generate).")
        .def("agentic_rag_preset",
             "(self, tools: list[BaseNode[S]], agent: BaseNode[S], tool_router: Router) -> GraphBuilder[S]",
             rt::bind(agentic_rag_preset), "Agent-loop: agent → (tool_call loop | end).")
        .def("compile",
             "(self, checkpointer: Optional[BaseCheckpointer] = None, max_steps: int = 50, "
             "event_bus: Optional[PipelineEventBus] = None) -> CompiledGraph[S]",
             rt::bind(compile))
        .def("_validate", "(self, max_steps: int) -> None", rt::bind(validate))
        .def("_reachable_nodes", "(self) -> set[str]", rt::bind(reachable_nodes))
        .build();
});

}  // namespace quenlo::application::graph

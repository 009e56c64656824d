import inspect

import pytest

from graph_helpers import KeyRouter, Visit
from quenlo.application.graph import END, START, CompiledGraph, GraphBuilder, node
from quenlo.application.graph.edges import ConditionalEdge, Edge
from quenlo.shared.errors import GraphConfigError


class Retrieve(Visit):
    pass


class Search(Visit):
    pass


def nodes(b, *names):
    for n in names:
        b.add_node(n, Visit(n))
    return b


def faulty_agentic_end_tool():
    end_tool = type("end", (Visit,), {})("end")
    return GraphBuilder().agentic_rag_preset([Retrieve("r"), end_tool], Visit("agent"), KeyRouter("end"))


def faulty_agentic_one_shot():
    return GraphBuilder().agentic_rag_preset(iter([Retrieve("r"), Search("s")]), Visit("agent"), KeyRouter("end"))


@pytest.mark.parametrize(
    "build,max_steps,message",
    [
        (lambda: nodes(GraphBuilder(), "a").add_edge("x", "y"), 0, "max_steps must be >= 1."),
        (lambda: nodes(GraphBuilder(), "a").add_edge(START, "a").add_edge("x", "y"), 5,
         "Edge references unknown node 'x'."),
        (lambda: nodes(GraphBuilder(), "a").add_edge(START, "a").add_edge("a", "y"), 5,
         "Edge references unknown node 'y'."),
        # plain edges are all checked before any conditional edge
        (lambda: nodes(GraphBuilder(), "a").add_conditional_edges("q", KeyRouter("k"), {"k": "a"})
         .add_edge("a", "z"), 5, "Edge references unknown node 'z'."),
        (lambda: nodes(GraphBuilder(), "a").add_edge(START, "a")
         .add_conditional_edges("q", KeyRouter("k"), {"k": "a"}), 5,
         "Conditional edge src 'q' is not a declared node."),
        (lambda: nodes(GraphBuilder(), "a").add_edge(START, "a")
         .add_conditional_edges("a", KeyRouter("k"), {"k": "a", "back": START}), 5,
         "Conditional edge mapping points to unknown node '__start__'."),
        (lambda: nodes(GraphBuilder(), "a", "b").add_edge("a", "b").add_edge("b", "a"), 5,
         "Graph has no entry point. Call set_entry_point() or add_edge(START, ...)."),
        (lambda: nodes(GraphBuilder(), "zeta", "a", "mid", "alpha").add_edge(START, "a")
         .add_edge("zeta", "alpha"), 5, "Unreachable nodes detected: ['alpha', 'mid', 'zeta']"),
        (faulty_agentic_end_tool, 5, "Unreachable nodes detected: ['end']"),
        (faulty_agentic_one_shot, 5, "Conditional edge mapping points to unknown node 'Retrieve'."),
    ],
)
def test_validation_reports_the_first_fault(build, max_steps, message):
    b = build()
    before = (dict(b._nodes), list(b._edges), list(b._conditional_edges))
    with pytest.raises(GraphConfigError) as info:
        b.compile(max_steps=max_steps)
    assert info.value.args == (message,)
    assert (b._nodes, b._edges, b._conditional_edges) == before


@pytest.mark.parametrize(
    "build,max_steps",
    [
        (lambda: GraphBuilder(), 1),
        (lambda: GraphBuilder().add_edge(START, END), 50),
        (lambda: nodes(GraphBuilder(), "a", "b").add_edge(START, "a").add_edge("a", "b").add_edge("b", "a"), 1),
        (lambda: nodes(GraphBuilder(), "a").add_conditional_edges(START, KeyRouter("k"), {"k": "a"}), 50),
        # edges into START and out of END, and a route out of END, are the run's business
        (lambda: nodes(GraphBuilder(), "a", "b").add_edge(START, "a").add_edge("a", START)
         .add_edge("a", END).add_edge(END, "b").add_conditional_edges(END, KeyRouter("k"), {"k": "a"}), 50),
        (lambda: nodes(GraphBuilder(), "a").set_entry_point("a").set_entry_point("a").add_edge("a", "a")
         .add_edge("a", "a"), 50),
    ],
)
def test_graphs_that_compile(build, max_steps):
    assert isinstance(build().compile(max_steps=max_steps), CompiledGraph)


def test_non_integer_limits_fail_as_the_host_compares():
    with pytest.raises(TypeError):
        GraphBuilder().compile(max_steps="10")
    assert isinstance(GraphBuilder().compile(max_steps=2.5), CompiledGraph)


def test_mutators_chain_and_record_in_order():
    b = GraphBuilder()
    first, second, router = Visit("1"), Visit("2"), KeyRouter("k")
    mapping = {"k": "a"}
    assert b.add_node("a", first) is b and b.add_edge(START, "a") is b
    assert b.add_conditional_edges("a", router, mapping) is b
    assert b.set_entry_point("a") is b and b.set_finish_point("a") is b
    assert b.add_node("a", second) is b
    assert b._nodes == {"a": second}
    assert b._edges == [Edge(src=START, dst="a"), Edge(src=START, dst="a"), Edge(src="a", dst=END)]
    (ce,) = b._conditional_edges
    assert ce.router is router and ce.mapping is mapping


@pytest.mark.parametrize("name", [START, END, "__start__"])
def test_reserved_node_names(name):
    b = GraphBuilder()
    with pytest.raises(GraphConfigError) as info:
        b.add_node(name, Visit("x"))
    assert str(info.value) == f"'{name}' is reserved and cannot be used as a node name."
    assert b._nodes == {}


async def test_compile_hands_over_copies_but_shares_records():
    b = nodes(GraphBuilder(), "a", "b", "c").set_entry_point("a")
    mapping = {"go": "b", "other": "c"}
    b.add_conditional_edges("a", lambda s: "go", mapping)
    graph = b.compile(max_steps=7)
    assert graph._nodes == b._nodes and graph._nodes is not b._nodes
    assert graph._conditional["a"] is b._conditional_edges[0] and graph._max_steps == 7
    assert graph._checkpointer is None and graph._event_bus is None
    b.add_node("late", Visit("late")).add_edge("b", "late")
    mapping["go"] = "c"  # the mapping dictionary is shared
    assert (await graph.ainvoke([])).value == ["a", "c"]
    # compiling again validates anew (b and what follows it are no longer reachable)
    with pytest.raises(GraphConfigError, match=r"\['b', 'late'\]"):
        b.compile()


def test_compile_takes_the_compiled_graph_class_at_call_time(monkeypatch):
    import quenlo.application.graph.compiled as compiled

    made = []

    class Spy:
        def __init__(self, **kw):
            made.append(kw)

    monkeypatch.setattr(compiled, "CompiledGraph", Spy)
    bus, cp = object(), object()
    b = nodes(GraphBuilder(), "a").set_entry_point("a")
    assert isinstance(b.compile(checkpointer=cp, max_steps=3, event_bus=bus), Spy)
    (kw,) = made
    assert sorted(kw) == ["checkpointer", "conditional_edges", "edges", "event_bus", "max_steps", "nodes"]
    assert kw["checkpointer"] is cp and kw["event_bus"] is bus and kw["max_steps"] == 3
    assert kw["edges"] == b._edges and kw["edges"] is not b._edges


def test_linear_and_corrective_presets():
    r, k, g = Visit("r"), Visit("k"), Visit("g")
    b = GraphBuilder().linear_rag_preset(r, k, g)
    assert b._nodes == {"retrieve": r, "rerank": k, "generate": g}
    assert [(e.src, e.dst) for e in b._edges] == [
        (START, "retrieve"), ("retrieve", "rerank"), ("rerank", "generate"), ("generate", END)]

    router = KeyRouter("generate")
    c1 = GraphBuilder().corrective_rag_preset(r, Visit("grade"), Visit("rewrite"), g, router)
    c2 = GraphBuilder().corrective_rag_preset(r, Visit("grade"), Visit("rewrite"), g, router)
    assert list(c1._nodes) == ["retrieve", "grade", "rewrite", "generate"]
    assert [(e.src, e.dst) for e in c1._edges] == [
        (START, "retrieve"), ("retrieve", "grade"), ("rewrite", "retrieve"), ("generate", END)]
    (ce,) = c1._conditional_edges
    assert (ce.src, ce.router, ce.mapping) == ("grade", router, {"rewrite": "rewrite", "generate": "generate"})
    assert ce.mapping is not c2._conditional_edges[0].mapping


async def test_corrective_preset_loops_until_the_router_lets_it_generate():
    router = KeyRouter(lambda s: "rewrite" if s.count("retrieve") < 3 else "generate")
    b = GraphBuilder().corrective_rag_preset(
        Visit("retrieve"), Visit("grade"), Visit("rewrite"), Visit("generate"), router)
    assert (await b.compile().ainvoke([])).value == (["retrieve", "grade", "rewrite"] * 2
                                                       + ["retrieve", "grade", "generate"])
    result = await b.compile(max_steps=4).ainvoke([])
    assert "max_steps=4" in str(result.error)


async def test_agentic_preset():
    retrieve, search, agent = Retrieve("retrieve"), Search("search"), Visit("agent")
    calls = iter(["Search", "Retrieve", "end"])
    b = GraphBuilder().agentic_rag_preset([retrieve, search], agent, lambda s: next(calls))
    assert b._nodes == {"agent": agent, "Retrieve": retrieve, "Search": search}
    assert [(e.src, e.dst) for e in b._edges] == [("Retrieve", "agent"), ("Search", "agent"), (START, "agent")]
    assert b._conditional_edges[0].mapping == {"Retrieve": "Retrieve", "Search": "Search", "end": END}
    assert (await b.compile().ainvoke([])).value == ["agent", "search", "agent", "retrieve", "agent"]

    # Two tools of one class collide: the later one stays, with two identical edges back to the agent.
    @node
    async def one(s):
        return s

    @node
    async def two(s):
        return s

    b2 = GraphBuilder().agentic_rag_preset([one, two], agent, KeyRouter("end"))
    assert b2._nodes["_FunctionNode"] is two
    assert [(e.src, e.dst) for e in b2._edges].count(("_FunctionNode", "agent")) == 2
    # A tool whose class is named "agent" replaces the agent node.
    impostor = type("agent", (Visit,), {})("impostor")
    assert GraphBuilder().agentic_rag_preset([impostor], agent, KeyRouter("end"))._nodes["agent"] is impostor


def test_reachability_counts_every_possible_route():
    b = nodes(GraphBuilder(), "a", "b", "c", "d").add_edge(START, "a")
    b.add_conditional_edges("a", KeyRouter("x"), {"x": "b", "y": END}).add_edge(END, "c").add_edge("d", "a")
    assert b._reachable_nodes() == {"a", "b", "c"}


def test_signatures():
    sig = inspect.signature(GraphBuilder.compile)
    assert [(p.name, p.default) for p in list(sig.parameters.values())[1:]] == [
        ("checkpointer", None), ("max_steps", 50), ("event_bus", None)]
    assert list(inspect.signature(GraphBuilder.add_conditional_edges).parameters) == [
        "self", "src", "router", "mapping"]
    assert GraphBuilder.linear_rag_preset.__doc__ == "Shortcut: retrieve → rerank → generate."
    assert GraphBuilder.__doc__.splitlines() == [
        "Assembles a state graph from nodes and edges.",
        "SRP: graph construction + compile-time validation. Does NOT execute.",
        "Pattern: Builder. Call .compile() to get a runnable CompiledGraph."]

import asyncio
import collections
import copy
import sys
import uuid

import pytest

from graph_helpers import KeyRouter, MemoryCheckpointer, Recorder, Visit, chain
from quenlo.application.graph import END, START, CompiledGraph, GraphBuilder
from quenlo.application.graph.node import _FunctionNode
from quenlo.shared.errors import GraphRecursionError
from quenlo.shared.events import (
    CheckpointSaveFailedWarning,
    ConditionalRouteSelected,
    GraphCompleted,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
)
from quenlo.shared.result import Err, Ok


def cycle(max_steps, **kw):
    b = GraphBuilder()
    for n in "abc":
        b.add_node(n, Visit(n))
    b.add_edge(START, "a").add_edge("a", "b").add_edge("b", "c").add_edge("c", "a")
    return b.compile(max_steps=max_steps, **kw)


async def drain(graph, state, **kw):
    return [s async for s in graph.astream(state, **kw)]


# ---- the loop and its events -------------------------------------------------------------------


async def test_chain_runs_in_order_with_paired_events():
    rec = Recorder()

    class Slow(Visit):
        async def run(self, state):
            await asyncio.sleep(0.01)
            return await super().run(state)

    b = GraphBuilder().add_node("a", Visit("a")).add_node("slow", Slow("slow"))
    b.set_entry_point("a").add_edge("a", "slow").set_finish_point("slow")
    state = []
    result = await b.compile(event_bus=rec.bus).ainvoke(state)

    assert result == Ok(["a", "slow"]) and result.value is state
    assert rec.kinds() == ["NodeStarted", "NodeCompleted"] * 2 + ["GraphCompleted"]
    run_ids = {e.run_id for e in rec.events}
    assert len(run_ids) == 1
    run_id = run_ids.pop()
    assert len(run_id) == 36 and str(uuid.UUID(run_id)) == run_id and uuid.UUID(run_id).version == 4
    started, completed = rec.of(NodeStarted), rec.of(NodeCompleted)
    assert [e.node_name for e in started] == [e.node_name for e in completed] == ["a", "slow"]
    assert all(type(e.duration_ms) is float for e in completed)
    assert completed[1].duration_ms >= 10.0 > completed[0].duration_ms
    (done,) = rec.of(GraphCompleted)
    assert done.steps == 2 and done.duration_ms >= completed[1].duration_ms
    # each run draws its own id
    await b.compile(event_bus=rec.bus).ainvoke([])
    assert rec.of(GraphCompleted)[1].run_id != run_id


async def test_route_event_follows_node_and_end_selection_is_announced():
    rec = Recorder()
    router = KeyRouter(lambda s: "again" if len(s) < 3 else "stop")
    b = GraphBuilder().add_node("a", Visit("a")).set_entry_point("a")
    b.add_conditional_edges("a", router, {"again": "a", "stop": END})
    result = await b.compile(event_bus=rec.bus).ainvoke([])
    assert result == Ok(["a", "a", "a"])
    assert rec.kinds() == ["NodeStarted", "NodeCompleted", "ConditionalRouteSelected"] * 3 + ["GraphCompleted"]
    assert [(e.src, e.selected) for e in rec.of(ConditionalRouteSelected)] == [
        ("a", "a"), ("a", "a"), ("a", "__end__")]


@pytest.mark.parametrize("entry", ["ainvoke", "astream"])
async def test_step_limit(entry):
    rec = Recorder()
    cp = MemoryCheckpointer()
    graph = cycle(4, event_bus=rec.bus, checkpointer=cp)
    if entry == "ainvoke":
        result = await graph.ainvoke([], thread_id="t")
        assert isinstance(result, Err) and type(result.error) is GraphRecursionError
        assert str(result.error) == "Graph exceeded max_steps=4. Increase max_steps or fix a runaway cycle."
    else:
        seen = []
        with pytest.raises(GraphRecursionError) as info:
            async for s in graph.astream([], thread_id="t"):
                seen.append(s)
        assert str(info.value) == "Graph exceeded max_steps=4."
        assert seen == [["a"], ["a", "b"], ["a", "b", "c"], ["a", "b", "c", "a"]]
    assert rec.kinds() == ["NodeStarted", "NodeCompleted"] * 4
    assert cp.puts == []


async def test_chain_of_exactly_the_limit_ends_normally():
    rec = Recorder()
    result = await chain("a", "b", "c", max_steps=3, event_bus=rec.bus).ainvoke([])
    assert result == Ok(["a", "b", "c"]) and rec.of(GraphCompleted)[0].steps == 3


@pytest.mark.parametrize(
    "shape",
    ["start-to-end", "no-start-edge", "start-router-selects-end"],
)
async def test_runs_without_any_node(shape):
    rec = Recorder()
    cp = MemoryCheckpointer()
    graph = CompiledGraph(
        nodes={"a": Visit("a")},
        edges=[type("E", (), {"src": START, "dst": END})()] if shape == "start-to-end" else [],
        conditional_edges=[] if shape != "start-router-selects-end" else
        GraphBuilder().add_conditional_edges(START, lambda s: "x", {"x": END})._conditional_edges,
        checkpointer=cp, max_steps=5, event_bus=rec.bus)
    state = ["given"]
    assert (await graph.ainvoke(state, thread_id="t")).value is state
    assert rec.kinds() == ["GraphCompleted"] and rec.events[0].steps == 0
    assert cp.puts == [("t", state)]
    assert await drain(graph, [], thread_id="u") == [] and cp.stored["u"] == []


async def test_entry_prefers_normal_edge_later_nodes_prefer_conditional():
    rec = Recorder()
    start_router, a_router = KeyRouter("b"), KeyRouter("c")
    b = GraphBuilder()
    for n in "abc":
        b.add_node(n, Visit(n))
    b.add_edge(START, "a").add_conditional_edges(START, start_router, {"b": "b"})
    b.add_edge("a", "b").add_conditional_edges("a", a_router, {"c": "c"})
    graph = b.compile(event_bus=rec.bus)
    assert (await graph.ainvoke([])).value == ["a", "c"]
    assert start_router.calls == 0 and a_router.calls == 1

    # The entry's conditional edge counts only without a normal one, and is not announced.
    b2 = GraphBuilder().add_node("b", Visit("b")).add_conditional_edges(START, start_router, {"b": "b"})
    rec2 = Recorder()
    assert (await b2.compile(event_bus=rec2.bus).ainvoke([])).value == ["b"]
    assert rec2.of(ConditionalRouteSelected) == []


async def test_last_edge_listed_for_a_source_wins():
    b = GraphBuilder()
    for n in "abcd":
        b.add_node(n, Visit(n))
    b.add_edge(START, "a").add_edge("a", "b").add_edge("a", "c")
    b.add_conditional_edges("c", lambda s: "k", {"k": "b"}).add_conditional_edges("c", lambda s: "k", {"k": "d"})
    assert (await b.compile().ainvoke([])).value == ["a", "c", "d"]


async def test_node_without_outgoing_edge_ends_the_run():
    b = GraphBuilder().add_node("a", Visit("a")).add_node("b", Visit("b")).set_entry_point("a").add_edge("a", "b")
    assert (await b.compile().ainvoke([])) == Ok(["a", "b"])


async def test_whatever_a_node_returns_is_the_next_state():
    seen = []

    class Replace(Visit):
        async def run(self, state):
            return None if state == ["old"] else state

    def router(state):
        seen.append(state)
        return "done"

    cp = MemoryCheckpointer()
    b = GraphBuilder().add_node("a", Replace("a")).set_entry_point("a")
    b.add_conditional_edges("a", router, {"done": END})
    result = await b.compile(checkpointer=cp).ainvoke(["old"], thread_id="t")
    assert result == Ok(None) and seen == [None] and cp.stored == {"t": None}


async def test_edge_into_start_fails_at_the_lookup():
    graph = CompiledGraph(nodes={"a": Visit("a")}, edges=GraphBuilder().add_edge(START, "a").add_edge("a", START)._edges,
                          conditional_edges=[], checkpointer=None, max_steps=5, event_bus=None)
    result = await graph.ainvoke([])
    assert isinstance(result.error, KeyError) and result.error.args == ("__start__",)


# ---- failures ----------------------------------------------------------------------------------


class Boom(Exception):
    pass


def failing_handler(cls, where):
    def handler(event):
        if type(event) is cls:
            where.append(event)
            raise Boom(cls.__name__)
    return handler


@pytest.mark.parametrize("fault", ["node", "NodeStarted", "NodeCompleted", "ConditionalRouteSelected",
                                   "router", "unmapped-key"])
async def test_faults_inside_the_loop(fault):
    rec = Recorder()
    raised = []
    ran = []
    error = Boom("node")

    class Step(Visit):
        async def run(self, state):
            ran.append(self.name)
            if fault == "node":
                raise error
            return await super().run(state)

    def router(state):
        if fault == "router":
            raise error
        return "nowhere" if fault == "unmapped-key" else "go"

    if fault in ("NodeStarted", "NodeCompleted", "ConditionalRouteSelected"):
        cls = {"NodeStarted": NodeStarted, "NodeCompleted": NodeCompleted,
               "ConditionalRouteSelected": ConditionalRouteSelected}[fault]
        rec.bus.subscribe(cls, failing_handler(cls, raised))
    cp = MemoryCheckpointer()
    b = GraphBuilder().add_node("a", Step("a")).add_node("b", Step("b")).set_entry_point("a")
    b.add_conditional_edges("a", router, {"go": "b"})
    graph = b.compile(event_bus=rec.bus, checkpointer=cp)

    result = await graph.ainvoke([], thread_id="t")
    assert isinstance(result, Err)
    if fault in ("node", "router"):
        assert result.error is error
    elif fault == "unmapped-key":
        assert type(result.error) is KeyError
        assert result.error.args == ("Router returned key 'nowhere' but mapping only has: ['go']",)
    else:
        assert type(result.error) is Boom and str(result.error) == fault
    assert ran == ([] if fault == "NodeStarted" else ["a"])
    assert "GraphCompleted" not in rec.kinds() and cp.puts == []

    # astream lets the same exception reach the consumer
    with pytest.raises((Boom, KeyError)):
        await drain(graph, [], thread_id="t")
    assert cp.puts == []


@pytest.mark.parametrize("entry", ["ainvoke", "astream"])
async def test_faults_before_the_loop_are_raised(entry):
    async def run(graph, **kw):
        if entry == "ainvoke":
            return await graph.ainvoke([], **kw)
        return await drain(graph, [], **kw)

    rec = Recorder()
    cp = MemoryCheckpointer(fail_get=Boom("load"))
    with pytest.raises(Boom, match="load"):
        await run(chain("a", checkpointer=cp, event_bus=rec.bus), thread_id="t")
    assert rec.events == []

    b = GraphBuilder().add_node("a", Visit("a")).add_conditional_edges(START, lambda s: "x", {"y": "a"})
    with pytest.raises(KeyError) as info:
        await run(b.compile(event_bus=rec.bus))
    assert info.value.args == ("Router returned key 'x' but mapping only has: ['y']",)
    assert rec.events == []


async def test_completion_and_save_failures():
    rec = Recorder()
    cp = MemoryCheckpointer(fail_put=OSError("disk full"))
    state = []
    result = await chain("a", checkpointer=cp, event_bus=rec.bus).ainvoke(state, thread_id="t1")
    assert result.value is state and cp.puts == [("t1", state)]
    assert rec.kinds()[-2:] == ["GraphCompleted", "CheckpointSaveFailedWarning"]
    assert rec.events[-1] == CheckpointSaveFailedWarning(thread_id="t1", reason="disk full")
    # astream reports it the same way and ends normally
    assert await drain(chain("a", checkpointer=cp, event_bus=rec.bus), [], thread_id="t2") == [["a"]]
    assert rec.events[-1] == CheckpointSaveFailedWarning(thread_id="t2", reason="disk full")
    # without a bus the failure is silent
    assert isinstance(await chain("a", checkpointer=cp).ainvoke([], thread_id="t3"), Ok)

    # A handler of the warning, or of GraphCompleted, raises out of ainvoke; the latter before any save.
    raised = []
    rec.bus.subscribe(CheckpointSaveFailedWarning, failing_handler(CheckpointSaveFailedWarning, raised))
    with pytest.raises(Boom, match="CheckpointSaveFailedWarning"):
        await chain("a", checkpointer=cp, event_bus=rec.bus).ainvoke([], thread_id="t4")
    cp2 = MemoryCheckpointer()
    rec.bus.subscribe(GraphCompleted, failing_handler(GraphCompleted, raised))
    with pytest.raises(Boom, match="GraphCompleted"):
        await chain("a", checkpointer=cp2, event_bus=rec.bus).ainvoke([], thread_id="t")
    assert cp2.puts == []


async def test_exceptions_outside_the_exception_family_pass_through():
    class Stop(BaseException):
        pass

    class Halt(Visit):
        async def run(self, state):
            raise Stop()

    b = GraphBuilder().add_node("a", Halt("a")).set_entry_point("a")
    with pytest.raises(Stop):
        await b.compile().ainvoke([])
    cp = MemoryCheckpointer(fail_put=Stop())
    with pytest.raises(Stop):
        await chain("a", checkpointer=cp, event_bus=Recorder().bus).ainvoke([], thread_id="t")


# ---- checkpoints -------------------------------------------------------------------------------


@pytest.mark.parametrize("stored", [["earlier"], [], 0, ""])
async def test_stored_state_replaces_the_given_one(stored):
    class Keep(Visit):
        async def run(self, state):
            return state

    cp = MemoryCheckpointer({"": stored})
    b = GraphBuilder().add_node("a", Keep("a")).set_entry_point("a")
    result = await b.compile(checkpointer=cp).ainvoke(["given"], thread_id="")
    assert result.value is stored and cp.gets == [""] and cp.puts == [("", stored)]


async def test_stored_state_reruns_the_whole_graph():
    cp = MemoryCheckpointer()
    graph = chain("a", "b", checkpointer=cp)
    first = await graph.ainvoke([], thread_id="t")
    second = await graph.ainvoke(["ignored"], thread_id="t")
    assert second.value is first.value == ["a", "b", "a", "b"]
    assert [s async for s in graph.astream([], thread_id="t")][-1] == ["a", "b"] * 3


@pytest.mark.parametrize("with_checkpointer,thread_id", [(False, "t"), (True, None)])
async def test_nothing_loaded_or_saved_without_both(with_checkpointer, thread_id):
    cp = MemoryCheckpointer({"t": ["stored"]})
    graph = chain("a", checkpointer=cp if with_checkpointer else None)
    assert (await graph.ainvoke([], thread_id=thread_id)).value == ["a"]
    assert await drain(graph, [], thread_id=thread_id) == [["a"]]
    assert cp.gets == [] and cp.puts == []


# ---- astream -----------------------------------------------------------------------------------


async def test_astream_yields_independent_deep_copies():
    received = []

    class Look(Visit):
        async def run(self, state):
            received.append(copy.deepcopy(state))
            state["log"].append(self.name)
            return state

    b = GraphBuilder().add_node("a", Look("a")).add_node("b", Look("b")).set_entry_point("a").add_edge("a", "b")
    state = {"log": []}
    async for item in b.compile().astream(state):
        assert item == state and item is not state and item["log"] is not state["log"]
        item["log"].append("consumer")
    assert received == [{"log": []}, {"log": ["a"]}] and state == {"log": ["a", "b"]}


async def test_astream_routes_only_when_asked_and_saves_only_at_the_end():
    rec = Recorder()
    cp = MemoryCheckpointer()
    router = KeyRouter("go")
    b = GraphBuilder().add_node("a", Visit("a")).add_node("b", Visit("b")).set_entry_point("a")
    b.add_conditional_edges("a", router, {"go": "b"})
    graph = b.compile(checkpointer=cp, event_bus=rec.bus)

    stream = graph.astream([], thread_id="t")
    assert rec.events == []  # nothing runs before the first request
    assert await stream.__anext__() == ["a"]
    assert rec.kinds() == ["NodeStarted", "NodeCompleted"] and router.calls == 0
    await stream.aclose()
    assert rec.kinds() == ["NodeStarted", "NodeCompleted"] and router.calls == 0 and cp.puts == []

    assert await drain(graph, [], thread_id="t") == [["a"], ["a", "b"]]
    assert cp.puts == [("t", ["a", "b"])] and "GraphCompleted" not in rec.kinds()


async def test_astream_state_that_cannot_be_copied():
    async def agen():
        yield 1

    class Store(Visit):
        async def run(self, state):
            state["stream"] = agen()
            return state

    rec = Recorder()
    cp = MemoryCheckpointer()
    router = KeyRouter("go")
    b = GraphBuilder().add_node("a", Store("a")).add_node("b", Visit("b")).set_entry_point("a")
    b.add_conditional_edges("a", router, {"go": "b"})
    with pytest.raises(TypeError):
        await drain(b.compile(checkpointer=cp, event_bus=rec.bus), {}, thread_id="t")
    assert rec.kinds() == ["NodeStarted", "NodeCompleted"] and router.calls == 0 and cp.puts == []


# ---- overridable steps and the C++ path --------------------------------------------------------


async def test_step_methods_can_be_overridden_and_called():
    seen = []

    class Observed(CompiledGraph):
        async def _emit(self, event):
            seen.append(type(event).__name__)

        async def _next(self, current, state, run_id):
            return "b" if current == "a" else None

        async def _load_checkpoint(self, state, thread_id):
            return ["loaded", thread_id]

        async def _save_checkpoint(self, state, thread_id):
            seen.append(("saved", list(state)))

    nodes = {"a": Visit("a"), "b": Visit("b")}
    graph = Observed(nodes=nodes, edges=GraphBuilder().add_edge(START, "a")._edges, conditional_edges=[],
                     checkpointer=None, max_steps=5, event_bus=None)
    assert (await graph.ainvoke([], thread_id="t")).value == ["loaded", "t", "a", "b"]
    assert seen == ["NodeStarted", "NodeCompleted"] * 2 + ["GraphCompleted", ("saved", ["loaded", "t", "a", "b"])]

    # The base class's steps, called on their own.
    cp = MemoryCheckpointer({"t": ["stored"]})
    rec = Recorder()
    plain = chain("a", checkpointer=cp, event_bus=rec.bus)
    assert await plain._load_checkpoint([], "t") == ["stored"] and await plain._load_checkpoint([], None) == []
    await plain._save_checkpoint(["x"], "u")
    assert cp.stored["u"] == ["x"]
    assert await plain._next("a", [], "r") is None
    await plain._emit(NodeStarted(node_name="n", run_id="r"))
    assert rec.events == [NodeStarted(node_name="n", run_id="r")]


async def test_runs_complete_without_the_event_loop_when_no_node_suspends():
    # Nothing suspends, so one send() drives the whole run, including C++ nodes awaited by the loop.
    async def add_py(state):
        return state + ["py"]

    inner = _FunctionNode(add_py, "inner")
    outer = _FunctionNode(inner.run, "outer")
    b = GraphBuilder().add_node("a", outer).add_node("b", Visit("b")).set_entry_point("a").add_edge("a", "b")
    coro = b.compile().ainvoke([])
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    assert done.value.value == Ok(["py", "b"])


def count_python_calls(graph):
    calls = []

    def profile(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_name)

    coro = graph.ainvoke(0)
    sys.setprofile(profile)
    try:
        coro.send(None)
    except StopIteration as done:
        result = done.value
    finally:
        sys.setprofile(None)
    return result, calls


def test_cpp_nodes_are_awaited_without_python_frames():
    # Nodes whose run is a C++ coroutine (here a bus's emit, which gives None): the loop adopts their
    # frames directly, so a longer chain makes no more Python calls than a short one.
    def chain_of(n):
        b = GraphBuilder()
        for i in range(n):
            b.add_node(f"n{i}", _FunctionNode(PipelineEventBus().emit, f"n{i}"))
        b.set_entry_point("n0")
        for i in range(n - 1):
            b.add_edge(f"n{i}", f"n{i + 1}")
        return b.compile()

    short_result, short_calls = count_python_calls(chain_of(2))
    long_result, long_calls = count_python_calls(chain_of(40))
    assert short_result == long_result == Ok(None)
    assert long_calls == short_calls


async def test_events_reach_buses_of_any_kind_and_replaced_event_classes(monkeypatch):
    import quenlo.application.graph.compiled as compiled

    class CountingBus(PipelineEventBus):
        def __init__(self):
            super().__init__()
            self.seen = []

        async def emit(self, event):
            self.seen.append(type(event).__name__)
            await super().emit(event)

    class AnyBus:  # not a PipelineEventBus at all: only `emit` is needed
        def __init__(self):
            self.seen = []

        async def emit(self, event):
            self.seen.append(event)

    counting, plain = CountingBus(), AnyBus()
    await chain("a", event_bus=counting).ainvoke([])
    assert counting.seen == ["NodeStarted", "NodeCompleted", "GraphCompleted"]

    made = []

    class MyStarted:
        def __init__(self, **kw):
            made.append(kw)

    monkeypatch.setattr(compiled, "NodeStarted", MyStarted)
    await chain("a", event_bus=plain).ainvoke([])
    assert type(plain.seen[0]) is MyStarted and list(made[0]) == ["node_name", "run_id"]
    assert made[0]["node_name"] == "a" and made[0]["run_id"] == plain.seen[-1].run_id

    # A handler subscribed during a run receives the later events of that run.
    rec = Recorder()
    late = []
    rec.bus.subscribe(NodeCompleted, lambda e: rec.bus.subscribe(NodeStarted, late.append))
    monkeypatch.undo()
    await chain("a", "b", event_bus=rec.bus).ainvoke([])
    assert [e.node_name for e in late] == ["b"]


class AnswersEveryClass(dict):
    """A handler table whose `get` lists the same handlers for any event class."""

    def get(self, key, default=None):
        return self["any"]


class AnswersEveryClassByDefault(collections.defaultdict):
    def get(self, key, default=None):
        return self["any"]


class ThroughEmit(PipelineEventBus):
    """Every event goes through emit (the graph cannot skip any), which is the bus's own."""

    async def emit(self, event):
        await super().emit(event)


def handler_tables(seen):
    return {
        "dict": lambda: {NodeStarted: [seen.append]},
        "defaultdict": lambda: collections.defaultdict(list, {NodeCompleted: [seen.append]}),
        "dict subclass": lambda: type("Table", (dict,), {})({NodeCompleted: [seen.append]}),
        "ordered dict": lambda: collections.OrderedDict({NodeStarted: [seen.append]}),
        "get override": lambda: AnswersEveryClass(any=[seen.append]),
        "defaultdict get override": lambda: AnswersEveryClassByDefault(list, any=[seen.append]),
    }


@pytest.mark.parametrize("how", ["ainvoke", "astream"])
@pytest.mark.parametrize("table", sorted(handler_tables([])))
async def test_events_reach_what_the_bus_table_lists(table, how):
    async def delivered(bus_class):
        seen = []
        bus = bus_class()
        bus._handlers = handler_tables(seen)[table]()
        graph = chain("a", "b", event_bus=bus)
        if how == "ainvoke":
            await graph.ainvoke([])
        else:
            await drain(graph, [])
        return [(type(e).__name__, getattr(e, "node_name", None)) for e in seen]

    ours, through_emit = await delivered(PipelineEventBus), await delivered(ThroughEmit)
    assert ours == through_emit and ours

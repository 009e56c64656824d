import asyncio
import pytest

from graph_helpers import MemoryCheckpointer, Recorder, Visit
from quenlo.application.graph import END, GraphBuilder
from quenlo.shared.events import GraphCompleted
from quenlo.shared.result import Ok


class Hop(Visit):
    """Yields to the event loop mid-run so concurrent runs interleave."""

    async def run(self, state):
        await asyncio.sleep(0)
        state["path"].append(self.name)
        return state


def looping_graph(**kw):
    # Each run loops through a, b as many times as its own state asks, then leaves through c.
    b = GraphBuilder()
    for n in "abc":
        b.add_node(n, Hop(n))
    b.set_entry_point("a").add_edge("a", "b")

    async def again(state):
        await asyncio.sleep(0)
        return "again" if state["path"].count("b") < state["rounds"] else "out"

    b.add_conditional_edges("b", again, {"again": "a", "out": "c"}).set_finish_point("c")
    return b.compile(**kw)


async def test_a_thousand_concurrent_runs_keep_their_own_state_and_events():
    rec = Recorder()
    cp = MemoryCheckpointer()
    graph = looping_graph(event_bus=rec.bus, checkpointer=cp, max_steps=50)
    states = [{"id": i, "rounds": 1 + i % 4, "path": []} for i in range(1000)]

    results = await asyncio.gather(*(graph.ainvoke(s, thread_id=f"t{s['id']}") for s in states))

    for state, result in zip(states, results):
        assert result == Ok(state) and result.value is state
        assert state["path"] == ["a", "b"] * state["rounds"] + ["c"]
        assert cp.stored[f"t{state['id']}"] is state
    by_run = {}
    for e in rec.events:
        by_run.setdefault(e.run_id, []).append(e)
    assert len(by_run) == 1000
    for events in by_run.values():
        done = events[-1]
        assert type(done) is GraphCompleted
        kinds = [type(e).__name__ for e in events]
        rounds = (done.steps - 1) // 2
        assert kinds == (["NodeStarted", "NodeCompleted"] * 2 + ["ConditionalRouteSelected"]) * rounds + [
            "NodeStarted", "NodeCompleted", "GraphCompleted"]
        assert [e.selected for e in events if type(e).__name__ == "ConditionalRouteSelected"] == ["a"] * (
            rounds - 1) + ["c"]


async def test_concurrent_streams_interleave_independently():
    graph = looping_graph(max_steps=50)
    states = [{"rounds": 1 + i % 3, "path": []} for i in range(200)]

    async def consume(state):
        return [copy["path"] for copy in [s async for s in graph.astream(state)]]

    outputs = await asyncio.gather(*(consume(s) for s in states))
    for state, steps in zip(states, outputs):
        expected = ["a", "b"] * state["rounds"] + ["c"]
        assert steps == [expected[: i + 1] for i in range(len(expected))]


@pytest.mark.parametrize("where", ["node", "router", "checkpoint-save"])
async def test_cancelling_a_run_propagates_and_saves_nothing(where):
    started = asyncio.Event()
    blocking = [True]
    released = []

    async def block_here(spot):
        if where == spot and blocking[0]:
            started.set()
            try:
                await asyncio.Event().wait()
            finally:
                released.append(spot)

    class Wait(Visit):
        async def run(self, state):
            await block_here("node")
            return await super().run(state)

    async def router(state):
        await block_here("router")
        return "done"

    class SlowSave(MemoryCheckpointer):
        async def aput(self, thread_id, state):
            await block_here("checkpoint-save")
            await super().aput(thread_id, state)

    rec = Recorder()
    cp = SlowSave()
    b = GraphBuilder().add_node("a", Wait("a")).set_entry_point("a")
    b.add_conditional_edges("a", router, {"done": END})
    graph = b.compile(checkpointer=cp, event_bus=rec.bus)

    task = asyncio.create_task(graph.ainvoke([], thread_id="t"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled() and released == [where]
    assert cp.stored == {} and "CheckpointSaveFailedWarning" not in rec.kinds()
    assert ("GraphCompleted" in rec.kinds()) == (where == "checkpoint-save")

    # The graph keeps nothing of the cancelled run and serves the next one.
    blocking[0] = False
    assert (await graph.ainvoke([], thread_id="u")) == Ok(["a"])
    assert cp.stored == {"u": ["a"]}


async def test_cancelling_a_stream_consumer():
    started = asyncio.Event()

    class Wait(Visit):
        async def run(self, state):
            if state:
                started.set()
                await asyncio.Event().wait()
            return await super().run(state)

    cp = MemoryCheckpointer()
    b = GraphBuilder().add_node("a", Wait("a")).add_node("b", Wait("b")).set_entry_point("a").add_edge("a", "b")
    graph = b.compile(checkpointer=cp)
    got = []

    async def consume():
        async for s in graph.astream([], thread_id="t"):
            got.append(s)

    task = asyncio.create_task(consume())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert got == [["a"]] and cp.puts == []

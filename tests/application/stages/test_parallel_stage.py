import asyncio

import pytest
from stage_ports import StubAgent, make_state

from quenlo.application.stages import ParallelStage
from quenlo.domain.entities.response import AgentResponse
from quenlo.shared.events import PipelineWarning


async def test_results_come_in_list_order_whatever_the_finishing_order():
    finished = []
    agents = [StubAgent(name, delay, finished) for name, delay in (("A", 0.03), ("B", 0.02), ("C", 0.01))]
    state = make_state()
    assert await ParallelStage(agents).run(state) is state
    assert finished == agents[::-1]
    assert [r.output for r in state.parallel_results] == ["A", "B", "C"] and state.warnings == []


async def test_sub_agents_really_run_at_the_same_time():
    arrived, everyone_here = [], asyncio.Event()

    class Rendezvous:
        async def ainvoke(self, query):
            arrived.append(self)
            if len(arrived) == 3:
                everyone_here.set()
            await everyone_here.wait()  # one after another, the first would wait forever
            return AgentResponse(output="met")

    state = make_state()
    await asyncio.wait_for(ParallelStage([Rendezvous() for _ in range(3)]).run(state), 5)
    assert [r.output for r in state.parallel_results] == ["met"] * 3


async def test_each_sub_agent_gets_the_states_own_query_and_nothing_else():
    agents = [StubAgent("x"), StubAgent("y")]
    state = make_state(history=[{"role": "user", "content": "earlier"}])
    await ParallelStage(agents).run(state)
    for agent in agents:
        ((args, kwargs),) = agent.calls
        assert len(args) == 1 and args[0] is state.query_context.query and kwargs == {}


async def test_failures_stay_as_values_and_each_one_warns():
    boom = ValueError("boom")
    agents = [StubAgent("first"), StubAgent(boom), object(), StubAgent("last")]
    state = make_state()
    await ParallelStage(agents).run(state)
    first, raised, missing, last = state.parallel_results
    assert (first.output, last.output) == ("first", "last")
    assert raised is boom and raised.__traceback__ is not None
    assert isinstance(missing, AttributeError) and "ainvoke" in str(missing)
    assert state.warnings == [
        PipelineWarning(message="Sub-agent failed: boom", stage="ParallelStage"),
        PipelineWarning(message=f"Sub-agent failed: {missing}", stage="ParallelStage"),
    ]


async def test_a_sub_agent_cancelled_on_its_own_fills_its_slot():
    class GivesUp:
        async def ainvoke(self, query):
            raise asyncio.CancelledError()

    state = make_state()
    await ParallelStage([GivesUp(), StubAgent("ok")]).run(state)
    assert isinstance(state.parallel_results[0], asyncio.CancelledError)
    assert state.parallel_results[1].output == "ok"
    assert state.warnings == [PipelineWarning(message="Sub-agent failed: CancelledError", stage="ParallelStage")]


async def test_a_query_context_without_a_query_fails_every_slot_not_the_run():
    state = make_state()
    state.query_context = None
    await ParallelStage([StubAgent("x"), StubAgent("y")]).run(state)
    assert all(isinstance(r, AttributeError) for r in state.parallel_results)
    assert len(state.warnings) == 2


async def test_results_are_replaced_and_the_live_agent_list_is_read_at_each_run():
    agents = [StubAgent("one"), StubAgent("two")]
    stage, state = ParallelStage(agents), make_state()
    await stage.run(state)
    first = state.parallel_results
    agents[:] = [StubAgent("three")]
    await stage.run(state)
    assert [r.output for r in state.parallel_results] == ["three"] and state.parallel_results is not first
    agents.clear()
    assert await stage.run(state) is state and state.parallel_results == []


async def test_the_hosts_gather_is_looked_up_at_each_run(monkeypatch):
    seen = []
    real = asyncio.gather

    def spy(*aws, **kwargs):
        seen.append((len(aws), kwargs))
        return real(*aws, **kwargs)

    monkeypatch.setattr(asyncio, "gather", spy)
    await ParallelStage([StubAgent("a"), StubAgent("b")]).run(make_state())
    assert seen == [(2, {"return_exceptions": True})]


async def test_a_failing_gather_leaves_no_coroutine_unawaited(monkeypatch, recwarn):
    def refuse(*aws, **kwargs):
        raise RuntimeError("no gathering today")

    monkeypatch.setattr(asyncio, "gather", refuse)
    with pytest.raises(RuntimeError, match="no gathering"):
        await ParallelStage([StubAgent("a"), StubAgent("b")]).run(make_state())
    import gc

    gc.collect()
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


async def test_cancelling_the_stage_cancels_every_sub_agent_and_leaves_no_task():
    started, cancelled = [], []

    class Slow:
        async def ainvoke(self, query):
            started.append(self)
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                cancelled.append(self)
                raise

    agents = [Slow(), Slow(), StubAgent("quick")]
    state = make_state()
    task = asyncio.create_task(ParallelStage(agents).run(state))
    while len(started) < 2:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    assert cancelled == agents[:2]
    assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []
    assert state.parallel_results == [] and state.warnings == []

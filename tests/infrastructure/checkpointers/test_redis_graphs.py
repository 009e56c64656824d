"""A graph compiled with a RedisCheckpointer resumes threads through a real redis-server: the state
saved at the end of one run replaces the state the next run on that thread is given, as a fresh
copy; failed runs save nothing; a failed save is reported and the run stands; a failed load ends
the run before its first node."""
import os
import pickle

import pytest

from quenlo.application.graph import END, START, GraphBuilder
from quenlo.application.graph.state import RAGState
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig
from quenlo.domain.entities.query import Query, QueryContext
from quenlo.domain.interfaces.graph import BaseNode
from quenlo.infrastructure.checkpointers import RedisCheckpointer
from quenlo.shared.errors import CheckpointError
from quenlo.shared.events import CheckpointSaveFailedWarning, GraphCompleted, NodeStarted, PipelineEventBus
from quenlo.shared.result import Err, Ok

redis = pytest.importorskip("redis", reason="the redis client library is not installed (.ci/run installs it)")

# Some releases of the client mark setex deprecated in favour of SET with EX; the stored layout is
# SETEX's, so the warning is expected here.
pytestmark = pytest.mark.filterwarnings("ignore:Call to deprecated setex:DeprecationWarning")


def new_state(question):
    return RAGState(query_context=QueryContext(query=Query(text=question)),
                    agent_config=AgentConfig(name="agent", prompt_name="default-rag"))


class Remember(BaseNode):
    """Adds one chunk per run, so the chunks count the runs a state has been through."""

    async def run(self, state):
        n = len(state.chunks)
        state.chunks.append(Chunk(id=f"run-{n}", content=state.query_context.query.text, document_id="d"))
        state.answer = f"run {n + 1}"
        return state


class Crash(BaseNode):
    async def run(self, state):
        state.answer = "half-done"
        raise RuntimeError("node failed")


class Stream(BaseNode):
    """Leaves a live stream in the state, as a streaming generator stage does."""

    async def run(self, state):
        async def tokens():
            yield "token"

        state.stream_gen = tokens()
        return state


def graph(checkpointer, *then, event_bus=None):
    b = GraphBuilder()
    b.add_node("remember", Remember())
    b.add_edge(START, "remember")
    last = "remember"
    for i, node in enumerate(then):
        b.add_node(f"n{i}", node)
        b.add_edge(last, f"n{i}")
        last = f"n{i}"
    b.add_edge(last, END)
    return b.compile(checkpointer=checkpointer, event_bus=event_bus)


def watch(*event_types):
    bus, seen = PipelineEventBus(), []
    for t in event_types:
        bus.subscribe(t, seen.append)
    return bus, seen


@pytest.fixture
async def cp(redis_url):
    cp = RedisCheckpointer(redis_url)
    yield cp
    await cp._redis.aclose()


async def test_a_second_run_on_a_thread_continues_from_a_copy_of_the_saved_state(cp, admin):
    g = graph(cp)
    first = (await g.ainvoke(new_state("q1"), thread_id="t")).value
    second = (await g.ainvoke(new_state("q2"), thread_id="t")).value
    # the given state was replaced by the saved one: its question, and both runs' chunks
    assert second.query_context.query.text == "q1"
    assert [c.id for c in second.chunks] == ["run-0", "run-1"] and second.answer == "run 2"
    # a copy: the first run's result did not move on with the thread
    assert second is not first and [c.id for c in first.chunks] == ["run-0"]
    assert admin.get("quenlo:checkpoint:t") == pickle.dumps(second)

    other = (await g.ainvoke(new_state("q3"), thread_id="u")).value
    assert [c.content for c in other.chunks] == ["q3"]


async def test_an_empty_thread_id_is_a_thread_and_no_thread_id_touches_nothing(cp, admin):
    g = graph(cp)
    await g.ainvoke(new_state("empty id"), thread_id="")
    assert admin.keys("*") == [b"quenlo:checkpoint:"]
    alone = (await g.ainvoke(new_state("alone"))).value
    assert [c.content for c in alone.chunks] == ["alone"] and admin.keys("*") == [b"quenlo:checkpoint:"]
    again = (await g.ainvoke(new_state("ignored"), thread_id="")).value
    # the thread "" held a state: it replaced the given one, whose question is gone
    assert [c.content for c in again.chunks] == ["empty id", "empty id"]


async def test_a_failed_run_saves_nothing_and_its_changes_stay_out_of_redis(cp):
    await graph(cp).ainvoke(new_state("q"), thread_id="t")
    result = await graph(cp, Crash()).ainvoke(new_state("ignored"), thread_id="t")
    assert isinstance(result, Err) and str(result.error) == "node failed"
    stored = await cp.aget("t")
    assert stored.answer == "run 1" and len(stored.chunks) == 1


async def test_a_stream_saves_only_once_it_has_run_to_its_end(cp):
    g = graph(cp, Remember())
    stream = g.astream(new_state("streamed"), thread_id="t")
    await stream.__anext__()
    await stream.aclose()  # stopped after the first node: nothing saved
    assert await cp.aget("t") is None
    steps = [s async for s in g.astream(new_state("streamed"), thread_id="t")]
    assert len(steps) == 2 and (await cp.aget("t")).answer == "run 2"


async def test_a_state_that_cannot_be_stored_is_reported_and_the_run_stands(cp):
    bus, seen = watch(GraphCompleted, CheckpointSaveFailedWarning)
    await graph(cp).ainvoke(new_state("kept"), thread_id="t")
    result = await graph(cp, Stream(), event_bus=bus).ainvoke(new_state("streaming"), thread_id="t")
    await result.value.stream_gen.aclose()
    assert isinstance(result, Ok)
    completed, warning = seen
    assert type(completed) is GraphCompleted and type(warning) is CheckpointSaveFailedWarning
    assert warning.thread_id == "t" and "async_generator" in warning.reason
    assert (await cp.aget("t")).answer == "run 1"  # the earlier save is what the thread holds


async def test_a_save_the_server_refuses_is_reported_with_its_text(redis_url):
    cp = RedisCheckpointer(redis_url, ttl_seconds=-1)
    bus, seen = watch(CheckpointSaveFailedWarning)
    try:
        result = await graph(cp, event_bus=bus).ainvoke(new_state("q"), thread_id="t")
    finally:
        await cp._redis.aclose()
    assert isinstance(result, Ok)
    (warning,) = seen
    assert warning.thread_id == "t" and "invalid expire time" in warning.reason


class Hostile:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.system, (f"touch {self.marker}",)


async def test_a_load_that_fails_ends_the_run_before_its_first_node(cp, admin, tmp_path):
    marker = tmp_path / "ran"
    admin.set("quenlo:checkpoint:evil", pickle.dumps(Hostile(marker)))
    bus, seen = watch(NodeStarted, GraphCompleted)
    with pytest.raises(CheckpointError):
        await graph(cp, event_bus=bus).ainvoke(new_state("q"), thread_id="evil")
    assert seen == [] and not marker.exists()

    down = RedisCheckpointer("redis://127.0.0.1:1")  # nothing listens on port 1
    with pytest.raises(redis.exceptions.ConnectionError):
        await graph(down, event_bus=bus).ainvoke(new_state("q"), thread_id="t")
    await down._redis.aclose()
    assert seen == []

"""A graph compiled with a checkpointer resumes a thread: the state saved at the end of one run
replaces the state the next run on that thread is given."""
import os
import pickle
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from quenlo.application.graph import END, START, GraphBuilder
from quenlo.application.graph.state import RAGState
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig
from quenlo.domain.entities.query import Query, QueryContext
from quenlo.domain.interfaces.graph import BaseNode
from quenlo.infrastructure.checkpointers import InMemoryCheckpointer, SqliteCheckpointer
from quenlo.shared.errors import CheckpointError
from quenlo.shared.events import CheckpointSaveFailedWarning, GraphCompleted, PipelineEventBus
from quenlo.shared.result import Err, Ok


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


def graph(checkpointer, node=None, event_bus=None):
    b = GraphBuilder()
    b.add_node("remember", Remember())
    b.add_edge(START, "remember")
    if node is None:
        b.add_edge("remember", END)
    else:
        b.add_node("next", node)
        b.add_edge("remember", "next").add_edge("next", END)
    return b.compile(checkpointer=checkpointer, event_bus=event_bus)


@pytest.fixture(params=["memory", "sqlite"])
def checkpointer(request, tmp_path):
    return InMemoryCheckpointer() if request.param == "memory" else SqliteCheckpointer(str(tmp_path / "cp.db"))


def kept_as_object(checkpointer):
    return isinstance(checkpointer, InMemoryCheckpointer)


async def test_a_second_run_on_a_thread_continues_from_the_saved_state(checkpointer):
    g = graph(checkpointer)
    first = (await g.ainvoke(new_state("q1"), thread_id="t")).value
    second = (await g.ainvoke(new_state("q2"), thread_id="t")).value
    # the given state was replaced by the saved one: its question, and both runs' chunks
    assert second.query_context.query.text == "q1"
    assert [c.id for c in second.chunks] == ["run-0", "run-1"] and second.answer == "run 2"
    if kept_as_object(checkpointer):
        assert second is first  # one object: the earlier result moved on with the thread
    else:
        assert second is not first and [c.id for c in first.chunks] == ["run-0"]
    assert await checkpointer.aget("t") == second

    other = (await g.ainvoke(new_state("q3"), thread_id="u")).value
    assert [c.content for c in other.chunks] == ["q3"]


async def test_without_a_thread_id_nothing_is_read_or_written(checkpointer):
    g = graph(checkpointer)
    await g.ainvoke(new_state("saved"), thread_id="t")
    fresh = (await g.ainvoke(new_state("alone"))).value
    assert [c.content for c in fresh.chunks] == ["alone"]
    assert [c.content for c in (await checkpointer.aget("t")).chunks] == ["saved"]


async def test_a_stream_saves_once_it_has_run_to_its_end(checkpointer):
    g = graph(checkpointer)
    steps = [s async for s in g.astream(new_state("streamed"), thread_id="t")]
    assert len(steps) == 1
    assert (await checkpointer.aget("t")).answer == "run 1"


async def test_a_failed_run_saves_nothing(checkpointer):
    await graph(checkpointer).ainvoke(new_state("q"), thread_id="t")
    result = await graph(checkpointer, node=Crash()).ainvoke(new_state("ignored"), thread_id="t")
    assert isinstance(result, Err) and str(result.error) == "node failed"
    stored = await checkpointer.aget("t")
    if kept_as_object(checkpointer):
        # the run worked in place on the stored object itself
        assert stored.answer == "half-done" and len(stored.chunks) == 2
    else:
        assert stored.answer == "run 1" and len(stored.chunks) == 1


async def test_a_state_that_cannot_be_stored_is_reported_and_the_run_stands(tmp_path):
    bus, seen = PipelineEventBus(), []
    bus.subscribe(GraphCompleted, seen.append)
    bus.subscribe(CheckpointSaveFailedWarning, seen.append)
    cp = SqliteCheckpointer(str(tmp_path / "cp.db"))
    g = graph(cp, event_bus=bus)
    await g.ainvoke(new_state("kept"), thread_id="t")

    async def stream():
        yield "token"

    state = new_state("streaming")
    state.stream_gen = stream()
    result = await graph(cp, event_bus=bus).ainvoke(state, thread_id="fresh")
    await state.stream_gen.aclose()
    assert isinstance(result, Ok) and result.value is state
    warning = seen[-1]
    assert type(warning) is CheckpointSaveFailedWarning and warning.thread_id == "fresh" and "pickle" in warning.reason
    assert await cp.aget("fresh") is None and (await cp.aget("t")).answer == "run 1"


async def test_a_refused_row_ends_the_run_before_its_first_node(tmp_path):
    class Hostile:
        def __reduce__(self):
            return os.system, ("true",)

    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    conn = sqlite3.connect(path)
    with conn:
        conn.execute("INSERT INTO checkpoints VALUES (?, ?)", ("t", pickle.dumps(Hostile())))
    conn.close()
    bus, seen = PipelineEventBus(), []
    bus.subscribe(GraphCompleted, seen.append)
    with pytest.raises(CheckpointError):
        await graph(cp, event_bus=bus).ainvoke(new_state("q"), thread_id="t")
    assert seen == []


STATE_CODE = """
import asyncio, dataclasses, sys
from quenlo.application.graph.state import RAGState
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig, OutputConfig, OutputMode
from quenlo.domain.entities.query import MetadataFilter, Query, QueryContext
from quenlo.infrastructure.checkpointers.sqlite import SqliteCheckpointer
from quenlo.shared.events import PipelineWarning

@dataclasses.dataclass
class Note:
    text: str

def make_state():
    state = RAGState(
        query_context=QueryContext(query=Query(text="q"), session_id="s", history=[{"role": "user", "content": "hi"}]),
        agent_config=AgentConfig(name="a", prompt_name="p", output=OutputConfig(mode=OutputMode.BEST_EFFORT)),
        metadata_filter=MetadataFilter(must={"lang": "en"}),
    )
    state.chunks.append(Chunk(id="c", content="text", document_id="d", score=0.5, metadata={"page": 1}))
    state.warnings.append(PipelineWarning(message="Retrieval failed: x", stage="RetrieverStage"))
    state.extra["note"] = Note("from the first process")
    return state

cp = SqliteCheckpointer(sys.argv[1])
"""


def run_python(code, *args):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_state_saved_by_one_process_is_read_back_equal_by_another(tmp_path):
    path = str(tmp_path / "shared.db")
    run_python(STATE_CODE + "asyncio.run(cp.aput('thread', make_state()))\n", path)
    out = run_python(
        STATE_CODE
        + "back = asyncio.run(cp.aget('thread'))\n"
        + "print(back == make_state(), type(back.extra['note']) is Note)\n",
        path,
    )
    assert out.split() == ["True", "True"]

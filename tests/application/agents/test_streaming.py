"""Stream mode: ainvoke answers with the whole streamed text, astream hands the consumer the live
stream, and no checkpoint save trips over a live stream."""
import copy
import pickle

import pytest

from agent_helpers import (
    Answer,
    PickleCheckpointer,
    Retrieve,
    ScriptedLLM,
    Stream,
    agent,
    config,
)
from quenlo.application.graph import CompiledGraph, RAGState
from quenlo.domain.entities.query import Query
from quenlo.domain.interfaces.graph import BaseNode
from quenlo.infrastructure.checkpointers import SqliteCheckpointer
from quenlo.shared.events import CheckpointSaveFailedWarning, PipelineEventBus, PipelineWarning


def streaming_agent(llm, *after, **compile_kw):
    bus = PipelineEventBus()
    failed = []
    bus.subscribe(CheckpointSaveFailedWarning, failed.append)
    a = agent(("retrieve", Retrieve()), ("generate", Stream(llm)), *after, cfg=config(stream=True), event_bus=bus,
              **compile_kw)
    return a, failed


async def test_ainvoke_drains_the_stream_into_the_output(maybe_checkpointer):
    llm = ScriptedLLM()
    cp = maybe_checkpointer
    a, failed = streaming_agent(llm, checkpointer=cp)
    response = await a.ainvoke(Query(text="three small words"), thread_id="t")
    assert response.output == "three small words "
    assert response.warnings == [] and [c.id for c in response.chunks] == ["c-three small words"]
    assert llm.streams == 1
    if cp is not None:
        assert failed == []
        stored = await cp.aget("t")
        assert stored.answer == "three small words " and stored.stream_gen is None


async def test_stream_failing_midway_is_a_generation_warning():
    a, _ = streaming_agent(ScriptedLLM(fail_after=2), checkpointer=PickleCheckpointer())
    response = await a.ainvoke(Query(text="one two three four"), thread_id="t")
    assert response.output is None and response.metadata == {}
    assert response.warnings == [
        PipelineWarning(message="Generation failed: connection dropped", stage="GeneratorStage")]


async def host_async_for_error(obj):
    try:
        async for _ in obj:
            pass
    except TypeError as e:
        return str(e)


@pytest.mark.parametrize("stream", [[1, 2], None], ids=["not-async", "none"])
async def test_what_is_left_in_stream_gen(stream):
    class Put(BaseNode):
        async def run(self, state):
            state.stream_gen = stream
            state.answer = "set by node"
            return state

    response = await agent(("put", Put())).ainvoke(Query(text="q"))
    assert response.output == "set by node"
    if stream is None:
        assert response.warnings == []
    else:  # the host's own message for `async for` over that object
        assert [w.message for w in response.warnings] == [f"Generation failed: {await host_async_for_error(stream)}"]


async def test_stream_of_non_text_pieces_is_a_generation_warning():
    class Numbers(ScriptedLLM):
        async def astream(self, messages, **kwargs):
            yield "a"
            yield 2

    response = await streaming_agent(Numbers())[0].ainvoke(Query(text="q"))
    assert response.output is None
    assert [w.message for w in response.warnings] == [
        "Generation failed: sequence item 1: expected str instance, int found"]


async def test_astream_hands_over_the_live_stream(checkpointer):
    cp = checkpointer
    a, failed = streaming_agent(ScriptedLLM(), ("after", Answer()), checkpointer=cp)
    pieces, states = [], []
    async for state in a.astream(Query(text="live words here"), thread_id="t"):
        states.append(state)
        if state.stream_gen is not None and not pieces:
            pieces = [p async for p in state.stream_gen]
    assert [type(s) for s in states] == [RAGState] * 3
    assert states[0].stream_gen is None
    assert states[1].stream_gen is states[2].stream_gen  # the one live stream, not a copy
    assert "".join(pieces) == "live words here "
    assert failed == []
    stored = await cp.aget("t")
    assert stored.stream_gen is None and stored.answer == "A(live words here|0|None)"


async def test_astream_saves_even_if_the_consumer_left_the_stream_unread(checkpointer):
    cp = checkpointer
    a, failed = streaming_agent(ScriptedLLM(), checkpointer=cp)
    states = [s async for s in a.astream(Query(text="unread"), thread_id="t")]
    assert failed == [] and (await cp.aget("t")).stream_gen is None
    assert [p async for p in states[-1].stream_gen] == ["unread "]


async def test_streaming_state_copies_and_pickles_like_a_plain_state():
    seen = {}

    class Inspect(BaseNode):
        async def run(self, state):
            seen["shallow"] = copy.copy(state)
            seen["deep"] = copy.deepcopy(state)
            seen["pickled"] = pickle.loads(pickle.dumps(state))
            seen["live"] = state
            return state

    a, _ = streaming_agent(ScriptedLLM(), ("inspect", Inspect()))
    [s async for s in a.astream(Query(text="q"))]
    live = seen["live"]
    assert isinstance(live, RAGState)
    assert type(seen["shallow"]) is type(live) and seen["shallow"].stream_gen is live.stream_gen
    assert seen["shallow"].chunks is live.chunks
    assert type(seen["deep"]) is RAGState and seen["deep"].stream_gen is live.stream_gen
    assert seen["deep"].chunks == live.chunks and seen["deep"].chunks is not live.chunks
    assert type(seen["pickled"]) is RAGState and seen["pickled"].stream_gen is None
    assert seen["pickled"].chunks == live.chunks
    await live.stream_gen.aclose()


async def test_astream_without_stream_mode_runs_on_a_plain_state():
    seen = []

    class Keep(BaseNode):
        async def run(self, state):
            seen.append(type(state))
            return state

    [s async for s in agent(("keep", Keep())).astream(Query(text="q"))]
    assert seen == [RAGState]


@pytest.mark.parametrize("entry", ["ainvoke", "astream"])
async def test_graph_that_saves_a_streaming_run_itself_stores_it_without_the_stream(entry, tmp_path):
    class OwnLoad(CompiledGraph):
        async def _load_checkpoint(self, state, thread_id):
            return state

    cp = SqliteCheckpointer(str(tmp_path / "checkpoints.db"))
    a, failed = streaming_agent(ScriptedLLM(), checkpointer=cp)
    a._graph.__class__ = OwnLoad  # the graph keeps the thread by its own rule
    if entry == "ainvoke":
        assert (await a.ainvoke(Query(text="q"), thread_id="t")).output == "q "
    else:
        [s async for s in a.astream(Query(text="q"), thread_id="t")]
    assert failed == []
    stored = await cp.aget("t")
    assert type(stored) is RAGState and stored.stream_gen is None
    assert stored.query_context.query.text == "q" and [c.id for c in stored.chunks] == ["c-q"]

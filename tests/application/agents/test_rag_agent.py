"""RAGAgent: the state one call builds, the response it makes of the outcome, astream, and the
agent's own handling of conversation threads."""
import asyncio
import inspect

import pytest

from agent_helpers import (
    Answer,
    FakeGraph,
    MemoryCheckpointer,
    Raise,
    Retrieve,
    agent,
    config,
    graph,
)
from quenlo.application.agents import RAGAgent
from quenlo.application.graph import CompiledGraph, GraphBuilder, RAGState
from quenlo.domain.entities.query import MetadataFilter, Query, QueryContext
from quenlo.domain.entities.response import AgentResponse
from quenlo.shared.events import CheckpointSaveFailedWarning, GraphCompleted, PipelineEventBus
from quenlo.shared.result import Err, Ok


def test_class_surface():
    assert RAGAgent.__doc__.splitlines() == [
        "Executes a query against a compiled graph and returns an AgentResponse.",
        "SRP: query orchestration + response assembly only. Does NOT build the graph.",
        "Pattern: Facade over CompiledGraph.",
    ]
    for method in ("ainvoke", "astream"):
        params = inspect.signature(getattr(RAGAgent, method)).parameters
        assert list(params) == ["self", "query", "thread_id", "history"]
        assert [params[p].kind for p in ("thread_id", "history")] == [inspect.Parameter.KEYWORD_ONLY] * 2
        assert params["thread_id"].default is None and params["history"].default is None
    assert asyncio.iscoroutinefunction(RAGAgent.ainvoke)
    g, cfg = FakeGraph(), config()
    a = RAGAgent(graph=g, config=cfg)
    assert a._graph is g and a._config is cfg


# ---- the state one call builds -------------------------------------------------------------------


@pytest.mark.parametrize("history_kind", ["none", "empty", "turns"])
@pytest.mark.parametrize("entry", ["ainvoke", "astream"])
async def test_state_built_per_call(entry, history_kind):
    history = {"none": None, "empty": [], "turns": [{"role": "user", "content": "hi"}]}[history_kind]
    flt = MetadataFilter(must={"lang": "en"})
    query = Query(text="q", metadata_filter=flt, session_id="s-1")
    cfg = config()
    g = FakeGraph(items=["only"])
    a = RAGAgent(graph=g, config=cfg)
    if entry == "ainvoke":
        await a.ainvoke(query, history=history)
    else:
        assert [s async for s in a.astream(query, history=history)] == ["only"]
    ((kind, state, thread_id),) = g.calls
    assert kind == entry and thread_id is None
    assert type(state) is RAGState
    ctx = state.query_context
    assert type(ctx) is QueryContext and ctx.query is query and ctx.session_id == "s-1"
    assert ctx.history == (history or [])
    if history_kind == "turns":
        assert ctx.history is history
    else:
        assert ctx.history is not history
    assert state.agent_config is cfg and state.metadata_filter is flt
    assert state.chunks == [] and state.answer is None and state.stream_gen is None and state.warnings == []


async def test_each_call_builds_its_own_state():
    g = FakeGraph()
    a = RAGAgent(graph=g, config=config())
    query = Query(text="q")
    await a.ainvoke(query)
    await a.ainvoke(query)
    first, second = g.calls[0][1], g.calls[1][1]
    assert first is not second and first.query_context is not second.query_context
    assert first.query_context.history is not second.query_context.history


@pytest.mark.parametrize("missing", ["session_id", "metadata_filter"])
async def test_query_without_a_field_fails_before_the_graph_runs(missing):
    class Bare:
        text = "q"
        session_id = None
        metadata_filter = None

    setattr(Bare, missing, property(lambda self: (_ for _ in ()).throw(AttributeError(missing))))
    g = FakeGraph()
    with pytest.raises(AttributeError, match=missing):
        await RAGAgent(graph=g, config=config()).ainvoke(Bare())
    assert g.calls == []


# ---- the response ---------------------------------------------------------------------------------


async def test_success_response_shares_the_final_state_lists():
    a = agent(("retrieve", Retrieve()), ("answer", Answer()))
    response = await a.ainvoke(Query(text="why"), history=[{"role": "user", "content": "x"}])
    assert type(response) is AgentResponse
    assert response.output == "A(why|1|None)"
    assert [c.id for c in response.chunks] == ["c-why"]
    assert [w.message for w in response.warnings] == ["w-why"]
    assert response.structured is None and response.metadata == {}


async def test_response_lists_are_the_state_lists_and_output_none_without_answer():
    state_seen = []

    class Keep(Retrieve):
        async def run(self, state):
            state_seen.append(state)
            return await super().run(state)

    response = await agent(("keep", Keep())).ainvoke(Query(text="q"))
    (state,) = state_seen
    assert response.chunks is state.chunks and response.warnings is state.warnings
    state.warnings.append("late")
    assert response.warnings[-1] == "late"
    assert response.output is None


async def test_response_reads_the_object_the_graph_returns():
    final = RAGState(query_context=QueryContext(query=Query(text="other")), agent_config=config(), answer="kept",
                     structured_answer={"k": 1})
    response = await RAGAgent(graph=FakeGraph(result=Ok(final)), config=config()).ainvoke(Query(text="q"))
    assert response.output == "kept" and response.structured == {"k": 1}
    assert response.chunks is final.chunks and response.warnings is final.warnings


def _cycle():
    b = GraphBuilder().add_node("a", Retrieve()).add_node("b", Retrieve())
    b.add_edge("__start__", "a").add_edge("a", "b").add_edge("b", "a")
    return b.compile(max_steps=3)


@pytest.mark.parametrize(
    "make_graph, error_text",
    [
        (lambda: graph(("retrieve", Retrieve()), ("boom", Raise(ValueError("bad value")))), "bad value"),
        (_cycle, "Graph exceeded max_steps=3. Increase max_steps or fix a runaway cycle."),
        (lambda: graph(("boom", Raise(KeyError("missing")))), "'missing'"),
    ],
    ids=["stage-raised", "step-limit", "key-error"],
)
async def test_failed_run_gives_error_response(make_graph, error_text):
    response = await RAGAgent(graph=make_graph(), config=config()).ainvoke(Query(text="q"))
    assert response == AgentResponse(metadata={"error": error_text})
    assert response.output is None and response.structured is None


async def test_error_response_drops_warnings_recorded_before_the_failure():
    a = agent(("answer", Answer()), ("boom", Raise(RuntimeError("late failure"))))
    response = await a.ainvoke(Query(text="q"))
    assert response.warnings == [] and response.chunks == []
    assert response.metadata == {"error": "late failure"}


@pytest.mark.parametrize("result", [None, "text", Ok, Err], ids=["none", "str", "ok-class", "err-class"])
async def test_neither_ok_nor_err_gives_none(result):
    class Odd(FakeGraph):
        async def ainvoke(self, state, *, thread_id=None):
            return result

    assert await RAGAgent(graph=Odd(), config=config()).ainvoke(Query(text="q")) is None


async def test_exception_raised_by_the_graph_reaches_the_caller():
    class Broken(FakeGraph):
        async def ainvoke(self, state, *, thread_id=None):
            raise LookupError("checkpoint store down")

    with pytest.raises(LookupError, match="checkpoint store down"):
        await RAGAgent(graph=Broken(), config=config()).ainvoke(Query(text="q"))


async def test_cancellation_is_not_turned_into_a_response():
    started = asyncio.Event()

    class Hang(Retrieve):
        async def run(self, state):
            started.set()
            await asyncio.sleep(3600)

    task = asyncio.ensure_future(agent(("hang", Hang())).ainvoke(Query(text="q")))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# ---- astream --------------------------------------------------------------------------------------


async def test_astream_yields_the_graph_items_unchanged():
    items = [object(), object(), object()]
    a = RAGAgent(graph=FakeGraph(items=items), config=config())
    got = [s async for s in a.astream(Query(text="q"))]
    assert len(got) == 3 and all(x is y for x, y in zip(got, items))


async def test_astream_over_real_graph_gives_one_state_per_node():
    a = agent(("r1", Retrieve()), ("answer", Answer()), ("r2", Retrieve()))
    states = [s async for s in a.astream(Query(text="z"))]
    assert [type(s) for s in states] == [RAGState] * 3
    assert [s.answer for s in states] == [None, "A(z|0|None)", "A(z|0|None)"]


async def test_astream_builds_nothing_until_iterated():
    reads = []

    class Watched:
        text = "q"
        metadata_filter = None

        @property
        def session_id(self):
            reads.append("session_id")

    g = FakeGraph(items=["x"])
    stream = RAGAgent(graph=g, config=config()).astream(Watched())
    assert reads == [] and g.calls == []
    assert await stream.__anext__() == "x"
    assert reads == ["session_id"] and len(g.calls) == 1
    await stream.aclose()


async def test_astream_failure_reaches_consumer_after_earlier_states():
    g = FakeGraph(items=["one", ValueError("node failed")])
    got = []
    with pytest.raises(ValueError, match="node failed"):
        async for s in RAGAgent(graph=g, config=config()).astream(Query(text="q")):
            got.append(s)
    assert got == ["one"]


async def test_closing_astream_early_closes_the_graph_stream_at_once():
    closed = []

    class Graph(FakeGraph):
        async def _stream(self):
            try:
                yield "first"
                yield "second"
            finally:
                closed.append(True)

    stream = RAGAgent(graph=Graph(), config=config()).astream(Query(text="q"))
    assert await stream.__anext__() == "first"
    await stream.aclose()
    assert closed == [True]


# ---- threads --------------------------------------------------------------------------------------


async def test_follow_up_question_on_a_thread_is_answered(checkpointer):
    cp = checkpointer
    a = agent(("retrieve", Retrieve()), ("answer", Answer()), checkpointer=cp)
    first = await a.ainvoke(Query(text="first"), thread_id="t")
    flt = MetadataFilter(must={"k": "v"})
    second = await a.ainvoke(Query(text="second", metadata_filter=flt), thread_id="t",
                             history=[{"role": "user", "content": "first"}, {"role": "assistant", "content": "A"}])
    assert first.output == "A(first|0|None)"
    assert second.output == f"A(second|2|{flt})"
    assert [c.id for c in second.chunks] == ["c-second"]
    assert [w.message for w in second.warnings] == ["w-second"]
    # the thread holds the latest run's final state
    stored = await cp.aget("t")
    assert stored.query_context.query.text == "second" and stored.answer == second.output


async def test_in_memory_thread_keeps_the_final_state_object():
    cp = MemoryCheckpointer()
    seen = []

    class Keep(Answer):
        async def run(self, state):
            seen.append(state)
            return await super().run(state)

    response = await agent(("answer", Keep()), checkpointer=cp).ainvoke(Query(text="q"), thread_id="t")
    assert cp.stored["t"] is seen[0] and response.warnings is seen[0].warnings


async def test_plain_graph_keeps_its_resume_rule():
    cp = MemoryCheckpointer()
    a = agent(("answer", Answer()), checkpointer=cp)
    await a.ainvoke(Query(text="stored"), thread_id="t")
    fresh = RAGState(query_context=QueryContext(query=Query(text="new")), agent_config=config())
    result = await a._graph.ainvoke(fresh, thread_id="t")
    assert result.value is cp.stored["t"] and result.value.query_context.query.text == "stored"


async def test_failed_save_is_reported_on_the_graph_bus_not_raised():
    class Failing(MemoryCheckpointer):
        async def aput(self, thread_id, state):
            raise OSError("disk full")

    bus, events = PipelineEventBus(), []
    bus.subscribe(CheckpointSaveFailedWarning, events.append)
    bus.subscribe(GraphCompleted, events.append)
    a = agent(("answer", Answer()), checkpointer=Failing(), event_bus=bus)
    response = await a.ainvoke(Query(text="q"), thread_id="t")
    assert response.output == "A(q|0|None)"
    assert [type(e) for e in events] == [GraphCompleted, CheckpointSaveFailedWarning]
    assert events[1].thread_id == "t" and events[1].reason == "disk full"


async def test_failed_run_saves_nothing():
    cp = MemoryCheckpointer()
    a = agent(("answer", Answer()), ("boom", Raise(ValueError("x"))), checkpointer=cp)
    assert (await a.ainvoke(Query(text="q"), thread_id="t")).metadata == {"error": "x"}
    assert cp.puts == [] and cp.stored == {}


async def test_graph_with_its_own_load_step_gets_the_thread():
    class Resuming(CompiledGraph):
        async def _load_checkpoint(self, state, thread_id):
            self.loaded = thread_id
            return state

    g = graph(("answer", Answer()), checkpointer=MemoryCheckpointer())
    g.__class__ = Resuming
    response = await RAGAgent(graph=g, config=config()).ainvoke(Query(text="q"), thread_id="t")
    assert g.loaded == "t" and response.output == "A(q|0|None)"
    assert list(g._checkpointer.stored) == ["t"]


@pytest.mark.parametrize("entry", ["ainvoke", "astream"])
async def test_thread_id_reaches_a_graph_that_is_not_a_compiled_graph(entry):
    g = FakeGraph(items=["s"])
    a = RAGAgent(graph=g, config=config())
    if entry == "ainvoke":
        await a.ainvoke(Query(text="q"), thread_id="t-9")
    else:
        [s async for s in a.astream(Query(text="q"), thread_id="t-9")]
    assert g.calls[0][2] == "t-9"


async def test_astream_follow_up_and_saved_state(checkpointer):
    cp = checkpointer
    a = agent(("retrieve", Retrieve()), ("answer", Answer()), checkpointer=cp)
    [s async for s in a.astream(Query(text="first"), thread_id="t")]
    states = [s async for s in a.astream(Query(text="second"), thread_id="t")]
    assert states[-1].answer == "A(second|0|None)"
    stored = await cp.aget("t")
    assert stored.answer == "A(second|0|None)" and stored is not states[-1]
    # a consumer that stops early saves nothing
    stream = a.astream(Query(text="third"), thread_id="t")
    await stream.__anext__()
    await stream.aclose()
    assert (await cp.aget("t")).answer == "A(second|0|None)"


# ---- many calls at once ---------------------------------------------------------------------------


async def test_thousand_concurrent_calls_each_get_their_own_answer(maybe_checkpointer):
    kw = {"checkpointer": maybe_checkpointer}
    a = agent(("retrieve", Retrieve()), ("answer", Answer()), **kw)
    for t in range(10):  # every thread already holds a conversation
        await a.ainvoke(Query(text="earlier"), thread_id=f"t{t}")

    async def ask(i):
        # a third without a thread, the rest spread over ten shared threads
        thread = None if i % 3 == 0 else f"t{i % 10}"
        history = [{"role": "user", "content": "x"}] * (i % 4)
        return i, await a.ainvoke(Query(text=f"q{i}"), thread_id=thread, history=history)

    results = await asyncio.wait_for(asyncio.gather(*(ask(i) for i in range(1000))), 60)
    for i, response in results:
        assert response.output == f"A(q{i}|{i % 4}|None)"
        assert [c.id for c in response.chunks] == [f"c-q{i}"]
        assert [w.message for w in response.warnings] == [f"w-q{i}"]

"""LangSmithTracer with the real langsmith client, pointed at the fake API (see conftest.py): what
attach subscribes, handlers that finish at once and never disturb a run, and the client's key."""
import asyncio
import inspect
import subprocess
import sys
import textwrap

import pytest

from quenlo.application.graph import END, START, GraphBuilder
from quenlo.application.graph.state import RAGState
from quenlo.domain.entities.config import AgentConfig
from quenlo.domain.entities.query import Query, QueryContext
from quenlo.domain.interfaces.graph import BaseNode
from quenlo.infrastructure.tracing import LangSmithTracer
from quenlo.shared.events import (CheckpointSaveFailedWarning, GraphCompleted, NodeCompleted, NodeStarted,
                                  PipelineEventBus)

LIFECYCLE = [(NodeStarted, "_on_node_started"), (NodeCompleted, "_on_node_completed"),
             (GraphCompleted, "_on_graph_completed")]


class RecordingBus(PipelineEventBus):
    """A bus that also keeps the subscribe calls it received; `fail_at` makes that call raise."""

    def __init__(self, fail_at=None):
        super().__init__()
        self.calls, self.fail_at = [], fail_at

    def subscribe(self, event_type, handler):
        self.calls.append((event_type, handler))
        if len(self.calls) == self.fail_at:
            raise RuntimeError("bus closed")
        super().subscribe(event_type, handler)


def test_attach_subscribes_the_three_lifecycle_handlers_in_order(hub):
    tracer, bus = LangSmithTracer(), RecordingBus()
    assert tracer.attach(bus) is None
    assert bus.calls == [(event, getattr(tracer, handler)) for event, handler in LIFECYCLE]
    assert [h.__self__ for _, h in bus.calls] == [tracer] * 3


def test_a_failing_subscribe_reaches_the_caller_and_earlier_subscriptions_stay(hub):
    tracer, bus = LangSmithTracer(), RecordingBus(fail_at=2)
    with pytest.raises(RuntimeError, match="bus closed"):
        tracer.attach(bus)
    assert len(bus.calls) == 2
    bus.unsubscribe(NodeStarted, tracer._on_node_started)  # the first one was made
    with pytest.raises(ValueError):
        bus.unsubscribe(NodeCompleted, tracer._on_node_completed)  # the second was not


def test_attaching_twice_subscribes_twice_and_unsubscribe_takes_the_tracers_own_handlers(hub):
    tracer, bus = LangSmithTracer(), PipelineEventBus()
    tracer.attach(bus)
    tracer.attach(bus)
    for event, handler in LIFECYCLE:
        # a handler taken from the tracer again counts as the one attach subscribed
        bus.unsubscribe(event, getattr(tracer, handler))
        bus.unsubscribe(event, getattr(tracer, handler))
        with pytest.raises(ValueError):
            bus.unsubscribe(event, getattr(tracer, handler))


@pytest.mark.parametrize("handler", [h for _, h in LIFECYCLE])
@pytest.mark.parametrize("event", [NodeStarted(node_name="n", run_id="r"), None, object()])
def test_a_handler_finishes_at_once_with_none_whatever_it_is_given(hub, handler, event):
    tracer = LangSmithTracer()
    coro = getattr(tracer, handler)(event)
    assert asyncio.iscoroutine(coro)
    with pytest.raises(StopIteration) as done:
        coro.send(None)  # no suspension point
    assert done.value.value is None


class Answer(BaseNode):
    async def run(self, state):
        await asyncio.sleep(0)
        state.answer = f"answer to {state.query_context.query.text}"
        return state


def new_state():
    return RAGState(query_context=QueryContext(query=Query(text="q")),
                    agent_config=AgentConfig(name="agent", prompt_name="default-rag"))


async def run_graph(bus):
    b = GraphBuilder()
    b.add_node("first", Answer())
    b.add_node("second", Answer())
    b.add_edge(START, "first").add_edge("first", "second").add_edge("second", END)
    seen = []
    for event in (NodeStarted, NodeCompleted, GraphCompleted, CheckpointSaveFailedWarning):
        bus.subscribe(event, seen.append)
    result = await b.compile(event_bus=bus).ainvoke(new_state())
    return result, [(type(e).__name__, getattr(e, "node_name", None)) for e in seen]


async def test_a_traced_run_has_the_outcome_of_an_untraced_one_and_sends_nothing(hub):
    plain_result, plain_events = await run_graph(PipelineEventBus())
    tracer, bus = LangSmithTracer("my-project"), PipelineEventBus()
    tracer.attach(bus)
    traced_result, traced_events = await run_graph(bus)
    assert traced_result.value.answer == plain_result.value.answer == "answer to q"
    assert traced_events == plain_events == [("NodeStarted", "first"), ("NodeCompleted", "first"),
                                             ("NodeStarted", "second"), ("NodeCompleted", "second"),
                                             ("GraphCompleted", None)]
    tracer._client.flush(timeout=30)  # whatever the client had queued has been sent now
    assert hub.writes() == []  # no run, trace or feedback reached the service


@pytest.mark.parametrize(
    "args, env_key, project, key",
    [
        ((), None, "quenlo", None),
        (("p",), "key-from-env", "p", "key-from-env"),  # an empty key leaves the choice to the library
        (("p", "explicit-key"), "key-from-env", "p", "explicit-key"),
    ],
)
def test_the_client_gets_the_key_or_none_and_the_project_is_kept(hub, monkeypatch, args, env_key, project, key):
    if env_key is not None:
        monkeypatch.setenv("LANGSMITH_API_KEY", env_key)
    tracer = LangSmithTracer(*args)
    assert sorted(vars(tracer)) == ["_client", "_project"]
    assert tracer._project == project and tracer._client.api_key == key
    from langsmith import Client

    assert isinstance(tracer._client, Client) and tracer._client.api_url == hub.url


def test_keywords_and_signature(hub):
    tracer = LangSmithTracer(api_key="k", project_name="named")
    assert (tracer._project, tracer._client.api_key) == ("named", "k")
    assert str(inspect.signature(LangSmithTracer)) == "(project_name: 'str' = 'quenlo', api_key: 'str' = '') -> 'None'"
    assert LangSmithTracer.__mro__ == (LangSmithTracer, object)


def test_without_the_client_library_the_package_imports_and_construction_names_it():
    code = """
        import sys
        sys.modules["langsmith"] = None  # not installed
        import quenlo
        print("quenlo.infrastructure.tracing" in sys.modules)
        import quenlo.infrastructure.tracing as tracing
        print(tracing.__all__, tracing.LangSmithTracer.__module__)
        try:
            tracing.LangSmithTracer()
        except ImportError as e:
            print(e, type(e.__cause__).__name__)
        """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "False",  # nothing in quenlo imports the tracing package
        "['LangSmithTracer'] quenlo.infrastructure.tracing.langsmith_tracer",
        "Install 'langsmith' to use LangSmithTracer. ModuleNotFoundError",
    ]

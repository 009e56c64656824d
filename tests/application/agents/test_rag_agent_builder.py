"""RAGAgentBuilder: fluent setters, the three required pieces and what build shares with the agent."""
import pytest

from agent_helpers import Answer, MemoryCheckpointer, graph
from quenlo.application.agents import RAGAgent, RAGAgentBuilder
from quenlo.domain.entities.config import AgentConfig, MemoryConfig, OutputConfig, OutputMode, RetrievalConfig
from quenlo.domain.entities.query import Query
from quenlo.shared.errors import ConfigError
from quenlo.shared.events import GraphCompleted, NodeStarted, PipelineEventBus


def test_docs():
    assert RAGAgentBuilder.__doc__.splitlines() == [
        "Fluent builder for RAGAgent.",
        "SRP: agent configuration assembly. Does NOT execute queries.",
        "Pattern: Builder.",
    ]


@pytest.mark.parametrize(
    "setter, value, attribute",
    [
        ("name", "n", "_name"),
        ("prompt", "p", "_prompt"),
        ("pipeline", object(), "_pipeline"),
        ("retrieval", RetrievalConfig(top_k=3), "_retrieval"),
        ("output", OutputConfig(mode=OutputMode.ENFORCE), "_output"),
        ("memory", MemoryConfig(), "_memory"),
        ("stream", False, "_stream"),
        ("checkpointer", MemoryCheckpointer(), "_checkpointer"),
        ("event_bus", PipelineEventBus(), "_event_bus"),
    ],
)
def test_setter_stores_by_reference_and_returns_the_builder(setter, value, attribute):
    b = RAGAgentBuilder()
    assert getattr(b, setter)(value) is b
    assert getattr(b, attribute) is value


def test_fresh_builder_defaults():
    b, other = RAGAgentBuilder(), RAGAgentBuilder()
    assert (b._name, b._prompt, b._pipeline, b._memory, b._stream, b._checkpointer, b._event_bus) == (
        None, None, None, None, False, None, None)
    assert b._retrieval == RetrievalConfig() and b._output == OutputConfig()
    assert b._retrieval is not other._retrieval and b._output is not other._output


@pytest.mark.parametrize(
    "given, message",
    [
        ({}, "RAGAgentBuilder requires a name."),
        ({"name": "n"}, "RAGAgentBuilder requires a prompt name."),
        ({"pipeline": object()}, "RAGAgentBuilder requires a name."),
        ({"name": "n", "pipeline": object()}, "RAGAgentBuilder requires a prompt name."),
        ({"name": "n", "prompt": "p"}, "RAGAgentBuilder requires a compiled pipeline/graph."),
    ],
)
def test_build_names_the_first_missing_piece(given, message):
    b = RAGAgentBuilder()
    for setter, value in given.items():
        getattr(b, setter)(value)
    with pytest.raises(ConfigError) as info:
        b.build()
    assert str(info.value) == message and info.value.args == (message,)


def test_stream_setter_defaults_to_on_and_last_call_wins():
    b = RAGAgentBuilder().name("n").prompt("p").pipeline(object())
    assert b.stream()._stream is True and b.build()._config.stream is True
    assert b.stream(False).build()._config.stream is False


def test_minimal_build():
    g = object()
    agent = RAGAgentBuilder().name("").prompt("").pipeline(g).build()
    assert type(agent) is RAGAgent and agent._graph is g
    assert agent._config == AgentConfig(name="", prompt_name="")
    assert agent._config.memory is None and agent._config.accept_agent_input is False


def test_builds_share_settings_and_graph_but_not_configs():
    g, retrieval, output, memory = object(), RetrievalConfig(top_k=2), OutputConfig(), MemoryConfig()
    b = RAGAgentBuilder().name("n").prompt("p").pipeline(g).retrieval(retrieval).output(output).memory(memory)
    first, second = b.build(), b.build()
    assert first is not second and first._config is not second._config
    for agent in (first, second):
        c = agent._config
        assert (c.name, c.prompt_name) == ("n", "p")
        assert c.retrieval is retrieval and c.output is output and c.memory is memory and agent._graph is g
    b.name("renamed").retrieval(RetrievalConfig())
    assert first._config.name == "n" and first._config.retrieval is retrieval


async def test_checkpointer_and_bus_given_to_the_builder_reach_no_run():
    cp, bus, events = MemoryCheckpointer(), PipelineEventBus(), []
    for cls in (NodeStarted, GraphCompleted):
        bus.subscribe(cls, events.append)
    agent = (RAGAgentBuilder().name("n").prompt("p").pipeline(graph(("answer", Answer())))
             .checkpointer(cp).event_bus(bus).build())
    response = await agent.ainvoke(Query(text="q"), thread_id="t")
    assert response.output == "A(q|0|None)"
    assert cp.gets == [] and cp.puts == [] and events == []

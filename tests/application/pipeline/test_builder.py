import pytest
from stage_ports import make_state

from quenlo.application.graph import END, START, CompiledGraph
from quenlo.application.pipeline import PipelineBuilder
from quenlo.domain.interfaces.graph import BaseNode
from quenlo.shared.errors import GraphConfigError, GraphRecursionError
from quenlo.shared.events import NodeStarted, PipelineEventBus


class Mark(BaseNode):
    """Appends its tag to the state's extra["ran"]."""

    def __init__(self, tag):
        self.tag = tag

    async def run(self, state):
        state.extra.setdefault("ran", []).append(self.tag)
        return state


class Retrieve(Mark):
    pass


async def ran(graph, **kwargs):
    result = await graph.ainvoke(make_state(), **kwargs)
    return result.value.extra.get("ran", [])


@pytest.mark.parametrize("name, label", [(None, "Retrieve"), ("", "Retrieve"), ("generate", "generate")])
def test_a_stage_is_labelled_by_its_name_or_class(name, label):
    stage = Retrieve("r")
    builder = PipelineBuilder()
    assert builder.add_stage(stage, name) is builder
    assert builder._stages == [(label, stage)]


@pytest.mark.parametrize(
    "reranker, config, labels",
    [
        (None, None, ["RetrieverStage"]),
        (Mark("k"), None, ["RetrieverStage", "RerankerStage"]),
        (Mark("k"), {"anything": 1}, ["RetrieverStage", "RerankerStage"]),
    ],
)
def test_retrieval_preset_uses_fixed_labels(reranker, config, labels):
    builder = PipelineBuilder()
    assert builder.retrieval_preset(Retrieve("r"), reranker, config) is builder
    assert [label for label, _ in builder._stages] == labels


def test_retrieval_preset_tests_the_reranker_by_identity_and_goes_through_add_stage():
    class Falsy(Mark):
        def __bool__(self):
            return False

    calls = []

    class Counting(PipelineBuilder):
        def add_stage(self, stage, name=None):
            calls.append(name)
            return super().add_stage(stage, name)

    Counting().retrieval_preset(Retrieve("r"), Falsy("k"))
    assert calls == ["RetrieverStage", "RerankerStage"]


async def test_stages_run_in_order_and_are_announced_under_their_labels():
    bus, started = PipelineEventBus(), []
    bus.subscribe(NodeStarted, lambda e: started.append(e.node_name))
    graph = (PipelineBuilder().add_stage(Mark("1"), "a").add_stage(Mark("2"), "b").add_stage(Mark("3"))
             .build(event_bus=bus))
    assert isinstance(graph, CompiledGraph)
    assert await ran(graph) == ["1", "2", "3"] and started == ["a", "b", "Mark"]


@pytest.mark.parametrize(
    "labels, expected",
    [
        (["a"], ["0"]),
        (["a", "a"], ["1"]),
        (["a", "b", "a"], ["2"]),
        (["a", "b", "c"], ["0", "1", "2"]),
    ],
)
async def test_repeated_labels_run_the_last_stage_under_them_and_never_loop(labels, expected):
    builder = PipelineBuilder()
    for i, label in enumerate(labels):
        builder.add_stage(Mark(str(i)), label)
    assert await ran(builder.build()) == expected


async def test_one_stage_object_under_two_labels_runs_twice():
    stage = Mark("same")
    assert await ran(PipelineBuilder().add_stage(stage, "x").add_stage(stage, "y").build()) == ["same", "same"]


async def test_a_built_graph_does_not_see_later_stages():
    builder = PipelineBuilder().add_stage(Mark("1"))
    first = builder.build()
    builder.add_stage(Mark("2"), "more")
    assert await ran(first) == ["1"] and await ran(builder.build()) == ["1", "2"]


@pytest.mark.parametrize(
    "builder, kwargs, message",
    [
        (lambda: PipelineBuilder(), {}, "Graph has no entry point. Call set_entry_point() or add_edge(START, ...)."),
        (lambda: PipelineBuilder(), {"max_steps": 0}, "max_steps must be >= 1."),
        (lambda: PipelineBuilder().add_stage(Mark("1")), {"max_steps": 0}, "max_steps must be >= 1."),
        (lambda: PipelineBuilder().add_stage(Mark("1"), START), {},
         "'__start__' is reserved and cannot be used as a node name."),
        (lambda: PipelineBuilder().add_stage(Mark("1"), END), {"max_steps": 0},
         "'__end__' is reserved and cannot be used as a node name."),
    ],
)
def test_build_raises_what_the_graph_builder_raises(builder, kwargs, message):
    with pytest.raises(GraphConfigError) as info:
        builder().build(**kwargs)
    assert str(info.value) == message


async def test_the_default_step_limit_is_200():
    def chain(n):
        builder = PipelineBuilder()
        for i in range(n):
            builder.add_stage(Mark(str(i)), f"s{i}")
        return builder.build()

    assert len(await ran(chain(200))) == 200
    result = await chain(201).ainvoke(make_state())
    assert isinstance(result.error, GraphRecursionError)
    assert str(result.error) == "Graph exceeded max_steps=200. Increase max_steps or fix a runaway cycle."


async def test_the_checkpointer_is_handed_to_the_graph():
    class Memory:
        def __init__(self):
            self.stored = {}

        async def aget(self, thread_id):
            return self.stored.get(thread_id)

        async def aput(self, thread_id, state):
            self.stored[thread_id] = state

        async def adelete(self, thread_id):
            self.stored.pop(thread_id, None)

    memory = Memory()
    graph = PipelineBuilder().add_stage(Mark("x")).build(checkpointer=memory)
    assert await ran(graph, thread_id="t") == ["x"]
    assert await ran(graph, thread_id="t") == ["x", "x"]  # the stored state was run again

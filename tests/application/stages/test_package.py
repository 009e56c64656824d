"""The stages package, and what every stage is: a BaseNode[RAGState] whose run is a C++ coroutine."""
import asyncio
import inspect
import json
import subprocess
import sys
import types

import pytest
from stage_ports import FixedRetriever, ScriptedLLM, ScriptedReranker, make_state

import quenlo.application.stages as stages
from quenlo.application.graph.state import RAGState
from quenlo.domain.interfaces.graph import BaseNode
from quenlo.shared.result import Ok


def test_exports_in_order_and_not_the_merger_protocol():
    assert stages.__all__ == ["RetrieverStage", "RerankerStage", "GeneratorStage", "PromptLoaderStage",
                              "ParallelStage", "AggregatorStage", "DefaultMerger"]
    assert not hasattr(stages, "BaseMerger")


STAGES = [
    lambda: stages.RetrieverStage(FixedRetriever(Ok([]))),
    lambda: stages.RerankerStage(ScriptedReranker()),
    lambda: stages.GeneratorStage(ScriptedLLM()),
    lambda: stages.PromptLoaderStage(type("R", (), {"get": lambda self, n: Ok(None)})()),
    lambda: stages.ParallelStage([]),
    lambda: stages.AggregatorStage(),
]


@pytest.mark.parametrize("make", STAGES)
async def test_every_stage_is_a_rag_state_node_with_a_native_coroutine_run(make):
    stage = make()
    cls = type(stage)
    assert isinstance(stage, BaseNode) and cls.__orig_bases__ == (BaseNode[RAGState],)
    assert cls.__module__ == f"quenlo.application.stages.{cls.__module__.rsplit('.', 1)[1]}"
    assert list(inspect.signature(cls.run).parameters) == ["self", "state"]
    state = make_state()
    pending = stage.run(state)
    # the graph adopts this frame into its own step loop instead of driving a Python coroutine
    assert asyncio.iscoroutine(pending) and not isinstance(pending, types.CoroutineType)
    assert await pending is state


def test_modules_load_lazily():
    code = (
        "import json, sys\n"
        "import quenlo.application.stages, quenlo.application.pipeline, quenlo.application.routing\n"
        "print(json.dumps([m in sys.modules for m in ('quenlo.application.reranker_helper',"
        " 'quenlo.application.routing.base')]))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert json.loads(out.strip().splitlines()[-1]) == [False, False]


class KeywordOnlyPorts:
    """Port methods that accept their arguments only in the way the stages must pass them."""

    async def aretrieve(self, *, query, top_k, metadata_filter):
        return Ok([])

    async def arerank(self, *, query, chunks, top_n, score_threshold):
        return Ok(chunks)

    async def ainvoke(self, messages, /):
        return Ok("answer")

    def get(self, name, /):
        return Ok(type("T", (), {"format": lambda self: "prompt"})())


@pytest.mark.parametrize(
    "make",
    [
        lambda p: stages.RetrieverStage(p),
        lambda p: stages.RerankerStage(p),
        lambda p: stages.GeneratorStage(p, p),
        lambda p: stages.PromptLoaderStage(p),
    ],
)
async def test_ports_are_called_by_keyword_or_position_as_fixed(make):
    from quenlo.domain.entities.chunk import Chunk

    state = make_state(chunks=[Chunk(id="a", content="a", document_id="d")])
    assert await make(KeywordOnlyPorts()).run(state) is state
    assert state.warnings == []

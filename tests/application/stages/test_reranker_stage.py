import pytest
from stage_ports import ScriptedReranker, chunk, make_state

from quenlo.application.stages import RerankerStage
from quenlo.domain.entities.config import RetrievalConfig
from quenlo.domain.entities.reranker_config import RerankerConfig
from quenlo.shared.errors import RerankError
from quenlo.shared.events import PipelineWarning
from quenlo.shared.result import Err, Ok


async def test_no_chunks_means_no_call_and_no_change():
    reranker = ScriptedReranker()
    state = make_state()
    state.reranker_scores = {"old": 1.0}
    assert await RerankerStage(reranker).run(state) is state
    assert reranker.calls == [] and state.reranker_scores == {"old": 1.0} and state.warnings == []


@pytest.mark.parametrize(
    "config, retrieval, expected",
    [
        (None, RetrievalConfig(), (5, 0.45)),
        (None, RetrievalConfig(top_n=2, score_threshold=0.7), (2, 0.7)),
        (RerankerConfig(), RetrievalConfig(top_n=2, score_threshold=0.7), (5, 0.0)),
        (RerankerConfig(top_n=3, score_threshold=0.2), RetrievalConfig(), (3, 0.2)),
    ],
)
async def test_limits_come_from_the_override_or_the_agent_settings(config, retrieval, expected):
    reranker = ScriptedReranker()
    chunks = [chunk("a")]
    state = make_state("q?", retrieval=retrieval, chunks=chunks)
    await RerankerStage(reranker, config).run(state)
    (call,) = reranker.calls
    assert (call["top_n"], call["score_threshold"]) == expected
    assert call["query"] == "q?" and call["chunks"] is chunks


@pytest.mark.parametrize(
    "kept, scores",
    [
        ([chunk("x", score=0.9), chunk("y", score=0.5)], {"x": 0.9, "y": 0.5}),
        ([chunk("x", score=0.9), chunk("x", score=0.1)], {"x": 0.1}),
        ([], {}),
    ],
)
async def test_ok_replaces_chunks_and_scores_whole(kept, scores):
    state = make_state(chunks=[chunk("a"), chunk("b")])
    state.reranker_scores = {"a": 0.3, "stale": 9.0}
    await RerankerStage(ScriptedReranker(Ok(kept))).run(state)
    assert state.chunks is kept and state.reranker_scores == scores


async def test_err_warns_and_keeps_chunks_and_scores():
    held = [chunk("a"), chunk("b")]
    state = make_state(chunks=held)
    state.reranker_scores = {"a": 0.3}
    await RerankerStage(ScriptedReranker(Err(RerankError("rate limited")))).run(state)
    assert state.warnings == [PipelineWarning(message="Reranking failed: rate limited", stage="RerankerStage")]
    assert state.chunks is held and state.reranker_scores == {"a": 0.3}


@pytest.mark.parametrize("outcome", [RuntimeError("model crashed"), None, [chunk("loose")]])
async def test_a_raising_or_non_result_reranker_leaves_the_state(outcome):
    held = [chunk("a")]
    state = make_state(chunks=held)
    stage = RerankerStage(ScriptedReranker(outcome))
    if isinstance(outcome, Exception):
        with pytest.raises(RuntimeError, match="model crashed"):
            await stage.run(state)
    else:
        assert await stage.run(state) is state
    assert state.chunks is held and state.reranker_scores == {} and state.warnings == []

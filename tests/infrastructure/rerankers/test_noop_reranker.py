import pytest

from quenlo.domain.entities.chunk import Chunk
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Ok
from quenlo.infrastructure.rerankers.noop_reranker import NoOpReranker


def chunks(*scores):
    return [Chunk(id=str(i), content="", document_id="d", score=s) for i, s in enumerate(scores)]


@pytest.mark.parametrize(
    "scores, top_n, threshold, expected",
    [
        ((), 5, 0.0, []),
        ((0.9, 0.2, 0.7), 5, 0.5, ["0", "2"]),
        ((0.5, 0.4999, 0.6), 5, 0.5, ["2", "0"]),
        ((0.0, -0.1, 0.3), 5, 0.0, ["2", "0"]),
        ((0.4, 0.7, 0.4, 0.7), 10, 0.0, ["1", "3", "0", "2"]),
        ((0.1, 0.2, 0.3), 0, 0.0, []),
        ((0.1, 0.2, 0.3), -1, 0.0, ["2", "1"]),
        ((0.1, float("nan"), 0.3), 5, 0.0, ["2", "0"]),
        ((0.1, 0.2, 0.3), 2, 0.15, ["2", "1"]),
    ],
)
async def test_threshold_then_stable_sort_then_cut(scores, top_n, threshold, expected):
    given = chunks(*scores)
    before = list(given)
    result = await NoOpReranker().arerank(query="", chunks=given, top_n=top_n, score_threshold=threshold)
    assert isinstance(result, Ok) and [c.id for c in result.value] == expected
    assert given == before and all(any(r is g for g in given) for r in result.value)


async def test_default_threshold_and_registration():
    result = await NoOpReranker().arerank("anything", chunks(-0.5, 0.0), 5)
    assert [c.id for c in result.value] == ["1"]
    assert type(AdapterRegistry.reranker().create("noop")) is NoOpReranker
    with pytest.raises(TypeError):
        AdapterRegistry.reranker().create("noop", model="x")

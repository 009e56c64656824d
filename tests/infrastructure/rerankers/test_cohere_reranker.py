import asyncio
import sys

import pytest

from json_post_server import HOLD, Reply
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.interfaces.reranker import BaseReranker
from quenlo.infrastructure.rerankers.cohere_reranker import CohereReranker
from quenlo.shared.errors import RerankError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok

RERANK = "/v2/rerank"


def hits(*pairs):
    """The service's answer: hits of (index, relevance_score), in the order given."""
    return {"id": "r-1", "results": [{"index": i, "relevance_score": s} for i, s in pairs]}


def given(n=4):
    return [Chunk(id=f"c{i}", content=f"text {i}", document_id=f"d{i}", score=0.01 * i, metadata={"n": i})
            for i in range(n)]


def test_construction_defaults_and_settings(cohere_service):
    plain = CohereReranker()
    assert plain._model == "rerank-english-v3.0" == CohereReranker.DEFAULT_MODEL
    assert isinstance(plain, BaseReranker)
    own = CohereReranker("rerank-v3.5", "k-123", timeout=3, anything=object())
    assert own._model == "rerank-v3.5"
    assert CohereReranker(model="m", api_key="")._model == "m"

    class Multilingual(CohereReranker):
        DEFAULT_MODEL = "rerank-multilingual-v3.0"

    assert Multilingual()._model == "rerank-multilingual-v3.0"
    assert Multilingual("x")._model == "x"


async def test_key_reaches_the_service_and_an_empty_key_is_no_key(cohere_service):
    # An empty key must reach the client as None, so the library falls back to its own variable;
    # an empty text would be sent as it is.
    cohere_service.queue(hits(), hits())
    assert await CohereReranker().arerank("q", given(1), 1) == Ok([])
    assert await CohereReranker(api_key="k-123").arerank("q", given(1), 1) == Ok([])
    assert [r.headers["authorization"] for r in cohere_service.requests] == ["Bearer from-env", "Bearer k-123"]


def test_the_clients_own_construction_error_is_not_caught(cohere_service, monkeypatch):
    # No key given and none in the environment: the library refuses, and its error is the caller's.
    import cohere

    monkeypatch.delenv("CO_API_KEY")
    with pytest.raises(cohere.core.api_error.ApiError, match="CO_API_KEY"):
        CohereReranker()


def test_missing_library_is_an_install_hint(monkeypatch):
    monkeypatch.setitem(sys.modules, "cohere", None)
    with pytest.raises(ImportError, match=r"^Install 'cohere' to use CohereReranker\.$") as caught:
        CohereReranker()
    assert isinstance(caught.value.__cause__, ImportError)


@pytest.mark.parametrize("top_n", [2, 10])
async def test_one_request_with_every_text_in_order_and_top_n_unchanged(cohere_service, top_n):
    cohere_service.queue(hits((1, 0.5)))
    chunks = given(3)
    await CohereReranker("my-model").arerank(query="what?", chunks=chunks, top_n=top_n)
    (body,) = cohere_service.bodies(RERANK)
    assert body["query"] == "what?" and body["model"] == "my-model" and body["top_n"] == top_n
    assert body["documents"] == ["text 0", "text 1", "text 2"]


async def test_empty_chunks_still_ask_the_service(cohere_service):
    cohere_service.queue(hits())
    assert await CohereReranker().arerank("q", [], 3) == Ok([])
    assert [b["documents"] for b in cohere_service.bodies(RERANK)] == [[]]


@pytest.mark.parametrize(
    "answer, threshold, expected",
    [
        ([(2, 0.9), (0, 0.4)], 0.5, [("c2", 0.9)]),
        ([(1, 0.5), (3, 0.4999)], 0.5, [("c1", 0.5)]),  # equal to the threshold passes
        ([(3, 0.0), (0, -0.2), (1, 0.3)], None, [("c3", 0.0), ("c1", 0.3)]),  # default 0.0; service order kept
        ([(0, 0.1), (2, 0.8), (1, 0.6)], 0.0, [("c0", 0.1), ("c2", 0.8), ("c1", 0.6)]),  # never re-sorted
        ([(2, 0.7), (2, 0.6)], 0.0, [("c2", 0.7), ("c2", 0.6)]),
        ([], 0.0, []),
    ],
)
async def test_only_the_threshold_is_applied_in_the_services_order(cohere_service, answer, threshold, expected):
    cohere_service.queue(hits(*answer))
    chunks = given(4)
    before = [(c.id, c.score) for c in chunks]
    extra = {} if threshold is None else {"score_threshold": threshold}
    result = await CohereReranker().arerank(query="q", chunks=chunks, top_n=2, **extra)
    assert isinstance(result, Ok)
    assert [(c.id, c.score) for c in result.value] == expected
    by_id = {c.id: c for c in chunks}
    for out in result.value:  # a copy of the input chunk carrying the service's score
        source = by_id[out.id]
        assert out is not source
        assert (out.content, out.document_id) == (source.content, source.document_id)
        assert out.metadata is source.metadata
    assert [(c.id, c.score) for c in chunks] == before


async def test_failures_are_errs_with_the_exceptions_own_text(cohere_service):
    reranker = CohereReranker(api_key="k")
    cohere_service.queue(Reply(400, {"message": "invalid request: bad top_n"}))
    direct = None
    try:
        await reranker._client.rerank(query="q", documents=["a"], model="m", top_n=1)
    except Exception as exc:  # what the client itself raises for that answer
        direct = str(exc)
    assert direct and "bad top_n" in direct
    cohere_service.queue(Reply(400, {"message": "invalid request: bad top_n"}))
    result = await reranker.arerank("q", given(1), 1)
    assert isinstance(result, Err) and type(result.error) is RerankError
    assert str(result.error) == direct

    cohere_service.queue(hits((0, 0.9), (7, 0.8)))
    result = await reranker.arerank("q", given(2), 2)
    assert isinstance(result, Err) and str(result.error) == "list index out of range"

    # A hit below the threshold is never looked up, so its bad index does no harm.
    cohere_service.queue(hits((0, 0.9), (7, 0.1)))
    assert [c.id for c in (await reranker.arerank("q", given(2), 2, 0.5)).value] == ["c0"]

    # Nothing is remembered: the next call works.
    cohere_service.queue(hits((1, 0.3)))
    assert [c.id for c in (await reranker.arerank("q", given(2), 2)).value] == ["c1"]


async def test_a_chunk_without_content_is_an_err_not_a_raise(cohere_service):
    result = await CohereReranker(api_key="k").arerank("q", [given(1)[0], object()], 1)
    assert isinstance(result, Err) and "content" in str(result.error)
    assert cohere_service.requests == []


async def test_cancellation_passes_through_while_the_service_answers(cohere_service):
    cohere_service.queue(HOLD)
    task = asyncio.ensure_future(CohereReranker(api_key="k").arerank("q", given(2), 2))
    assert await asyncio.to_thread(cohere_service.held.acquire, timeout=10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 10)


def test_registered_as_cohere_with_keywords_passed_through(cohere_service):
    registry = AdapterRegistry.reranker()
    assert registry._factories["cohere"] is CohereReranker
    made = registry.create("cohere", model="rerank-v3.5", api_key="k", unused=1)
    assert type(made) is CohereReranker and made._model == "rerank-v3.5"

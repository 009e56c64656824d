import asyncio
import inspect
import re
import uuid

import pytest

from quenlo.application.reranker_helper import rerank
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.reranker_config import RerankerConfig
from quenlo.domain.interfaces.reranker import BaseReranker
from quenlo.shared.errors import RerankError
from quenlo.shared.result import Err, Ok

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


class Recording(BaseReranker):
    def __init__(self, result=None):
        self.result = result
        self.calls = []

    async def arerank(self, *, query, chunks, top_n, score_threshold=0.0):  # by keyword only
        self.calls.append({"query": query, "chunks": chunks, "top_n": top_n, "score_threshold": score_threshold})
        return self.result if self.result is not None else Ok(chunks[:top_n])


async def test_strings_become_fresh_inline_chunks():
    reranker = Recording()
    result = await rerank("refund policy", ["Refunds take 14 days.", "Shipping takes 3."], reranker)
    (call,) = reranker.calls
    assert (call["query"], call["top_n"], call["score_threshold"]) == ("refund policy", 5, 0.0)
    made = call["chunks"]
    assert [c.content for c in made] == ["Refunds take 14 days.", "Shipping takes 3."]
    assert all(type(c) is Chunk and c.document_id == "inline" and c.score == 0.0 and c.metadata == {} for c in made)
    assert all(UUID4.fullmatch(c.id) and uuid.UUID(c.id).version == 4 for c in made)
    assert made[0].id != made[1].id and made[0].metadata is not made[1].metadata
    assert result == Ok(made)


async def test_ids_differ_from_call_to_call():
    ids = set()
    for _ in range(50):
        reranker = Recording()
        await rerank("q", ["a"], reranker)
        ids.add(reranker.calls[0]["chunks"][0].id)
    assert len(ids) == 50


@pytest.mark.parametrize(
    "inputs, wrapped",
    [
        ([Chunk(id="c1", content="a", document_id="d")], False),
        ([], False),
        ([Chunk(id="c1", content="a", document_id="d"), "later string"], False),
        (["first string", 7], True),
    ],
)
async def test_the_first_element_alone_decides(inputs, wrapped):
    reranker = Recording()
    await rerank("q", inputs, reranker)
    passed = reranker.calls[0]["chunks"]
    if wrapped:
        assert passed is not inputs and [c.content for c in passed] == inputs
    else:
        assert passed is inputs and passed == list(inputs)


async def test_settings_and_the_rerankers_result_pass_through_unchanged():
    failure = Err(RerankError("quota"))
    reranker = Recording(failure)
    result = await rerank(query="q", inputs=["a"], reranker=reranker,
                          config=RerankerConfig(top_n=3, score_threshold=0.4))
    assert result is failure
    assert (reranker.calls[0]["top_n"], reranker.calls[0]["score_threshold"]) == (3, 0.4)


async def test_a_raising_reranker_is_not_caught():
    class Broken(BaseReranker):
        async def arerank(self, query, chunks, top_n, score_threshold=0.0):
            raise ConnectionError("down")

    with pytest.raises(ConnectionError):
        await rerank("q", ["a"], Broken())


def test_signature():
    assert asyncio.iscoroutinefunction(rerank)
    params = inspect.signature(rerank).parameters
    assert list(params) == ["query", "inputs", "reranker", "config"] and params["config"].default is None

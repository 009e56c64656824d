import asyncio
import gc
import warnings

import pytest

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.domain.interfaces.retriever import BaseRetriever
from quenlo.shared.errors import RetrievalError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok
from quenlo.infrastructure.retrievers import HybridRetriever


def c(id, content="", score=0.0):
    return Chunk(id=id, content=content or id, document_id="d", score=score, metadata={"from": content})


class Fixed(BaseRetriever):
    def __init__(self, outcome):
        self.outcome = outcome
        self.calls = []

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        self.calls.append((query, top_k, metadata_filter))
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


def scored(result):
    assert isinstance(result, Ok)
    return [(ch.id, ch.score) for ch in result.value]


async def test_worked_example_fuses_by_rank_and_keeps_the_last_object():
    a, b = Fixed(Ok([c("x", "A"), c("y", "A")])), Fixed(Ok([c("y", "B"), c("z", "B")]))
    result = await HybridRetriever([a, b]).aretrieve("q")
    assert scored(result) == [("y", 1 / 62 + 1 / 61), ("x", 1 / 61), ("z", 1 / 62)]
    assert result.value[0].content == "B" and result.value[0].metadata is b.outcome.value[0].metadata
    assert b.outcome.value[0].score == 0.0  # the sub-retrievers' chunks are not touched


@pytest.mark.parametrize(
    "lists, k, top_k, expected",
    [
        ([["x"], ["y"]], 60, 20, [("x", 1 / 61), ("y", 1 / 61)]),  # equal scores: first seen first
        ([["x", "y", "x"]], 60, 20, [("x", 1 / 61 + 1 / 63), ("y", 1 / 62)]),
        ([["a", "b", "c"], ["d", "e", "f"], ["g", "h", "i"]], 60, 3, [("a", 1 / 61), ("d", 1 / 61), ("g", 1 / 61)]),
        ([["a", "b"], ["b", "a"]], 60, 0, []),
        ([["a", "b", "c"]], 60, -1, [("a", 1 / 61), ("b", 1 / 62)]),
        ([["a", "b", "c"]], 60, None, [("a", 1 / 61), ("b", 1 / 62), ("c", 1 / 63)]),
        ([["a", "b"]], 0, 20, [("a", 1.0), ("b", 0.5)]),
        ([["a", "b"]], 0.5, 20, [("a", 1 / 1.5), ("b", 1 / 2.5)]),
        ([["a", "b"]], 10**20, 20, [("a", 1 / (10**20 + 1)), ("b", 1 / (10**20 + 2))]),
    ],
)
async def test_fusion(lists, k, top_k, expected):
    retrievers = [Fixed(Ok([c(i, score=100.0 - n) for n, i in enumerate(ids)])) for ids in lists]
    result = await HybridRetriever(retrievers, k=k).aretrieve("q", top_k=top_k)
    assert scored(result) == expected  # the same float sums as a sequential loop
    assert all(r.calls == [("q", top_k, None)] for r in retrievers)


async def test_failed_retrievers_are_left_out():
    good = Fixed(Ok([c("a"), c("b")]))
    for bad in (Fixed(Err(RetrievalError("down"))), Fixed(ValueError("boom")), Fixed("not a result")):
        assert scored(await HybridRetriever([bad, good]).aretrieve("q")) == [("a", 1 / 61), ("b", 1 / 62)]
    assert await HybridRetriever([Fixed(Err(RetrievalError("down"))), Fixed(Ok([]))]).aretrieve("q") == Ok([])


async def test_a_total_outage_is_an_err_naming_each_failure():
    result = await HybridRetriever([Fixed(Err(RetrievalError("index down"))), Fixed(TimeoutError("slow"))]).aretrieve("q")
    assert isinstance(result, Err) and type(result.error) is RetrievalError
    assert str(result.error) == "All 2 retrievers failed: [0] Fixed: index down; [1] Fixed raised TimeoutError: slow"
    assert await HybridRetriever([]).aretrieve("q") == Ok([])
    assert await HybridRetriever([Fixed(Ok([])), Fixed(Ok([]))]).aretrieve("q") == Ok([])


async def test_sub_retrievers_run_concurrently_through_asyncio_gather(monkeypatch):
    started, gathered = [], []
    release = asyncio.Event()

    class Waits(BaseRetriever):
        def __init__(self, id):
            self.id = id

        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            started.append(self.id)
            if len(started) == 3:
                release.set()
            await release.wait()  # only returns once all three are running
            return Ok([c(self.id)])

    real_gather = asyncio.gather
    monkeypatch.setattr(asyncio, "gather", lambda *a, **kw: gathered.append(kw) or real_gather(*a, **kw))
    f = MetadataFilter(should={"a": 1})
    result = await asyncio.wait_for(HybridRetriever([Waits("1"), Waits("2"), Waits("3")]).aretrieve("q", 5, f), 5)
    assert [ch.id for ch in result.value] == ["1", "2", "3"] and gathered == [{"return_exceptions": True}]


async def test_errors_outside_the_results_are_raised():
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        await HybridRetriever([Fixed(Ok([c("a"), c("b")]))], k=-2).aretrieve("q")
    with pytest.raises(TypeError):
        await HybridRetriever([Fixed(Ok([c("a")]))]).aretrieve("q", top_k="2")

    made = Fixed(Ok([]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(AttributeError):
            await HybridRetriever([made, object()]).aretrieve("q")
        gc.collect()
    assert not [w for w in caught if "never awaited" in str(w.message)]


async def test_registered_as_hybrid():
    made = AdapterRegistry.retriever().create("hybrid", retrievers=[Fixed(Ok([c("a")]))], k=1)
    assert type(made) is HybridRetriever and made._k == 1
    assert scored(await made.aretrieve("q")) == [("a", 0.5)]


class ClearsOnId(Chunk):
    """A chunk whose id read empties a list (the results being fused)."""

    def __init__(self, id, victim):
        super().__init__(id=id, content=id, document_id="d")
        self.__dict__["_victim"] = victim

    def __getattribute__(self, name):
        if name == "id":
            object.__getattribute__(self, "__dict__")["_victim"].clear()
        return object.__getattribute__(self, name)


class ClassRaises:
    """An outcome whose __class__ lookup (as isinstance makes it) raises."""

    @property
    def __class__(self):
        raise LookupError("no class today")


async def test_fusion_reads_results_that_caller_code_changes(monkeypatch):
    # The gathered list is emptied by the first chunk's id: every outcome is still fused.
    from quenlo.infrastructure.retrievers import hybrid_retriever

    gathered = []

    async def gather(*coroutines, return_exceptions):
        for made in coroutines:
            made.close()
        return gathered

    monkeypatch.setattr(hybrid_retriever, "asyncio", type("A", (), {"gather": staticmethod(gather)}))
    gathered += [Ok([ClearsOnId("x", gathered), c("y")])] + [Ok([c(f"z{i}")]) for i in range(50)]
    result = await HybridRetriever([Fixed(Ok([]))] * 51).aretrieve("q", top_k=None)
    assert scored(result)[:3] == [("x", 1 / 61), ("z0", 1 / 61), ("z1", 1 / 61)] and len(result.value) == 52

    gathered[:] = [ClassRaises(), Ok([c("a")])]
    with pytest.raises(LookupError, match="no class today"):
        await HybridRetriever([Fixed(Ok([]))] * 2).aretrieve("q")

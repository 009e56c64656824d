import array
import asyncio
import math
import random
import threading

import pytest

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.shared.errors import VectorStoreError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore, _cosine, _matches_filter


def chunk(i, **metadata):
    return Chunk(id=f"c{i}", content=f"text {i}", document_id="doc", metadata=metadata)


async def filled(vectors, metadata=None):
    store = InMemoryVectorStore()
    chunks = [chunk(i, **(metadata[i] if metadata else {})) for i in range(len(vectors))]
    assert await store.aadd_chunks(chunks, vectors) == Ok([c.id for c in chunks])
    return store, chunks


# The rule written out plainly: the oracle for the randomised comparisons below.
def reference_search(pairs, query, top_k, f):
    def cos(a, b):
        dot = sum(x * y for x, y in zip(a, b))
        na, nb = math.sqrt(sum(x * x for x in a)), math.sqrt(sum(x * x for x in b))
        return 0.0 if na == 0 or nb == 0 else dot / (na * nb)

    def ok(c):
        if f is None:
            return True
        meta = c.metadata
        if any(meta.get(k) != v for k, v in f.must.items()):
            return False
        if any(meta.get(k) == v for k, v in f.must_not.items()):
            return False
        return not f.should or any(meta.get(k) == v for k, v in f.should.items())

    hits = [(c.id, cos(query, v)) for c, v in pairs if ok(c)]
    hits.sort(key=lambda h: h[1], reverse=True)
    return hits[:top_k]


@pytest.mark.parametrize(
    "query, stored, expected",
    [
        ([3, 4], [4, 3], 0.96),
        ([3, 4], [3, 4, 12], 25 / 65),  # dot over the shared prefix, norms over whole vectors
        ([3, 4, 12], [3, 4], 25 / 65),
        ([3, 4], [-3, -4], -1.0),
        ([0, 0], [1, 2], 0.0),
        ([1, 2], [0.0, 0.0], 0.0),
        ([], [1, 2], 0.0),
        ([1, 2], [], 0.0),
        ([True, 0], [1.0, 0], 1.0),
    ],
)
async def test_cosine_rule(query, stored, expected):
    store, _ = await filled([stored])
    result = await store.asimilarity_search(query)
    assert isinstance(result, Ok) and result.value[0].score == pytest.approx(expected)
    assert _cosine(query, stored) == pytest.approx(expected)


async def test_order_is_best_first_stable_and_keeps_negative_and_nan_scores():
    vectors = [[1, 0], [0, 1], [-1, 0], [1, 0], [float("nan"), 1], [2, 0], [0.6, 0.8]]
    store, _ = await filled(vectors)
    found = (await store.asimilarity_search([1, 0], top_k=None)).value
    ids = [c.id for c in found]
    # equal scores in the order added; the NaN-scored chunk sorts somewhere but breaks nothing
    numeric = [i for i in ids if i != "c4"]
    assert numeric == ["c0", "c3", "c5", "c6", "c1", "c2"]
    assert len(ids) == 7 and math.isnan(next(c.score for c in found if c.id == "c4"))


@pytest.mark.parametrize(
    "top_k, expected",
    [(20, 3), (50, 3), (0, 0), (-1, 2), (-3, 0), (-50, 0), (None, 3), (True, 1), (10**30, 3), (-(10**30), 0)],
)
async def test_top_k_follows_the_slice_rule(top_k, expected):
    store, _ = await filled([[1, 0], [1, 1], [0, 1]])
    found = (await store.asimilarity_search(embedding=[1, 0], top_k=top_k)).value
    assert [c.id for c in found] == ["c0", "c1", "c2"][:expected]


FILTER_CASES = [
    (None, {"c0", "c1", "c2", "c3", "c4"}),
    (MetadataFilter(), {"c0", "c1", "c2", "c3", "c4"}),
    (MetadataFilter(must={"page": 1}), {"c0", "c1", "c2"}),  # 1 == 1.0 == True
    (MetadataFilter(must={"page": "1"}), {"c3"}),
    (MetadataFilter(must={"lang": None}), {"c1", "c2", "c3", "c4"}),  # absent key is None
    (MetadataFilter(must_not={"lang": None}), {"c0"}),
    (MetadataFilter(should={"lang": "en", "tags": ["a", "b"]}), {"c0", "c4"}),
    (MetadataFilter(must={"page": 1}, should={"lang": "fr", "tags": ["a"]}), set()),
    (MetadataFilter(must={"page": 1.0}, must_not={"lang": "en"}), {"c1", "c2"}),
    (MetadataFilter(must={"lang": "EN"}), set()),
]
FILTER_META = [
    {"page": 1, "lang": "en"},
    {"page": 1.0},
    {"page": True},
    {"page": "1"},
    {"tags": ["a", "b"]},
]


@pytest.mark.parametrize("f, expected", FILTER_CASES)
async def test_metadata_filter(f, expected):
    store, chunks = await filled([[1, i] for i in range(5)], FILTER_META)
    found = (await store.asimilarity_search([1, 0], metadata_filter=f)).value
    assert {c.id for c in found} == expected
    assert {c.id for c in chunks if _matches_filter(c, f)} == expected


async def test_results_share_metadata_and_store_keeps_callers_chunks_but_copies_vectors():
    vector = [1.0, 0.0]
    store, chunks = await filled([vector, [0.0, 1.0]], [{"k": 1}, {"k": 2}])
    vector[0] = -1.0  # the stored row is a copy
    chunks[1].metadata["k"] = 1  # the stored chunk is the caller's object
    found = (await store.asimilarity_search([1, 0], metadata_filter=MetadataFilter(must={"k": 1}))).value
    assert [c.id for c in found] == ["c0", "c1"] and found[0].score == 1.0
    found[0].score = 99.0
    found[0].metadata["seen"] = True
    assert chunks[0].score == 0.0 and chunks[0].metadata["seen"] is True
    assert found[0] is not chunks[0]


async def test_vectors_of_different_lengths_and_buffer_inputs():
    store, _ = await filled([[1, 0, 0, 5], [1], array.array("d", [0.5, 0.5]), (2.0, 0.0)])
    assert list(store._embeddings[2]) == [0.5, 0.5] and len(store._embeddings) == len(store._chunks) == 4
    found = (await store.asimilarity_search(array.array("f", [1, 0]))).value
    assert [c.id for c in found] == ["c1", "c3", "c2", "c0"]


async def test_matches_a_plain_python_implementation_of_the_rule():
    rng = random.Random(7)
    dims = 48
    vectors = [[rng.gauss(0, 1) for _ in range(dims)] for _ in range(3000)]  # large enough to score off the GIL
    vectors[10] = list(vectors[5])  # exact ties
    vectors[20] = [0.0] * dims
    vectors[30] = vectors[30][:20]
    metadata = [{"g": i % 10, "even": i % 2 == 0} for i in range(3000)]
    store, chunks = await filled(vectors, metadata)
    query = [rng.gauss(0, 1) for _ in range(dims)]
    for top_k, f in [
        (20, None),
        (None, None),
        (7, MetadataFilter(must={"g": 3})),
        (-5, MetadataFilter(must_not={"g": 3}, should={"even": True, "g": 1})),
        (3000, MetadataFilter(must={"g": 0.0})),
    ]:
        got = [(c.id, c.score) for c in (await store.asimilarity_search(query, top_k, f)).value]
        want = reference_search(zip(chunks, vectors), query, top_k, f)
        assert [g[0] for g in got] == [w[0] for w in want]
        assert [g[1] for g in got] == pytest.approx([w[1] for w in want], rel=1e-12, abs=1e-12)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.asimilarity_search([1, 0], metadata_filter=MetadataFilter(must=None)),
         "'NoneType' object has no attribute 'items'"),
        (lambda s: s.asimilarity_search([1, 0], top_k="3"),
         "slice indices must be integers or None or have an __index__ method"),
        (lambda s: s.asimilarity_search([1, 0], top_k=2.0),
         "slice indices must be integers or None or have an __index__ method"),
        (lambda s: s.asimilarity_search(["a", 1]), "embedding[0] is not a number: 'a'"),
        (lambda s: s.asimilarity_search(None), "embedding must be a sequence of numbers, not NoneType"),
        (lambda s: s.asimilarity_search([1, 0], metadata_filter={"must": {}}), "'dict' object has no attribute 'must'"),
        (lambda s: s.adelete([["unhashable"]]), "unhashable type: 'list'"),
    ],
)
async def test_bad_input_is_an_err_and_changes_nothing(call, message):
    store, chunks = await filled([[1, 0], [0, 1]])
    result = await call(store)
    assert isinstance(result, Err) and type(result.error) is VectorStoreError
    assert str(result.error) == message
    assert store._chunks == chunks and [list(v) for v in store._embeddings] == [[1.0, 0.0], [0.0, 1.0]]


async def test_filter_is_not_evaluated_on_an_empty_store():
    store = InMemoryVectorStore()
    assert await store.asimilarity_search([1, 0], metadata_filter=MetadataFilter(must=None)) == Ok([])
    assert await store.asimilarity_search(None) == Ok([])
    assert isinstance(await store.asimilarity_search([1], top_k="x"), Err)


@pytest.mark.parametrize(
    "chunks, embeddings, message",
    [
        ([chunk(0), chunk(1)], [[1.0]], "aadd_chunks needs one embedding per chunk: got 2 chunks and 1 embeddings; nothing was stored."),
        ([chunk(0)], [], "aadd_chunks needs one embedding per chunk: got 1 chunks and 0 embeddings; nothing was stored."),
        ([chunk(0), chunk(1)], [[1.0], [2.0, "x"]], "embeddings[1][1] is not a number: 'x'"),
        ([chunk(0), chunk(1)], [[1.0], None], "embeddings[1] must be a sequence of numbers, not NoneType"),
        ([chunk(0), chunk(1)], [[1.0], [10**400]], "int too large to convert to float"),
        ([chunk(0), "not a chunk"], [[1.0], [2.0]], "'str' object has no attribute 'id'"),
        (None, [], "chunks must be iterable, not NoneType"),
    ],
)
async def test_a_bad_batch_stores_nothing(chunks, embeddings, message):
    store, before = await filled([[1.0, 1.0]])
    result = await store.aadd_chunks(chunks, embeddings)
    assert isinstance(result, Err) and str(result.error) == message
    assert store._chunks == before and len(store._embeddings) == 1
    assert [c.id for c in (await store.asimilarity_search([1, 1])).value] == ["c0"]


async def test_add_keeps_duplicates_and_delete_removes_every_copy():
    store = InMemoryVectorStore()
    a, b = chunk(0), chunk(1)
    assert await store.aadd_chunks([], []) == Ok([])
    assert await store.aadd_chunks([a, b, a], [[1, 0], [0, 1], [1, 1]]) == Ok(["c0", "c1", "c0"])
    assert [c.id for c in (await store.asimilarity_search([1, 0])).value] == ["c0", "c0", "c1"]
    old_list = store._chunks
    assert await store.adelete(["missing"]) == Ok(None) and len(store._chunks) == 3
    assert await store.adelete([]) == Ok(None)
    assert await store.adelete(("c0",)) == Ok(None)
    assert store._chunks == [b] and store._chunks is not old_list
    assert [list(v) for v in store._embeddings] == [[0.0, 1.0]]
    found = (await store.asimilarity_search([0, 1])).value
    assert [(c.id, c.score) for c in found] == [("c1", 1.0)]


async def test_construction_by_registry_ignores_keywords():
    store = AdapterRegistry.vector_store().create("in-memory", collection="default", url="")
    assert isinstance(store, InMemoryVectorStore) and store._chunks == [] and len(store._embeddings) == 0
    other = InMemoryVectorStore()
    await store.aadd_chunks([chunk(0)], [[1.0]])
    assert await other.asimilarity_search([1.0]) == Ok([])
    with pytest.raises(TypeError):
        InMemoryVectorStore([1])


def test_searches_on_other_threads_while_adding():
    # Searches drop the GIL while they score; adds from another thread must wait, not corrupt.
    store = InMemoryVectorStore()
    rng = random.Random(3)
    asyncio.run(store.aadd_chunks([chunk(i) for i in range(2000)], [[rng.random() for _ in range(64)] for _ in range(2000)]))
    errors = []

    def searcher():
        async def run():
            for _ in range(30):
                result = await store.asimilarity_search([1.0] * 64, top_k=5)
                if not isinstance(result, Ok) or len(result.value) != 5:
                    errors.append(result)
        asyncio.run(run())

    threads = [threading.Thread(target=searcher) for _ in range(3)]
    for t in threads:
        t.start()

    async def adder():
        for i in range(30):
            await store.aadd_chunks([chunk(10_000 + i)], [[rng.random() for _ in range(64)]])
            await store.adelete([f"c{i}"])

    asyncio.run(adder())
    for t in threads:
        t.join()
    assert errors == [] and len(store._chunks) == len(store._embeddings) == 2000


async def test_deepcopy_and_pickle_keep_the_rows():
    import copy
    import pickle

    store, _ = await filled([[1, 0], [0.6, 0.8, 2.0], []], [{"g": 1}, {"g": 2}, {"g": 1}])
    for twin in (copy.deepcopy(store), pickle.loads(pickle.dumps(store))):
        assert [list(v) for v in twin._embeddings] == [[1.0, 0.0], [0.6, 0.8, 2.0], []]
        assert await twin.asimilarity_search([1, 0]) == await store.asimilarity_search([1, 0])
        await twin.adelete(["c0"])
        assert len(store._embeddings) == 3 and len(twin._embeddings) == 2

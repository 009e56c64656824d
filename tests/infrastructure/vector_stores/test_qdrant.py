"""QdrantVectorStore against qdrant-client's in-process database (":memory:")."""
import sys
import uuid

import pytest

qdrant_client = pytest.importorskip("qdrant_client", reason="qdrant-client is not installed for this interpreter")
from qdrant_client import models

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.shared.errors import VectorStoreError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok
from quenlo.infrastructure.vector_stores import qdrant as qdrant_module
from quenlo.infrastructure.vector_stores.qdrant import QdrantVectorStore, _QdrantClientManager


def fresh(**kwargs):
    kwargs.setdefault("url", ":memory:")
    return QdrantVectorStore(f"c-{uuid.uuid4().hex}", **kwargs)


def chunk(id, text="text", doc="doc", **metadata):
    return Chunk(id=id, content=text, document_id=doc, metadata=metadata)


@pytest.mark.parametrize(
    "ids",
    [
        ["plain", "5", "0", "with space/and:colon", "ünïcode"],
        # a UUID written in capitals, or without dashes, is not the canonical form the database
        # hands back, so it must come back exactly as given, not normalised
        ["6F9619FF-8B86-D011-B42D-00C04FC964FF", "6f9619ff8b86d011b42d00c04fc964ff", str(uuid.uuid4())],
    ],
)
async def test_ids_round_trip_and_delete_reaches_the_same_points(ids):
    store = fresh()
    vectors = [[1.0, float(i)] for i in range(len(ids))]
    assert await store.aadd_chunks([chunk(i) for i in ids], vectors) == Ok(ids)
    found = await store.asimilarity_search([1.0, 0.0], top_k=50)
    assert sorted(c.id for c in found.value) == sorted(ids)
    assert await store.adelete(ids[:1]) == Ok(None)
    left = await store.asimilarity_search([1.0, 0.0], top_k=50)
    assert sorted(c.id for c in left.value) == sorted(ids[1:])


async def test_rewriting_an_id_replaces_its_point():
    store = fresh()
    await store.aadd_chunks([chunk("a", content="old")], [[1.0, 0.0]])
    await store.aadd_chunks([chunk("a", content="new")], [[1.0, 0.0]])
    found = (await store.asimilarity_search([1.0, 0.0])).value
    assert [(c.id, c.content) for c in found] == [("a", "new")]


async def test_record_layout_scores_and_order():
    store = fresh()
    chunks = [
        chunk("a", "alpha", "d1", lang="en", page=3),
        chunk("b", "beta", "d2", content="from metadata", document_id="meta-doc"),
        chunk("c", "gamma", "d3"),
    ]
    await store.aadd_chunks(chunks, [[1.0, 0.0], [0.6, 0.8], [0.0, 1.0]])
    found = (await store.asimilarity_search([1.0, 0.0], top_k=2)).value
    assert [c.id for c in found] == ["a", "b"]
    assert found[0].content == "alpha" and found[0].document_id == "d1"
    assert found[0].metadata == {"lang": "en", "page": 3}
    # a metadata key named like a field wins, and never shows in the returned metadata
    assert (found[1].content, found[1].document_id, found[1].metadata) == ("from metadata", "meta-doc", {})
    assert found[0].score == pytest.approx(1.0) and found[1].score == pytest.approx(0.6)
    # the stored payload itself
    points = await store._client.scroll(store._collection, with_payload=True)
    payloads = {p.payload["_chunk_id"]: p.payload for p in points[0]}
    assert list(payloads["a"]) == ["content", "document_id", "lang", "page", "_chunk_id"]


async def test_only_paired_chunks_are_written_and_reported():
    store = fresh()
    result = await store.aadd_chunks([chunk("a"), chunk("b"), chunk("c")], [[1.0, 0.0], [0.0, 1.0]])
    assert result == Ok(["a", "b"])
    found = (await store.asimilarity_search([1.0, 0.0])).value
    assert sorted(c.id for c in found) == ["a", "b"]


@pytest.mark.parametrize(
    "point_id, expected",
    [(7, "7"), (0, "0"), ("0b4e3b1c-8c44-4a8f-9a4e-2f1d5e6c7b8a", "0b4e3b1c-8c44-4a8f-9a4e-2f1d5e6c7b8a")],
)
async def test_point_written_without_chunk_id_reads_back_under_its_point_id_text(point_id, expected):
    # Points another writer put into the collection carry no saved chunk id: the chunk takes the
    # point id's text, whether the database handed back an int or a UUID.
    store = fresh()
    await store.aadd_chunks([chunk("own")], [[0.0, 1.0]])
    payload = {"content": "foreign", "document_id": "d", "lang": "en"}
    await store._client.upsert(store._collection, points=[models.PointStruct(id=point_id, vector=[1.0, 0.0], payload=payload)])
    found = (await store.asimilarity_search([1.0, 0.0], top_k=1)).value
    assert [(type(c.id), c.id, c.content, c.metadata) for c in found] == [(str, expected, "foreign", {"lang": "en"})]


async def test_no_embeddings_writes_nothing_and_creates_no_collection():
    store = fresh()
    assert await store.aadd_chunks([chunk("a")], []) == Ok([])
    assert not await store._client.collection_exists(store._collection)
    assert store._ensured is False


@pytest.mark.parametrize(
    "distance, vector_size, expected_distance, expected_size",
    [
        ("cosine", 0, models.Distance.COSINE, 3),
        ("DOT", 0, models.Distance.DOT, 3),
        ("Euclid", 5, models.Distance.EUCLID, 5),
        ("manhattan", 0, models.Distance.MANHATTAN, 3),
        ("euclidean", 0, models.Distance.COSINE, 3),  # not a name of the table: cosine
    ],
)
async def test_collection_is_created_on_first_write(distance, vector_size, expected_distance, expected_size):
    store = fresh(distance=distance, vector_size=vector_size)
    assert store._distance == distance.lower()
    vector = [1.0, 0.0, 0.0] + [0.0] * (expected_size - 3)
    result = await store.aadd_chunks([chunk("a")], [vector])
    assert result == Ok(["a"])
    info = await store._client.get_collection(store._collection)
    params = info.config.params.vectors
    assert (params.size, params.distance) == (expected_size, expected_distance)


async def test_collection_is_checked_once_per_store(monkeypatch):
    store = fresh()
    asked = []
    real = store._client.collection_exists

    async def counting(name):
        asked.append(name)
        return await real(name)

    monkeypatch.setattr(store._client, "collection_exists", counting)
    await store.aadd_chunks([chunk("a")], [[1.0, 0.0]])
    await store.aadd_chunks([chunk("b")], [[0.0, 1.0]])
    assert asked == [store._collection]
    # a second store over the same collection checks again, finds it and creates nothing
    other = QdrantVectorStore(store._collection, url=":memory:")
    await other.aadd_chunks([chunk("c")], [[1.0, 1.0]])
    assert asked == [store._collection] * 2
    assert len((await store.asimilarity_search([1.0, 0.0])).value) == 3


def missing_on_call(name):
    raise AttributeError("collection_exists")


async def missing_on_await(name):
    raise AttributeError("collection_exists")


@pytest.mark.parametrize("collection_exists", [missing_on_call, missing_on_await])
async def test_client_without_collection_exists_scans_collections(monkeypatch, collection_exists):
    store = fresh()
    monkeypatch.setattr(store._client, "collection_exists", collection_exists)
    assert await store.aadd_chunks([chunk("a")], [[1.0, 0.0]]) == Ok(["a"])
    assert store._ensured is True
    assert [c.id for c in (await store.asimilarity_search([1.0, 0.0])).value] == ["a"]
    # found by the scan on a second store: no second creation (which the database would refuse)
    other = QdrantVectorStore(store._collection, url=":memory:")
    assert await other.aadd_chunks([chunk("b")], [[0.0, 1.0]]) == Ok(["b"])


async def test_failed_collection_check_leaves_store_unensured(monkeypatch):
    store = fresh()

    async def broken(name):
        raise RuntimeError("database unreachable")

    monkeypatch.setattr(store._client, "collection_exists", broken)
    result = await store.aadd_chunks([chunk("a")], [[1.0, 0.0]])
    assert type(result) is Err and str(result.error) == "database unreachable"
    assert store._ensured is False
    monkeypatch.undo()
    assert await store.aadd_chunks([chunk("a")], [[1.0, 0.0]]) == Ok(["a"])


def cond(key, value):
    return models.FieldCondition(key=key, match=models.MatchValue(value=value))


@pytest.mark.parametrize(
    "f, expected",
    [
        (None, None),
        (MetadataFilter(), None),
        (MetadataFilter(must={"a": "w"}), models.Filter(must=[cond("a", "w")], should=None, must_not=None)),
        (MetadataFilter(should={"a": "w"}), models.Filter(must=None, should=[cond("a", "w")], must_not=None)),
        (MetadataFilter(must_not={"d": 4}), models.Filter(must=None, should=None, must_not=[cond("d", 4)])),
        (
            MetadataFilter(must={"a": "w", "b": True}, should={"c": "y"}, must_not={"d": 4}),
            models.Filter(must=[cond("a", "w"), cond("b", True)], should=[cond("c", "y")], must_not=[cond("d", 4)]),
        ),
    ],
)
def test_filter_translation(f, expected):
    assert fresh()._build_qdrant_filter(f) == expected


@pytest.mark.parametrize(
    "operation",
    [
        lambda s: s.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must=None)),
        lambda s: s.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={"k": None})),  # MatchValue refuses None
        lambda s: s.asimilarity_search([1.0, 0.0]),  # no collection yet
        lambda s: s.aadd_chunks([Chunk(id="a", content="", document_id="", metadata=7)], [[1.0]]),
        lambda s: s.aadd_chunks(None, [[1.0]]),
        lambda s: s.adelete(None),
    ],
)
async def test_failures_come_back_as_err(operation):
    result = await operation(fresh())
    assert type(result) is Err and type(result.error) is VectorStoreError
    assert str(result.error)


async def test_not_a_mapping_message():
    result = await fresh().aadd_chunks([Chunk(id="a", content="", document_id="", metadata=7)], [[1.0]])
    assert str(result.error) == "'int' object is not a mapping"


def test_manager_shares_clients_per_resolved_pair(monkeypatch):
    monkeypatch.delenv("QDRANT_URL", raising=False)
    monkeypatch.delenv("QDRANT_API_KEY", raising=False)
    assert _QdrantClientManager() is _QdrantClientManager()
    a, b = fresh(api_key="k1"), fresh(api_key="k1")
    c = fresh(api_key="k2")
    assert a._client is b._client and a._client is not c._client
    assert a._collection != b._collection
    assert _QdrantClientManager._clients[(":memory:", "k1")] is a._client


@pytest.mark.parametrize(
    "url, api_key, env, expected_key, expected_call",
    [
        ("", "", {}, ("http://localhost:6333", ""), {"url": "http://localhost:6333", "api_key": None}),
        ("http://given:1", "", {"QDRANT_URL": "http://env:2"}, ("http://given:1", ""), {"url": "http://given:1", "api_key": None}),
        ("", "", {"QDRANT_URL": "", "QDRANT_API_KEY": "ek"}, ("", "ek"), {"url": "", "api_key": "ek"}),
        ("", "own", {"QDRANT_URL": ":memory:", "QDRANT_API_KEY": "ek"}, (":memory:", "own"), {"location": ":memory:"}),
    ],
)
def test_connection_settings_resolve_in_priority(monkeypatch, url, api_key, env, expected_key, expected_call):
    made = []

    class Recorder:
        def __init__(self, **kwargs):
            made.append(kwargs)

    monkeypatch.setattr(qdrant_client, "AsyncQdrantClient", Recorder)
    monkeypatch.setattr(_QdrantClientManager, "_clients", {})
    for name in ("QDRANT_URL", "QDRANT_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    store = QdrantVectorStore("c", url=url, api_key=api_key)
    assert made == [expected_call]
    assert list(_QdrantClientManager._clients) == [expected_key]
    QdrantVectorStore("other", url=url, api_key=api_key)
    assert len(made) == 1


def test_missing_library_raises_chained_import_error(monkeypatch):
    monkeypatch.setattr(_QdrantClientManager, "_clients", {})
    monkeypatch.setitem(sys.modules, "qdrant_client", None)
    with pytest.raises(ImportError, match=r"^Install 'qdrant-client' to use QdrantVectorStore\.$") as info:
        QdrantVectorStore("c", url=":memory:")
    assert isinstance(info.value.__cause__, ImportError)
    assert _QdrantClientManager._clients == {}


def test_construction_errors():
    with pytest.raises(TypeError):
        QdrantVectorStore(url=":memory:")
    with pytest.raises(AttributeError):
        QdrantVectorStore("c", url=":memory:", distance=3)


def test_registered_under_its_key():
    assert AdapterRegistry.vector_store().create("qdrant", collection="c", url=":memory:").__class__ is QdrantVectorStore
    assert qdrant_module.QdrantVectorStore is QdrantVectorStore


@pytest.mark.parametrize("kwargs", [{"url": 1}, {"url": object()}, {"url": ":memory:", "api_key": 5}])
def test_connection_settings_must_be_text(monkeypatch, kwargs):
    monkeypatch.setattr(_QdrantClientManager, "_clients", {})
    with pytest.raises(TypeError, match="must be a str"):
        QdrantVectorStore("c", **kwargs)
    assert _QdrantClientManager._clients == {}

"""ChromaVectorStore against chromadb's PersistentClient on a temporary directory."""
import sys
import uuid

import pytest

chromadb = pytest.importorskip("chromadb", reason="chromadb is not installed for this interpreter")

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.shared.errors import VectorStoreError
from quenlo.shared.result import Err, Ok
from quenlo.infrastructure.vector_stores.chroma import ChromaVectorStore, _ChromaClientManager


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    return str(tmp_path_factory.mktemp("chroma"))


@pytest.fixture
def store(db_path):
    return ChromaVectorStore(f"coll-{uuid.uuid4().hex}", path=db_path)


def chunk(id, text="text", doc="doc", **metadata):
    return Chunk(id=id, content=text, document_id=doc, metadata=metadata)


@pytest.mark.parametrize(
    "f, where",
    [
        (None, None),
        (MetadataFilter(), None),
        (MetadataFilter(must={"p": 1}), {"p": {"$eq": 1}}),
        (MetadataFilter(must_not={"q": 2}), {"q": {"$ne": 2}}),
        # one should entry stands alone: the database refuses an $or of one condition
        (MetadataFilter(should={"r": 3}), {"r": {"$eq": 3}}),
        (MetadataFilter(should={"r": 3, "s": 4}), {"$or": [{"r": {"$eq": 3}}, {"s": {"$eq": 4}}]}),
        (MetadataFilter(must={"p": 1}, must_not={"q": 2}), {"$and": [{"p": {"$eq": 1}}, {"q": {"$ne": 2}}]}),
        (MetadataFilter(must={"p": 1}, should={"r": 3}), {"$and": [{"p": {"$eq": 1}}, {"r": {"$eq": 3}}]}),
        (
            MetadataFilter(must={"p": 1, "q": 2}, must_not={"r": 3}, should={"s": 4, "t": 5}),
            {"$and": [{"p": {"$eq": 1}}, {"q": {"$eq": 2}}, {"r": {"$ne": 3}}, {"$or": [{"s": {"$eq": 4}}, {"t": {"$eq": 5}}]}]},
        ),
    ],
)
async def test_filter_translation_is_sent_as_where(store, monkeypatch, f, where):
    assert store._build_chroma_filter(f) == where
    sent = []
    real = store._collection.query
    monkeypatch.setattr(store._collection, "query", lambda **kw: sent.append(kw) or real(**kw))
    await store.aadd_chunks([chunk("a", p=1)], [[1.0, 0.0]])
    result = await store.asimilarity_search([1.0, 0.0], top_k=3, metadata_filter=f)
    assert type(result) is Ok
    assert sent == [{"query_embeddings": [[1.0, 0.0]], "n_results": 3, "where": where,
                     "include": ["documents", "metadatas", "distances"]}]


async def test_record_layout_and_scores(store):
    chunks = [chunk("a", "alpha", "d1", lang="en"), chunk("b", "beta", "d2", document_id="from-meta"), chunk("c", "gamma", "d3")]
    assert await store.aadd_chunks(chunks, [[1.0, 0.0], [0.0, 1.0], [0.6, 0.8]]) == Ok(["a", "b", "c"])
    assert chunks[1].metadata == {"document_id": "from-meta"}  # the caller's mapping is left alone
    found = (await store.asimilarity_search([1.0, 0.0], top_k=3)).value
    assert [c.id for c in found] == ["a", "c", "b"]
    a, c, b = found
    assert (a.content, a.document_id, a.metadata) == ("alpha", "d1", {"lang": "en"})
    assert (b.document_id, b.metadata) == ("from-meta", {})
    # the default space is squared L2: 1 - |q - v|^2
    assert [x.score for x in found] == pytest.approx([1.0, 1.0 - 0.8, 1.0 - 2.0], abs=1e-5)


async def test_upsert_replaces_and_delete_removes(store):
    await store.aadd_chunks([chunk("a", "old"), chunk("b")], [[1.0, 0.0], [0.0, 1.0]])
    await store.aadd_chunks([chunk("a", "new")], [[1.0, 0.0]])
    assert [(c.id, c.content) for c in (await store.asimilarity_search([1.0, 0.0], top_k=1)).value] == [("a", "new")]
    assert await store.adelete(["a", "not-stored"]) == Ok(None)
    assert [c.id for c in (await store.asimilarity_search([1.0, 0.0])).value] == ["b"]


async def test_search_that_matches_nothing_is_empty(store):
    await store.aadd_chunks([chunk("a", lang="en")], [[1.0, 0.0]])
    assert await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={"lang": "fr"})) == Ok([])


@pytest.mark.parametrize(
    "operation",
    [
        lambda s: s.aadd_chunks([chunk("a"), chunk("b")], [[1.0, 0.0]]),  # lengths the database refuses
        lambda s: s.aadd_chunks([Chunk(id="a", content="", document_id="", metadata=7)], [[1.0]]),
        lambda s: s.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must=None)),
        lambda s: s.asimilarity_search([1.0, 0.0], top_k="many"),
        lambda s: s.adelete(None),
    ],
)
async def test_failures_come_back_as_err(store, operation):
    await store.aadd_chunks([chunk("z")], [[1.0, 0.0]])
    result = await operation(store)
    assert type(result) is Err and type(result.error) is VectorStoreError and str(result.error)
    # nothing of a refused write was kept
    assert [c.id for c in (await store.asimilarity_search([1.0, 0.0])).value] == ["z"]


def test_one_client_per_path(db_path, tmp_path, monkeypatch):
    assert _ChromaClientManager() is _ChromaClientManager()
    made = []
    real = chromadb.PersistentClient
    monkeypatch.setattr(chromadb, "PersistentClient", lambda **kw: made.append(kw) or real(**kw))
    other = str(tmp_path / "other")
    a = ChromaVectorStore("first", path=other, url="ignored")
    b = ChromaVectorStore("second", other)
    assert made == [{"path": other}]
    assert _ChromaClientManager._clients[other] is _ChromaClientManager().get(other)
    assert a._collection.name == "first" and b._collection.name == "second"


def test_missing_library_raises_chained_import_error(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "chromadb", None)
    with pytest.raises(ImportError, match=r"^Install 'chromadb' to use ChromaVectorStore\.$") as info:
        ChromaVectorStore("coll", path=str(tmp_path / "none"))
    assert isinstance(info.value.__cause__, ImportError)
    assert str(tmp_path / "none") not in _ChromaClientManager._clients


def test_construction_needs_a_collection(db_path):
    with pytest.raises(TypeError):
        ChromaVectorStore(path=db_path)


@pytest.mark.parametrize("path", [None, 1, object(), ["dir"]])
def test_a_path_that_is_not_a_path_is_refused(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        ChromaVectorStore("coll", path=path)
    assert list(tmp_path.iterdir()) == []


def test_a_path_like_object_is_a_path(tmp_path):
    store = ChromaVectorStore("coll", path=tmp_path / "pathlike")
    assert (tmp_path / "pathlike").is_dir() and store._collection.name == "coll"

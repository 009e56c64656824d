"""Every database store answers a metadata filter as the in-memory store does on the same data.

One table of filters, run against each real database (in-process or local) and against
InMemoryVectorStore; the ids found must be the same set.
"""
import importlib.util
import uuid

import pytest

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.shared.result import Ok
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore

# lang is missing on some records, so must_not and None comparisons see absent keys
ROWS = [
    ("a", {"lang": "en", "page": 1, "draft": True}),
    ("b", {"lang": "de", "page": 2, "draft": False}),
    ("c", {"lang": "en", "page": 2}),
    ("d", {"page": 3, "draft": False}),
    ("e", {"lang": "fr", "draft": True}),
    ("f", {}),
]

FILTERS = [
    None,
    MetadataFilter(),
    MetadataFilter(must={"lang": "en"}),
    MetadataFilter(must={"lang": "en", "page": 2}),
    MetadataFilter(must={"page": 2}),
    MetadataFilter(must={"draft": True}),
    MetadataFilter(must={"lang": "xx"}),
    MetadataFilter(must_not={"lang": "en"}),  # keeps the records without lang
    MetadataFilter(must_not={"draft": False, "page": 1}),
    MetadataFilter(should={"lang": "fr"}),
    MetadataFilter(should={"lang": "de", "page": 3}),
    MetadataFilter(must={"lang": "en"}, should={"page": 1, "draft": True}),
    MetadataFilter(must_not={"lang": "de"}, should={"page": 2}),
    MetadataFilter(must={"page": 2}, must_not={"lang": "de"}, should={"lang": "en", "draft": True}),
]


def vector(i):
    return [1.0, 0.1 * (i + 1), 0.05 * i]


def installed(name):
    return importlib.util.find_spec(name) is not None


async def qdrant_store(request, tmp_path):
    from quenlo.infrastructure.vector_stores.qdrant import QdrantVectorStore

    return QdrantVectorStore(f"agree-{uuid.uuid4().hex}", url=":memory:")


async def chroma_store(request, tmp_path):
    from quenlo.infrastructure.vector_stores.chroma import ChromaVectorStore

    return ChromaVectorStore(f"agree-{uuid.uuid4().hex}", path=str(tmp_path))


async def pgvector_store(request, tmp_path):
    from quenlo.infrastructure.vector_stores.pgvector import PgVectorStore

    table = type("Store", (PgVectorStore,), {"TABLE": f"agree_{uuid.uuid4().hex}"})
    return table(request.getfixturevalue("pg_dsn"))


STORES = [
    pytest.param(qdrant_store, id="qdrant",
                 marks=pytest.mark.skipif(not installed("qdrant_client"), reason="qdrant-client is not installed")),
    pytest.param(chroma_store, id="chroma",
                 marks=pytest.mark.skipif(not installed("chromadb"), reason="chromadb is not installed")),
    pytest.param(pgvector_store, id="pgvector"),  # pg_dsn skips, saying why, without its server
]


@pytest.fixture(params=STORES)
async def filled_pair(request, tmp_path):
    chunks = [Chunk(id=i, content=f"text {i}", document_id="doc", metadata=m) for i, m in ROWS]
    vectors = [vector(n) for n in range(len(ROWS))]
    reference = InMemoryVectorStore()
    await reference.aadd_chunks(chunks, vectors)
    store = await request.param(request, tmp_path)
    assert await store.aadd_chunks(chunks, vectors) == Ok([i for i, _ in ROWS])
    return reference, store


@pytest.mark.parametrize("f", FILTERS, ids=repr)
async def test_database_answers_filters_as_the_in_memory_store(filled_pair, f):
    reference, store = filled_pair
    expected = await reference.asimilarity_search([1.0, 0.0, 0.0], top_k=50, metadata_filter=f)
    got = await store.asimilarity_search([1.0, 0.0, 0.0], top_k=50, metadata_filter=f)
    assert type(got) is Ok, got
    assert sorted(c.id for c in got.value) == sorted(c.id for c in expected.value)
    by_id = {c.id: c for c in got.value}
    for c in expected.value:
        assert by_id[c.id].metadata == c.metadata and by_id[c.id].content == c.content

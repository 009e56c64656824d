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


async def milvus_store(request, tmp_path):
    from quenlo.infrastructure.vector_stores.milvus import MilvusVectorStore

    uri = str(request.getfixturevalue("tmp_path_factory").getbasetemp() / "agree-milvus.db")
    return MilvusVectorStore(f"agree_{uuid.uuid4().hex}", uri=uri, dim=3)


async def pgvector_store(request, tmp_path):
    from quenlo.infrastructure.vector_stores.pgvector import PgVectorStore

    table = type("Store", (PgVectorStore,), {"TABLE": f"agree_{uuid.uuid4().hex}"})
    return table(request.getfixturevalue("pg_dsn"))


STORES = [
    pytest.param(qdrant_store, id="qdrant",
                 marks=pytest.mark.skipif(not installed("qdrant_client"), reason="qdrant-client is not installed")),
    pytest.param(chroma_store, id="chroma",
                 marks=pytest.mark.skipif(not installed("chromadb"), reason="chromadb is not installed")),
    pytest.param(milvus_store, id="milvus",
                 marks=pytest.mark.skipif(not (installed("pymilvus") and installed("milvus_lite")),
                                          reason="pymilvus with milvus-lite is not installed")),
    pytest.param(pgvector_store, id="pgvector"),  # pg_dsn skips, saying why, without its server
]


@pytest.mark.parametrize("make_store", STORES)
async def test_database_answers_filters_as_the_in_memory_store(request, tmp_path, make_store):
    chunks = [Chunk(id=i, content=f"text {i}", document_id="doc", metadata=m) for i, m in ROWS]
    vectors = [vector(n) for n in range(len(ROWS))]
    reference = InMemoryVectorStore()
    await reference.aadd_chunks(chunks, vectors)
    store = await make_store(request, tmp_path)
    assert await store.aadd_chunks(chunks, vectors) == Ok([i for i, _ in ROWS])

    # every filter of the table is tried; the failure lists all that disagree
    disagreements = []
    for f in FILTERS:
        expected = await reference.asimilarity_search([1.0, 0.0, 0.0], top_k=50, metadata_filter=f)
        got = await store.asimilarity_search([1.0, 0.0, 0.0], top_k=50, metadata_filter=f)
        want = sorted((c.id, c.content, sorted(c.metadata.items())) for c in expected.value)
        have = sorted((c.id, c.content, sorted(c.metadata.items())) for c in got.value) if type(got) is Ok else got
        if have != want:
            disagreements.append((f, want, have))
    assert disagreements == []

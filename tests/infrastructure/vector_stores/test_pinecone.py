"""PineconeVectorStore through the real `pinecone` client against the fake service of tests/fakes
(pinecone_server.py): the client finds the control plane through PINECONE_CONTROLLER_HOST, the
fake's describe answer sends it back to the same server over plain http for the data plane, and
the fake keeps the vectors, so a write is found by a later search."""
import sys
import threading
import uuid
from pathlib import Path

import pytest

pinecone = pytest.importorskip("pinecone", reason="pinecone is not installed for this interpreter")

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fakes"))

from pinecone_server import Body, Failure, PineconeServer  # noqa: E402

from quenlo.domain.entities.chunk import Chunk  # noqa: E402
from quenlo.domain.entities.query import MetadataFilter  # noqa: E402
from quenlo.shared.errors import VectorStoreError  # noqa: E402
from quenlo.shared.registry import AdapterRegistry  # noqa: E402
from quenlo.shared.result import Err, Ok  # noqa: E402
from quenlo.infrastructure.vector_stores.pinecone import (  # noqa: E402
    PineconeVectorStore,
    _build_pinecone_filter,
    _PineconeIndexManager,
)

KEY = "test-key"


@pytest.fixture(scope="module")
def server():
    s = PineconeServer().start()
    yield s
    s.stop()


@pytest.fixture(autouse=True)
def service(server, monkeypatch):
    monkeypatch.setenv("PINECONE_CONTROLLER_HOST", server.root)
    monkeypatch.delenv("PINECONE_API_KEY", raising=False)
    server.reset()
    yield server
    server.reset()


def new_index(server, dimension=2):
    name = f"idx-{uuid.uuid4().hex[:12]}"
    server.create_index(name, dimension)
    return name


def store(server, namespace="", dimension=2, **kwargs):
    return PineconeVectorStore(new_index(server, dimension), KEY, namespace, **kwargs)


def chunk(id, text="text", doc="doc", **metadata):
    return Chunk(id=id, content=text, document_id=doc, metadata=metadata)


# ---- the filter document ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "f, expected",
    [
        (None, None),
        (MetadataFilter(), None),
        (MetadataFilter(must={"a": "w"}), {"a": {"$eq": "w"}}),
        (MetadataFilter(must={"a": "w", "b": "x"}), {"$and": [{"a": {"$eq": "w"}}, {"b": {"$eq": "x"}}]}),
        (MetadataFilter(must_not={"a": "w"}), {"a": {"$ne": "w"}}),
        # one should entry is still a group
        (MetadataFilter(should={"a": "w"}), {"$or": [{"a": {"$eq": "w"}}]}),
        (
            MetadataFilter(should={"c": "y", "d": "z"}, must_not={"b": "x"}, must={"a": "w"}),
            {"$and": [{"a": {"$eq": "w"}}, {"b": {"$ne": "x"}}, {"$or": [{"c": {"$eq": "y"}}, {"d": {"$eq": "z"}}]}]},
        ),
        # values keep their type
        (MetadataFilter(must={"page": 3, "draft": True}, must_not={"score": 0.5}),
         {"$and": [{"page": {"$eq": 3}}, {"draft": {"$eq": True}}, {"score": {"$ne": 0.5}}]}),
    ],
)
def test_filter_translation(f, expected):
    got = _build_pinecone_filter(f)
    assert got == expected
    # True == 1 for ==; the types must match too
    assert repr(got) == repr(expected)


# ---- writing and searching through the service ----------------------------------------------

async def test_round_trip_record_layout_and_order(service):
    s = store(service, "ns")
    chunks = [
        chunk("a", "alpha", "d1", lang="en", page=3),
        chunk("b", "beta", "d2", content="from metadata", document_id="meta-doc"),
        chunk("c", "gamma", "d3"),
    ]
    assert await s.aadd_chunks(chunks, [[1.0, 0.0], [0.6, 0.8], [0.0, 1.0]]) == Ok(["a", "b", "c"])
    [upsert] = service.bodies("vectors/upsert")
    assert upsert["namespace"] == "ns"
    assert upsert["vectors"][0] == {"id": "a", "values": [1.0, 0.0],
                                    "metadata": {"content": "alpha", "document_id": "d1", "lang": "en", "page": 3}}
    # a metadata key named like a field wins over the field
    assert upsert["vectors"][1]["metadata"] == {"content": "from metadata", "document_id": "meta-doc"}

    found = await s.asimilarity_search([1.0, 0.0], top_k=2)
    assert [c.id for c in found.value] == ["a", "b"]
    first, second = found.value
    assert (first.content, first.document_id, first.metadata) == ("alpha", "d1", {"lang": "en", "page": 3})
    assert (second.content, second.document_id, second.metadata) == ("from metadata", "meta-doc", {})
    assert first.score == pytest.approx(1.0) and second.score == pytest.approx(0.6)
    [query] = service.bodies("query")
    assert (query["topK"], query["includeMetadata"], query["namespace"], query["vector"]) == (2, True, "ns", [1.0, 0.0])
    assert "filter" not in query


@pytest.mark.parametrize(
    "f, expected_ids",
    [
        (None, ["a", "b", "c", "d"]),
        (MetadataFilter(), ["a", "b", "c", "d"]),
        (MetadataFilter(must={"lang": "en"}), ["a", "c"]),
        (MetadataFilter(must={"lang": "en", "page": 2}), ["c"]),
        (MetadataFilter(must_not={"lang": "en"}), ["b", "d"]),
        (MetadataFilter(should={"lang": "de"}), ["b"]),
        (MetadataFilter(must={"page": 2}, must_not={"lang": "de"}, should={"lang": "en", "page": 9}), ["c"]),
    ],
)
async def test_search_sends_the_filter_and_the_service_applies_it(service, f, expected_ids):
    s = store(service)
    rows = [("a", {"lang": "en", "page": 1}), ("b", {"lang": "de", "page": 2}), ("c", {"lang": "en", "page": 2}),
            ("d", {"page": 3})]
    await s.aadd_chunks([chunk(i, **m) for i, m in rows], [[1.0, 0.1 * n] for n in range(4)])
    found = await s.asimilarity_search([1.0, 0.0], top_k=10, metadata_filter=f)
    assert [c.id for c in found.value] == expected_ids
    [query] = service.bodies("query")
    assert query.get("filter") == _build_pinecone_filter(f)


async def test_search_returns_the_services_matches_as_given(service):
    s = store(service)
    service.queue(Body({"matches": [
        {"id": "z", "score": 0.123456789012345, "values": [], "metadata": {"document_id": "d", "k": [1, 2]}},
        {"id": "y", "score": 7, "values": [], "metadata": {"content": "only content"}},
        {"id": "x", "score": -0.5, "values": [], "metadata": {}},
    ], "namespace": ""}))
    found = (await s.asimilarity_search([1.0, 0.0], top_k=1)).value  # top_k is not applied again
    assert [(c.id, c.content, c.document_id, c.metadata) for c in found] == [
        ("z", "", "d", {"k": [1, 2]}), ("y", "only content", "", {}), ("x", "", "", {})]
    assert [c.score for c in found] == [0.123456789012345, 7, -0.5]


async def test_only_paired_chunks_are_written_but_every_id_is_returned(service):
    s = store(service)
    result = await s.aadd_chunks([chunk("a"), chunk("b"), chunk("c")], [[1.0, 0.0], [0.0, 1.0]])
    assert result == Ok(["a", "b", "c"])
    assert [v["id"] for v in service.bodies("vectors/upsert")[0]["vectors"]] == ["a", "b"]
    found = await s.asimilarity_search([1.0, 0.0])
    assert sorted(c.id for c in found.value) == ["a", "b"]


async def test_chunks_given_as_an_iterator_are_read_once(service):
    s = store(service)
    result = await s.aadd_chunks(iter([chunk("a"), chunk("b")]), [[1.0, 0.0]])
    assert result == Ok(["a", "b"])
    assert [v["id"] for v in service.bodies("vectors/upsert")[0]["vectors"]] == ["a"]


@pytest.mark.parametrize(
    "chunks, embeddings, sent_ids, returned",
    [
        ([], [], [], []),  # sent too: one upsert per call, whatever its size
        ([chunk("a", "one"), chunk("a", "two")], [[1.0, 0.0], [0.0, 1.0]], ["a", "a"], ["a", "a"]),
    ],
)
async def test_every_call_makes_one_upsert(service, chunks, embeddings, sent_ids, returned):
    s = store(service)
    assert await s.aadd_chunks(chunks, embeddings) == Ok(returned)
    [upsert] = service.bodies("vectors/upsert")
    assert [v["id"] for v in upsert["vectors"]] == sent_ids


async def test_stores_on_one_index_share_its_handle_and_keep_their_namespaces(service):
    name = new_index(service)
    red, blue = PineconeVectorStore(name, KEY, "red"), PineconeVectorStore(name, KEY, namespace="blue")
    assert red._index is blue._index
    await red.aadd_chunks([chunk("r")], [[1.0, 0.0]])
    await blue.aadd_chunks([chunk("b")], [[1.0, 0.0]])
    assert [c.id for c in (await red.asimilarity_search([1.0, 0.0])).value] == ["r"]
    assert [c.id for c in (await blue.asimilarity_search([1.0, 0.0])).value] == ["b"]
    assert await red.adelete(["r", "b"]) == Ok(None)
    assert (await red.asimilarity_search([1.0, 0.0])).value == []
    assert [c.id for c in (await blue.asimilarity_search([1.0, 0.0])).value] == ["b"]
    assert [b["namespace"] for b in service.bodies("vectors/upsert")] == ["red", "blue"]
    assert [b["namespace"] for b in service.bodies("query")] == ["red", "blue", "red", "blue"]
    assert service.bodies("vectors/delete") == [{"namespace": "red", "ids": ["r", "b"]}]
    assert service.describes() == [name]


async def test_operations_finish_without_suspending(service):
    s = store(service)
    for operation in (s.aadd_chunks([chunk("a")], [[1.0, 0.0]]), s.asimilarity_search([1.0, 0.0]), s.adelete(["a"])):
        with pytest.raises(StopIteration) as done:
            operation.send(None)
        assert type(done.value.value) is Ok


# ---- failures come back as Err ---------------------------------------------------------------

@pytest.mark.parametrize(
    "operation, reply",
    [
        (lambda s: s.asimilarity_search([1.0, 0.0]), Failure(400, "the service refused it")),
        (lambda s: s.aadd_chunks([chunk("a")], [[1.0, 0.0]]), Failure(400, "the service refused it")),
        (lambda s: s.adelete(["a"]), Failure(400, "the service refused it")),
        # a match without metadata fails the whole search
        (lambda s: s.asimilarity_search([1.0, 0.0]), Body({"matches": [{"id": "a", "score": 1.0, "values": []},
                                                                       {"id": "b", "score": 0.5, "values": [],
                                                                        "metadata": None}]})),
        # the service refuses a vector of another dimension, and metadata it cannot store
        (lambda s: s.aadd_chunks([chunk("a")], [[1.0, 0.0, 0.0]]), None),
        (lambda s: s.aadd_chunks([chunk("a", tags=None)], [[1.0, 0.0]]), None),
        # the client refuses to delete nothing
        (lambda s: s.adelete([]), None),
        # bad caller input
        (lambda s: s.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must=None)), None),
        (lambda s: s.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(should=[("k", "v")])), None),
        (lambda s: s.aadd_chunks(None, [[1.0, 0.0]]), None),
        (lambda s: s.adelete(None), None),
    ],
)
async def test_failures_come_back_as_err(service, operation, reply):
    s = store(service)
    if reply is not None:
        service.queue(reply)
    result = await operation(s)
    assert type(result) is Err and type(result.error) is VectorStoreError
    assert str(result.error)
    if isinstance(reply, Failure):
        assert reply.message in str(result.error)


async def test_a_chunk_whose_metadata_is_not_a_mapping_fails_before_anything_is_sent(service):
    s = store(service)
    result = await s.aadd_chunks([chunk("a"), Chunk(id="b", content="", document_id="", metadata=7)],
                                 [[1.0, 0.0], [0.0, 1.0]])
    assert type(result) is Err and str(result.error) == "'int' object is not a mapping"
    assert service.bodies("vectors/upsert") == []


# ---- the index manager -----------------------------------------------------------------------

@pytest.fixture
def manager(monkeypatch):
    m = _PineconeIndexManager()
    monkeypatch.setattr(m, "_indexes", {})
    return m


def test_one_handle_per_key_and_index(service, manager):
    assert _PineconeIndexManager() is manager
    first, second = new_index(service), new_index(service)
    a, b = PineconeVectorStore(first, KEY), PineconeVectorStore(first, KEY, "other")
    c, d = PineconeVectorStore(first, "another-key"), PineconeVectorStore(second, KEY)
    assert a._index is b._index
    assert len({id(s._index) for s in (a, c, d)}) == 3
    assert list(manager._indexes) == [(KEY, first), ("another-key", first), (KEY, second)]
    assert service.describes() == [first, first, second]
    assert [r.headers["api-key"] for r in service.requests] == [KEY, "another-key", KEY]


def test_an_empty_api_key_reaches_the_client_as_it_is(service, manager, monkeypatch):
    name = new_index(service)
    with pytest.raises(pinecone.errors.PineconeValueError, match="API key"):
        PineconeVectorStore(name, "")
    assert manager._indexes == {}
    # the client then takes its own setting
    monkeypatch.setenv("PINECONE_API_KEY", "from-the-environment")
    s = PineconeVectorStore(name, "")
    assert list(manager._indexes) == [("", name)] and manager._indexes[("", name)] is s._index
    assert service.requests[-1].headers["api-key"] == "from-the-environment"


def test_a_failed_construction_stores_nothing_and_is_tried_again(service, manager):
    name = f"idx-{uuid.uuid4().hex[:12]}"
    with pytest.raises(pinecone.errors.NotFoundError):
        PineconeVectorStore(name, KEY)
    assert manager._indexes == {}
    service.create_index(name, 2)
    assert PineconeVectorStore(name, KEY)._index is manager._indexes[(KEY, name)]
    assert service.describes() == [name, name]


def test_missing_library_raises_chained_import_error_each_time(service, manager, monkeypatch):
    name = new_index(service)
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, "pinecone", None)
        for _ in range(2):
            with pytest.raises(ImportError, match=r"^Install 'pinecone' to use PineconeVectorStore\.$") as info:
                PineconeVectorStore(name, KEY)
            assert isinstance(info.value.__cause__, ImportError)
            assert manager._indexes == {}
    PineconeVectorStore(name, KEY)
    assert list(manager._indexes) == [(KEY, name)]


def test_threads_asking_for_one_index_at_once_make_one_handle(service, manager):
    name = new_index(service)
    start = threading.Barrier(8)
    handles, errors = [], []

    def construct():
        try:
            start.wait(10)
            handles.append(PineconeVectorStore(name, KEY)._index)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=construct) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and len(handles) == 8
    assert all(h is handles[0] for h in handles)
    assert service.describes() == [name]


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        (("idx",), {}, TypeError),  # api_key has no default
        ((), {"collection": "idx", "url": "http://x", "api_key": KEY}, TypeError),  # nor does index_name
        ((5, KEY), {}, TypeError),
        (("idx", None), {}, TypeError),
    ],
)
def test_construction_errors(manager, args, kwargs, error):
    with pytest.raises(error):
        PineconeVectorStore(*args, **kwargs)
    assert manager._indexes == {}


def test_registered_under_its_key_and_ignores_other_keywords(service):
    name = new_index(service)
    s = AdapterRegistry.vector_store().create("pinecone", index_name=name, api_key=KEY, collection="c", url="u")
    assert type(s) is PineconeVectorStore and s._namespace == ""

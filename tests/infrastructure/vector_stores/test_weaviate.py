"""WeaviateVectorStore. No Weaviate server can run here, so the client is a stand-in injected
through the client manager (weaviate.connect_to_custom replaced): it keeps objects per
collection, answers near_vector by cosine similarity with the library's own result classes
(Object, MetadataReturn, QueryReturn) and evaluates the library's own filter objects, and it
records every call. The filter translation is checked against weaviate-client's Filter objects
as the client turns them into the gRPC message it sends."""
import math
import subprocess
import sys
import threading
import time
import uuid
from uuid import UUID

import pytest

weaviate = pytest.importorskip("weaviate", reason="weaviate-client is not installed for this interpreter")
from weaviate.auth import AuthApiKey  # noqa: E402
from weaviate.classes.query import Filter, MetadataQuery  # noqa: E402
from weaviate.collections.classes.filters import _FilterAnd, _FilterOr, _FilterValue, _Operator  # noqa: E402
from weaviate.collections.classes.internal import MetadataReturn, Object, QueryReturn  # noqa: E402
from weaviate.collections.filters import _FilterToGRPC  # noqa: E402
from weaviate.util import get_valid_uuid  # noqa: E402

from quenlo.domain.entities.chunk import Chunk  # noqa: E402
from quenlo.domain.entities.query import MetadataFilter  # noqa: E402
from quenlo.shared.errors import VectorStoreError  # noqa: E402
from quenlo.shared.registry import AdapterRegistry  # noqa: E402
from quenlo.shared.result import Err, Ok  # noqa: E402
from quenlo.infrastructure.vector_stores.weaviate import (  # noqa: E402
    WeaviateVectorStore,
    _build_weaviate_filter,
    _WeaviateClientManager,
)


# ---- the stand-in client ---------------------------------------------------------------------

def _passes(f, properties):
    if f is None:
        return True
    if isinstance(f, _FilterAnd):
        return all(_passes(part, properties) for part in f.filters)
    if isinstance(f, _FilterOr):
        return any(_passes(part, properties) for part in f.filters)
    assert isinstance(f, _FilterValue), f
    value = properties.get(f.target)
    if f.operator == _Operator.IS_NULL:
        return (value is None) == f.value
    same = value is not None and type(value) is type(f.value) and value == f.value
    return same if f.operator == _Operator.EQUAL else not same


def _cosine(a, b):
    norm = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return sum(x * y for x, y in zip(a, b)) / norm if norm else 0.0


class FakeCollection:
    def __init__(self, client, name):
        self.client, self.name = client, name
        self.objects = {}  # uuid -> (properties, vector)
        self.query = self
        self.data = self
        self.fail_on = set()  # ids whose insert or delete raises

    def near_vector(self, **kwargs):
        self.client.calls.append(("near_vector", self.name, kwargs))
        f = kwargs.get("filters")
        ranked = sorted(((-_cosine(kwargs["near_vector"], v), n, k, p)
                         for n, (k, (p, v)) in enumerate(self.objects.items()) if _passes(f, p)))
        return QueryReturn(objects=[
            Object(uuid=k, metadata=MetadataReturn(distance=1 + s), properties=dict(p), references=None, vector={},
                   collection=self.name)
            for s, _, k, p in ranked[:kwargs["limit"]]])

    def insert(self, properties, vector=None, uuid=None):
        self.client.calls.append(("insert", self.name, uuid))
        if uuid in self.fail_on:
            raise RuntimeError(f"insert of {uuid} refused")
        key = UUID(get_valid_uuid(uuid))
        self.objects[key] = (dict(properties), vector)
        return key

    def delete_by_id(self, id_):
        self.client.calls.append(("delete_by_id", self.name, id_))
        if id_ in self.fail_on:
            raise RuntimeError(f"delete of {id_} refused")
        return self.objects.pop(uuid.UUID(id_), None) is not None


class FakeClient:
    def __init__(self, **connect_kwargs):
        self.connect_kwargs = connect_kwargs
        self.calls = []
        self.closed = 0
        self._collections = {}
        self.collections = self

    def get(self, name):
        self.calls.append(("collections.get", name))
        return self._collections.setdefault(name, FakeCollection(self, name))

    def close(self):
        self.closed += 1


@pytest.fixture
def connections(monkeypatch):
    """Every client the manager makes, in order; the manager starts empty."""
    made = []

    def connect_to_custom(**kwargs):
        made.append(FakeClient(**kwargs))
        return made[-1]

    monkeypatch.setattr(weaviate, "connect_to_custom", connect_to_custom)
    monkeypatch.setattr(_WeaviateClientManager(), "_clients", {})
    return made


def ids(n):
    return [str(uuid.UUID(int=i + 1)) for i in range(n)]


def chunk(id, text="text", doc="doc", **metadata):
    return Chunk(id=id, content=text, document_id=doc, metadata=metadata)


def fresh(**kwargs):
    return WeaviateVectorStore(f"C{uuid.uuid4().hex}", **kwargs)


def wire(f):
    """The gRPC message the client sends for a filter."""
    return _FilterToGRPC.convert(f)


# ---- the filter ------------------------------------------------------------------------------

def eq(k, v):
    return Filter.by_property(k).equal(v)


def ne(k, v):
    return Filter.by_property(k).not_equal(v)


@pytest.mark.parametrize(
    "f, expected",
    [
        (None, None),
        (MetadataFilter(), None),
        (MetadataFilter(must={"a": "w"}), eq("a", "w")),
        (MetadataFilter(must_not={"a": "w"}), ne("a", "w")),
        (MetadataFilter(should={"a": "w"}), Filter.any_of([eq("a", "w")])),
        (MetadataFilter(should={"a": "w", "b": "x"}), Filter.any_of([eq("a", "w"), eq("b", "x")])),
        (
            MetadataFilter(must={"a": "w", "b": "x"}, must_not={"c": "y"}, should={"d": "z", "e": "v"}),
            Filter.all_of([eq("a", "w"), eq("b", "x"), ne("c", "y"), Filter.any_of([eq("d", "z"), eq("e", "v")])]),
        ),
        # values keep their type on the wire: a number is not compared as its text
        (MetadataFilter(must={"page": 3, "draft": True, "ratio": 0.5}, must_not={"tags": ["x", "y"]}),
         Filter.all_of([eq("page", 3), eq("draft", True), eq("ratio", 0.5), ne("tags", ["x", "y"])])),
        # None is the absent property
        (MetadataFilter(must={"lang": None}, must_not={"page": None}),
         Filter.all_of([Filter.by_property("lang").is_none(True), Filter.by_property("page").is_none(False)])),
    ],
)
def test_filter_translation_is_the_clients_own_filter(f, expected):
    got = _build_weaviate_filter(f)
    assert wire(got) == wire(expected)


def test_typed_values_are_not_sent_as_text():
    message = wire(_build_weaviate_filter(MetadataFilter(must={"page": 3})))
    assert message.WhichOneof("test_value") == "value_int" and message.value_int == 3


def test_filter_without_the_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "weaviate", None)
    monkeypatch.setitem(sys.modules, "weaviate.classes.query", None)
    assert _build_weaviate_filter(MetadataFilter()) is None
    with pytest.raises(ImportError, match=r"^Install 'weaviate-client' to use WeaviateVectorStore\.$"):
        _build_weaviate_filter(MetadataFilter(must={"a": 1}))


@pytest.mark.parametrize(
    "f, expected_ids",
    [
        (MetadataFilter(must={"lang": "en"}), [0, 2]),
        (MetadataFilter(must={"page": 2}), [1, 2]),
        (MetadataFilter(must_not={"lang": "en"}), [1, 3]),
        (MetadataFilter(should={"lang": "de", "page": 3}), [1, 3]),
        (MetadataFilter(must={"lang": None}), [3]),
        (MetadataFilter(must={"page": 2}, must_not={"lang": "de"}, should={"lang": "en", "draft": True}), [2]),
    ],
)
async def test_search_narrowed_by_a_filter(connections, f, expected_ids):
    s = fresh()
    rows = [{"lang": "en", "page": 1}, {"lang": "de", "page": 2}, {"lang": "en", "page": 2}, {"page": 3}]
    names = ids(4)
    await s.aadd_chunks([chunk(names[n], **m) for n, m in enumerate(rows)], [[1.0, 0.1 * n] for n in range(4)])
    found = await s.asimilarity_search([1.0, 0.0], top_k=10, metadata_filter=f)
    assert [c.id for c in found.value] == [names[n] for n in expected_ids]


# ---- search, write, delete -------------------------------------------------------------------

async def test_round_trip_record_layout(connections):
    s = fresh()
    a, b, c = ids(3)
    chunks = [chunk(a, "alpha", "d1", lang="en", page=3),
              chunk(b, "beta", "d2", content="from metadata", document_id="meta-doc"),
              chunk(c, "gamma", "d3")]
    assert await s.aadd_chunks(chunks, [[1.0, 0.0], [0.6, 0.8], [0.0, 1.0]]) == Ok([a, b, c])
    [client] = connections
    stored = client._collections[s._collection_name].objects
    assert list(stored[uuid.UUID(a)][0]) == ["content", "document_id", "lang", "page"]
    assert stored[uuid.UUID(b)] == ({"content": "from metadata", "document_id": "meta-doc"}, [0.6, 0.8])

    found = (await s.asimilarity_search([1.0, 0.0], top_k=2)).value
    assert [(x.id, x.content, x.document_id, x.metadata) for x in found] == [
        (a, "alpha", "d1", {"lang": "en", "page": 3}), (b, "from metadata", "meta-doc", {})]
    assert await s.adelete([a, c]) == Ok(None)
    assert list(stored) == [uuid.UUID(b)]


@pytest.mark.parametrize(
    "f, extra",
    [
        (None, {}),  # no filters keyword at all
        (MetadataFilter(), {"filters": None}),
    ],
)
async def test_search_keywords(connections, f, extra):
    s = fresh()
    await s.asimilarity_search([0.5, 0.5], top_k=7, metadata_filter=f)
    [client] = connections
    assert client.calls[0] == ("collections.get", s._collection_name)
    name, collection, kwargs = client.calls[1]
    assert (name, collection) == ("near_vector", s._collection_name)
    assert kwargs == {"near_vector": [0.5, 0.5], "limit": 7, "return_metadata": MetadataQuery(score=True), **extra}
    assert list(kwargs) == ["near_vector", "limit", "return_metadata", *extra]


async def test_search_with_a_filter_passes_the_translation(connections):
    s = fresh()
    f = MetadataFilter(must={"a": 1}, should={"b": "x"})
    await s.asimilarity_search([0.5, 0.5], metadata_filter=f)
    assert wire(connections[0].calls[1][2]["filters"]) == wire(_build_weaviate_filter(f))


async def test_search_result_conversion(connections, monkeypatch):
    s = fresh()
    k1, k2, k3 = (uuid.UUID(x) for x in ids(3))
    answer = QueryReturn(objects=[
        Object(uuid=k2, metadata=MetadataReturn(score=0.75), properties={"content": "c", "document_id": "d", "x": 1},
               references=None, vector={}, collection="C"),
        Object(uuid=k1, metadata=MetadataReturn(score=None), properties={"document_id": "d"}, references=None,
               vector={}, collection="C"),
        Object(uuid=k3, metadata=MetadataReturn(score=0.0), properties={}, references=None, vector={}, collection="C"),
    ])
    collection = s._collection()
    monkeypatch.setattr(collection, "near_vector", lambda **kwargs: answer)
    found = (await s.asimilarity_search([1.0])).value
    assert [(c.id, c.content, c.document_id, c.score, c.metadata) for c in found] == [
        (str(k2), "c", "d", 0.75, {"x": 1}), (str(k1), "", "d", 0.0, {}), (str(k3), "", "", 0.0, {})]


@pytest.mark.parametrize(
    "n_chunks, n_embeddings, written",
    [(3, 2, 2), (2, 3, 2), (0, 0, 0)],
)
async def test_only_paired_chunks_are_written(connections, n_chunks, n_embeddings, written):
    s = fresh()
    names = ids(3)
    result = await s.aadd_chunks([chunk(i) for i in names[:n_chunks]], [[1.0, 0.0]] * n_embeddings)
    assert result == Ok(names[:written])
    calls = connections[0].calls
    assert calls[0] == ("collections.get", s._collection_name)  # fetched for an empty write too
    assert [c[2] for c in calls[1:]] == names[:written]


async def test_write_stops_at_the_first_failing_insert(connections):
    s = fresh()
    names = ids(3)
    collection = s._collection()
    collection.fail_on.add(names[1])
    result = await s.aadd_chunks([chunk(i) for i in names], [[1.0, 0.0]] * 3)
    assert type(result) is Err and str(result.error) == f"insert of {names[1]} refused"
    assert list(collection.objects) == [uuid.UUID(names[0])]


async def test_delete_calls_once_per_id_and_stops_at_a_failure(connections):
    s = fresh()
    names = ids(3)
    await s.aadd_chunks([chunk(i) for i in names], [[1.0, 0.0]] * 3)
    collection = s._collection()
    collection.fail_on.add(names[1])
    result = await s.adelete(names)
    assert type(result) is Err and str(result.error) == f"delete of {names[1]} refused"
    assert list(collection.objects) == [uuid.UUID(names[1]), uuid.UUID(names[2])]
    calls = connections[0].calls
    before = len(calls)
    assert await s.adelete([]) == Ok(None)
    assert calls[before:] == [("collections.get", s._collection_name)]


@pytest.mark.parametrize(
    "operation",
    [
        lambda s: s.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must=None)),
        lambda s: s.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={"k": []})),  # refused by Filter
        lambda s: s.aadd_chunks([Chunk(id=str(uuid.uuid4()), content="", document_id="", metadata=7)], [[1.0]]),
        lambda s: s.aadd_chunks([chunk("not-a-uuid")], [[1.0]]),  # the client's UUID check
        lambda s: s.aadd_chunks(None, [[1.0]]),
        lambda s: s.adelete(None),
    ],
)
async def test_failures_come_back_as_err(connections, operation):
    result = await operation(fresh())
    assert type(result) is Err and type(result.error) is VectorStoreError
    assert str(result.error)


async def test_failures_of_the_client_handle_come_back_as_err(connections, monkeypatch):
    s = fresh()

    def unreachable(name):
        raise ConnectionError("server gone")

    monkeypatch.setattr(connections[0], "get", unreachable)
    for result in (await s.asimilarity_search([1.0]), await s.aadd_chunks([], []), await s.adelete([])):
        assert type(result) is Err and str(result.error) == "server gone"


async def test_search_without_the_library_is_an_err(connections, monkeypatch):
    s = fresh()
    monkeypatch.setitem(sys.modules, "weaviate.classes.query", None)
    result = await s.asimilarity_search([1.0])
    assert type(result) is Err and str(result.error) == "Install 'weaviate-client' to use WeaviateVectorStore."
    assert connections[0].calls == []


async def test_operations_finish_without_suspending(connections):
    s = fresh()
    [i] = ids(1)
    for operation in (s.aadd_chunks([chunk(i)], [[1.0]]), s.asimilarity_search([1.0]), s.adelete([i])):
        with pytest.raises(StopIteration) as done:
            operation.send(None)
        assert type(done.value.value) is Ok


# ---- the client manager ----------------------------------------------------------------------

def test_one_client_per_url_and_key(connections):
    assert _WeaviateClientManager() is _WeaviateClientManager()
    a, b = fresh(url="http://db:8080"), fresh(url="http://db:8080")
    c = fresh(url="http://db:8080", api_key="k")
    d, e = fresh(url="", api_key="k"), fresh(url="http://localhost:80", api_key="k")
    assert a._client is b._client and a._collection_name != b._collection_name
    assert len(connections) == 4
    assert [s._client for s in (a, c, d, e)] == connections
    assert list(_WeaviateClientManager()._clients) == [("http://db:8080", ""), ("http://db:8080", "k"), ("", "k"),
                                                       ("http://localhost:80", "k")]


LOCAL = "localhost"


@pytest.mark.parametrize(
    "url, host, port, secure",
    [
        ("http://localhost:8080", LOCAL, 8080, False),
        ("", LOCAL, 80, False),
        ("https://cluster.example.net", "cluster.example.net", 443, True),
        ("https://cluster.example.net:9443/", "cluster.example.net", 9443, True),
        ("http://db.internal:7777/some/path?x=1", "db.internal", 7777, False),
        ("HTTPS://Upper.Example:0", "upper.example", 443, True),
    ],
)
def test_connection_settings(connections, url, host, port, secure):
    fresh(url=url)
    [client] = connections
    assert client.connect_kwargs == {"http_host": host, "http_port": port, "http_secure": secure, "grpc_host": host,
                                     "grpc_port": 50051, "grpc_secure": secure, "auth_credentials": None}
    assert list(client.connect_kwargs) == ["http_host", "http_port", "http_secure", "grpc_host", "grpc_port",
                                           "grpc_secure", "auth_credentials"]


def test_default_url_and_api_key_credentials(connections):
    fresh(api_key="secret")
    [client] = connections
    assert client.connect_kwargs["auth_credentials"] == AuthApiKey("secret")
    assert (client.connect_kwargs["http_host"], client.connect_kwargs["http_port"]) == (LOCAL, 8080)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"url": "http://db:notaport"}, ValueError),  # the URL parser's own error
        ({"url": 8080}, TypeError),
        ({"api_key": None}, TypeError),
    ],
)
def test_construction_failures_cache_nothing(connections, kwargs, error):
    with pytest.raises(error):
        fresh(**kwargs)
    assert connections == [] and _WeaviateClientManager()._clients == {}


def test_a_failed_connection_is_tried_again(connections, monkeypatch):
    attempts = []

    def refuse(**kwargs):
        attempts.append(kwargs)
        raise ConnectionError("no server")

    with monkeypatch.context() as patch:
        patch.setattr(weaviate, "connect_to_custom", refuse)
        with pytest.raises(ConnectionError, match="no server"):
            fresh()
    assert len(attempts) == 1 and _WeaviateClientManager()._clients == {}
    assert fresh()._client is connections[0]


def test_missing_library_raises_chained_import_error(connections, monkeypatch):
    monkeypatch.setitem(sys.modules, "weaviate", None)
    with pytest.raises(ImportError, match=r"^Install 'weaviate-client' to use WeaviateVectorStore\.$") as info:
        fresh()
    assert isinstance(info.value.__cause__, ImportError)
    assert _WeaviateClientManager()._clients == {}


def test_close_all_closes_every_client_despite_failures(connections):
    first, second, third = fresh(url="http://a"), fresh(url="http://b"), fresh(url="http://c")

    def broken():
        raise RuntimeError("close failed")

    second._client.close = broken
    _WeaviateClientManager()._close_all()
    assert (first._client.closed, third._client.closed) == (1, 1)
    assert len(_WeaviateClientManager()._clients) == 3  # not emptied


EXIT_SCRIPT = r"""
import weaviate
from quenlo.infrastructure.vector_stores.weaviate import WeaviateVectorStore

class Client:
    def __init__(self, name, fail):
        self.name, self.fail = name, fail
    def close(self):
        print("closed", self.name, flush=True)
        if self.fail:
            raise RuntimeError("close failed")

names = iter([("a", False), ("b", True), ("c", False)])
weaviate.connect_to_custom = lambda **kwargs: Client(*next(names))
for url in ("http://a", "http://b", "http://c"):
    WeaviateVectorStore("C", url=url)
WeaviateVectorStore("D", url="http://a")  # the same client: closed once
print("exiting", flush=True)
"""


def test_clients_are_closed_at_interpreter_exit():
    run = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n") == ["exiting", "closed a", "closed b", "closed c", ""]
    assert "Traceback" not in run.stderr


def test_importing_the_module_makes_no_manager():
    code = ("import gc, quenlo.infrastructure.vector_stores.weaviate as w\n"
            "print(any(type(o) is w._WeaviateClientManager for o in gc.get_objects()))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120)
    assert out.stdout.strip() == "False"


def test_threads_asking_for_one_url_at_once_connect_once(connections, monkeypatch):
    made = []

    def slow_connect(**kwargs):
        time.sleep(0.05)  # lets the other threads reach the manager meanwhile
        made.append(FakeClient(**kwargs))
        return made[-1]

    monkeypatch.setattr(weaviate, "connect_to_custom", slow_connect)
    start = threading.Barrier(8)
    clients, errors = [], []

    def construct():
        try:
            start.wait(10)
            clients.append(fresh(url="http://shared:8080")._client)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=construct) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and len(made) == 1
    assert len(clients) == 8 and all(c is made[0] for c in clients)


def test_registered_under_its_key_and_ignores_other_keywords(connections):
    s = AdapterRegistry.vector_store().create("weaviate", collection="Docs", url="", distance="dot")
    assert type(s) is WeaviateVectorStore and s._collection_name == "Docs"
    with pytest.raises(TypeError):
        WeaviateVectorStore(url="")

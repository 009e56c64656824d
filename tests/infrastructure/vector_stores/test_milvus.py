"""MilvusVectorStore against milvus-lite (a local database file as uri)."""
import json
import subprocess
import sys
import uuid

import pytest

pytest.importorskip("pymilvus", reason="pymilvus is not installed for this interpreter")
pytest.importorskip("milvus_lite", reason="milvus-lite is not installed for this interpreter")

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.shared.errors import VectorStoreError
from quenlo.shared.result import Err, Ok
from quenlo.infrastructure.vector_stores.milvus import MilvusVectorStore, _MilvusClientManager, _build_milvus_expr


@pytest.fixture(scope="module")
def uri(tmp_path_factory):
    return str(tmp_path_factory.mktemp("milvus") / "lite.db")


@pytest.fixture
def store(uri):
    return MilvusVectorStore(f"c_{uuid.uuid4().hex}", uri=uri, dim=2)


def chunk(id, text="text", doc="doc", **metadata):
    return Chunk(id=id, content=text, document_id=doc, metadata=metadata)


F = 'metadata["{}"]'.format


@pytest.mark.parametrize(
    "f, expr",
    [
        (None, ""),
        (MetadataFilter(), ""),
        (MetadataFilter(must={"source": "web"}), F("source") + ' == "web"'),
        (MetadataFilter(must={"n": 3, "x": 2.5, "b": True, "gone": None}),
         f'{F("n")} == 3 && {F("x")} == 2.5 && {F("b")} == true && not exists {F("gone")}'),
        (MetadataFilter(must_not={"rank": 0}), f'(not exists {F("rank")} || {F("rank")} != 0)'),
        (MetadataFilter(must_not={"rank": None}), f'exists {F("rank")}'),
        (MetadataFilter(should={"lang": "en"}), f'({F("lang")} == "en")'),
        (
            MetadataFilter(must={"source": "web"}, must_not={"rank": 0}, should={"lang": "en", "topic": True}),
            f'{F("source")} == "web" && (not exists {F("rank")} || {F("rank")} != 0)'
            f' && ({F("lang")} == "en" || {F("topic")} == true)',
        ),
        # quotes, backslashes, control and non-ASCII characters stay inside the literal
        (MetadataFilter(must={"t": 'a"b\\c\n\t\r\u00fc\x00'}), F("t") + ' == "a\\"b\\\\c\\n\\t\\r\u00fc\x00"'),
    ],
)
def test_filter_expression(f, expr):
    assert _build_milvus_expr(f) == expr


@pytest.mark.parametrize(
    "f",
    [
        MetadataFilter(must={'a"] || true || metadata["b': 1}),
        MetadataFilter(must={"a b": 1}),
        MetadataFilter(should={"1a": 1}),
        MetadataFilter(must_not={7: 1}),
        MetadataFilter(must={"": 1}),
        MetadataFilter(must={"a": [1, 2]}),
        MetadataFilter(must={"a": float("nan")}),
        MetadataFilter(must=None),
    ],
)
async def test_filters_that_cannot_be_written_safely_are_err(store, f):
    with pytest.raises((ValueError, AttributeError)):
        _build_milvus_expr(f)
    await store.aadd_chunks([chunk("a", a=1)], [[1.0, 0.0]])
    result = await store.asimilarity_search([1.0, 0.0], metadata_filter=f)
    assert type(result) is Err and type(result.error) is VectorStoreError


HOSTILE = ['" || id != "', 'x") || (true', "back\\slash\\", 'quote"', "\\", 'end\\"', "new\nline\r\t", "nul\x00 ctl\x01",
           "ünï € \u2028", "' OR '1'='1"]


async def test_hostile_values_match_only_themselves(store):
    chunks = [chunk(f"h{i}", v=value) for i, value in enumerate(HOSTILE)] + [chunk("plain", v="plain")]
    await store.aadd_chunks(chunks, [[1.0, float(i)] for i in range(len(chunks))])
    for i, value in enumerate(HOSTILE):
        for f in (MetadataFilter(must={"v": value}), MetadataFilter(should={"v": value})):
            found = (await store.asimilarity_search([1.0, 0.0], metadata_filter=f)).value
            assert [c.id for c in found] == [f"h{i}"], value
        excluded = (await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must_not={"v": value}))).value
        assert sorted(c.id for c in excluded) == sorted(c.id for c in chunks if c.id != f"h{i}")


async def test_write_search_delete_round_trip(store):
    ids = ["a", "Text Id/ü", "550E8400-E29B-41D4-A716-446655440000", "42"]
    chunks = [chunk(i, f"content {n}", f"doc{n}", n=n, nested={"k": [1, 2]}) for n, i in enumerate(ids)]
    assert await store.aadd_chunks(chunks, [[1.0, 0.0], [0.0, 1.0], [0.6, 0.8], [-1.0, 0.0]]) == Ok(ids)
    found = (await store.asimilarity_search([1.0, 0.0], top_k=10)).value
    assert [c.id for c in found] == ["a", "550E8400-E29B-41D4-A716-446655440000", "Text Id/ü", "42"]
    assert [c.score for c in found] == pytest.approx([1.0, 0.6, 0.0, -1.0], abs=1e-5)
    assert (found[0].content, found[0].document_id, found[0].metadata) == ("content 0", "doc0", {"n": 0, "nested": {"k": [1, 2]}})
    assert await store.adelete(["a", "42", "missing"]) == Ok(None)
    assert sorted(c.id for c in (await store.asimilarity_search([1.0, 0.0])).value) == sorted(ids[1:3])


async def test_only_paired_chunks_are_written_and_reported(store):
    assert await store.aadd_chunks([chunk("a"), chunk("b"), chunk("c")], [[1.0, 0.0], [0.0, 1.0]]) == Ok(["a", "b"])
    assert sorted(c.id for c in (await store.asimilarity_search([1.0, 0.0])).value) == ["a", "b"]


async def test_collection_layout_and_reuse(store, uri):
    info = store._client.describe_collection(store._collection)
    fields = {f["name"]: f for f in info["fields"]}
    assert list(fields) == ["id", "vector", "content", "document_id", "metadata_json", "metadata"]
    from pymilvus import DataType

    assert fields["id"]["is_primary"] and fields["id"]["type"] == DataType.VARCHAR
    assert fields["metadata"]["type"] == DataType.JSON
    await store.aadd_chunks([chunk("a")], [[1.0, 0.0]])
    again = MilvusVectorStore(store._collection, uri=uri, dim=99, url="ignored")
    assert again._client is store._client
    assert [c.id for c in (await again.asimilarity_search([1.0, 0.0])).value] == ["a"]


async def test_collection_keyed_by_integers_gives_text_ids(store, uri):
    # A collection made elsewhere with an INT64 primary key: the store reads it, and the chunk
    # ids are the keys' text.
    from pymilvus import DataType

    client, name = store._client, f"ints_{uuid.uuid4().hex}"
    schema = client.create_schema(auto_id=False, enable_dynamic_field=False)
    schema.add_field("id", DataType.INT64, is_primary=True)
    schema.add_field("vector", DataType.FLOAT_VECTOR, dim=2)
    for text_field in ("content", "document_id", "metadata_json"):
        schema.add_field(text_field, DataType.VARCHAR, max_length=100)
    index = client.prepare_index_params()
    index.add_index(field_name="vector", index_type="AUTOINDEX", metric_type="COSINE")
    client.create_collection(collection_name=name, schema=schema, index_params=index)
    client.insert(collection_name=name, data=[
        {"id": 7, "vector": [1.0, 0.0], "content": "seven", "document_id": "d", "metadata_json": '{"k": 1}'},
        {"id": 0, "vector": [0.0, 1.0], "content": "zero", "document_id": "d", "metadata_json": "{}"},
    ])
    found = (await MilvusVectorStore(name, uri=uri, dim=2).asimilarity_search([1.0, 0.0])).value
    assert [(type(c.id), c.id, c.content, c.metadata) for c in found] == [(str, "7", "seven", {"k": 1}), (str, "0", "zero", {})]


@pytest.mark.parametrize(
    "operation",
    [
        lambda s: s.aadd_chunks([chunk("a")], [[1.0, 0.0, 0.0]]),  # wrong dimension
        lambda s: s.aadd_chunks([Chunk(id="a", content="", document_id="", metadata={"o": object()})], [[1.0, 0.0]]),
        lambda s: s.asimilarity_search([1.0, 0.0], top_k="many"),
        lambda s: s.adelete(None),
    ],
)
async def test_failures_come_back_as_err(store, operation):
    result = await operation(store)
    assert type(result) is Err and type(result.error) is VectorStoreError and str(result.error)


def test_missing_library_raises_chained_import_error(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "pymilvus", None)
    with pytest.raises(ImportError, match=r"^Install 'pymilvus' to use MilvusVectorStore\.$") as info:
        MilvusVectorStore("c", uri=str(tmp_path / "x.db"))
    assert isinstance(info.value.__cause__, ImportError)
    assert not any(k[0] == str(tmp_path / "x.db") for k in _MilvusClientManager()._clients)


def test_token_and_exit_hook():
    code = (
        "import atexit, json, sys, types\n"
        "hooks = []\n"
        "atexit.register = lambda f, *a, **k: hooks.append(f)\n"
        "made = []\n"
        "class Client:\n"
        "    def __init__(self, **kw): made.append(kw); self.closed = 0; self.fail = kw['uri'] == 'u1'\n"
        "    def has_collection(self, name): return True\n"
        "    def close(self):\n"
        "        self.closed += 1\n"
        "        if self.fail: raise RuntimeError('x')\n"
        "sys.modules['pymilvus'] = types.SimpleNamespace(MilvusClient=Client)\n"
        "from quenlo.infrastructure.vector_stores.milvus import MilvusVectorStore, _MilvusClientManager\n"
        "before = list(hooks)\n"
        "a = MilvusVectorStore('c', uri='u1'); b = MilvusVectorStore('d', uri='u1'); c = MilvusVectorStore('c', uri='u2', token='t')\n"
        "added = hooks[len(before):]\n"
        "added[0]()\n"
        "m = _MilvusClientManager()\n"
        "print(json.dumps([made, a._client is b._client, len(added), [c.closed for c in m._clients.values()],"
        " [list(k) for k in m._clients]]))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    made, shared, hooks, closed, keys = json.loads(out.strip().splitlines()[-1])
    assert made == [{"uri": "u1", "token": None}, {"uri": "u2", "token": "t"}]
    assert shared and hooks == 1 and closed == [1, 1] and keys == [["u1", ""], ["u2", "t"]]


@pytest.mark.parametrize("kwargs", [{"uri": None}, {"uri": 1}, {"uri": "x.db", "token": object()}])
def test_connection_settings_must_be_text(kwargs):
    before = dict(_MilvusClientManager()._clients)
    with pytest.raises(TypeError, match="must be a str"):
        MilvusVectorStore("c", **kwargs)
    assert _MilvusClientManager()._clients == before

"""PgVectorStore and its pool manager against a real PostgreSQL with pgvector (conftest's pg_dsn)."""
import asyncio
import json
import subprocess
import sys
import threading
import uuid

import pytest

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.shared.errors import VectorStoreError
from quenlo.shared.result import Err, Ok
from quenlo.infrastructure.vector_stores.pgvector import PgVectorStore, _PgPoolManager, _build_pgvector_where


def own_table_store(dsn, table=None):
    """A store on a table of its own (TABLE is read through the instance)."""
    cls = type("Store", (PgVectorStore,), {"TABLE": table or f"t_{uuid.uuid4().hex}"})
    return cls(dsn)


def chunk(id, text="text", doc="doc", **metadata):
    return Chunk(id=id, content=text, document_id=doc, metadata=metadata)


def dump(key, value):
    return json.dumps({key: value})


@pytest.mark.parametrize(
    "f, clause, params",
    [
        (None, "", []),
        (MetadataFilter(), "", []),
        (MetadataFilter(must={"a": 1, "b": "x"}), "metadata @> $1::jsonb AND metadata @> $2::jsonb", [dump("a", 1), dump("b", "x")]),
        (MetadataFilter(must_not={"a": None}), "NOT (metadata @> $1::jsonb)", [dump("a", None)]),
        (MetadataFilter(should={"a": 1}), "(metadata @> $1::jsonb)", [dump("a", 1)]),
        (MetadataFilter(should={"a": 1, "b": 2}), "(metadata @> $1::jsonb OR metadata @> $2::jsonb)", [dump("a", 1), dump("b", 2)]),
        (
            MetadataFilter(must={"lang": "en", "year": 2024}, must_not={"archived": True}, should={"tag": "ü", "team": [1]}),
            "metadata @> $1::jsonb AND metadata @> $2::jsonb AND NOT (metadata @> $3::jsonb)"
            " AND (metadata @> $4::jsonb OR metadata @> $5::jsonb)",
            [dump("lang", "en"), dump("year", 2024), dump("archived", True), dump("tag", "ü"), dump("team", [1])],
        ),
        # quotes and SQL in keys and values reach only the parameters
        (MetadataFilter(must={"k'; DROP TABLE x; --": "v' OR '1'='1"}), "metadata @> $1::jsonb",
         [dump("k'; DROP TABLE x; --", "v' OR '1'='1")]),
    ],
)
def test_filter_clause(f, clause, params):
    assert _build_pgvector_where(f) == (clause, params)


def test_unencodable_filter_value_raises():
    with pytest.raises(TypeError):
        _build_pgvector_where(MetadataFilter(must={"a": object()}))


async def test_write_search_replace_delete(pg_dsn):
    store = own_table_store(pg_dsn)
    chunks = [chunk("a", "alpha", "d1", lang="en", tags=("x", "y")), chunk("b", "beta", "d2"), chunk("c", "gamma", "d3", n=1)]
    assert await store.aadd_chunks(chunks, [[1.0, 0.0], [0.0, 1.0], [0.6, 0.8]]) == Ok(["a", "b", "c"])
    found = (await store.asimilarity_search([1.0, 0.0])).value
    assert [c.id for c in found] == ["a", "c", "b"]
    assert [c.score for c in found] == pytest.approx([1.0, 0.6, 0.0])
    a = found[0]
    assert (a.content, a.document_id, a.metadata) == ("alpha", "d1", {"lang": "en", "tags": ["x", "y"]})
    assert (await store.asimilarity_search([1.0, 0.0], top_k=0)) == Ok([])
    assert await store.aadd_chunks([chunk("a", "new", "d9")], [[0.0, 1.0]]) == Ok(["a"])
    top = (await store.asimilarity_search([0.0, 1.0], top_k=2)).value
    assert [(c.id, c.content, c.metadata) for c in top] == [("a", "new", {}), ("b", "beta", {})] or \
        [(c.id, c.content, c.metadata) for c in top] == [("b", "beta", {}), ("a", "new", {})]
    assert await store.adelete(["a", "b", "missing"]) == Ok(None)
    assert [c.id for c in (await store.asimilarity_search([1.0, 0.0])).value] == ["c"]
    assert await store.adelete([]) == Ok(None)


async def test_only_paired_chunks_are_written_and_reported(pg_dsn):
    store = own_table_store(pg_dsn)
    assert await store.aadd_chunks([chunk("a"), chunk("b"), chunk("c")], [[1.0, 0.0], [0.0, 1.0]]) == Ok(["a", "b"])
    assert sorted(c.id for c in (await store.asimilarity_search([1.0, 0.0])).value) == ["a", "b"]
    assert await store.aadd_chunks([], []) == Ok([])


async def test_hostile_values_are_data(pg_dsn):
    store = own_table_store(pg_dsn)
    hostile = "x'); DROP TABLE pg_class; --"
    await store.aadd_chunks([chunk(hostile, hostile, hostile, **{hostile: hostile}), chunk("plain", k="v")],
                            [[1.0, 0.0], [0.0, 1.0]])
    found = (await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={hostile: hostile}))).value
    assert [(c.id, c.content, c.document_id, c.metadata) for c in found] == [(hostile, hostile, hostile, {hostile: hostile})]
    assert await store.adelete([hostile]) == Ok(None)
    assert [c.id for c in (await store.asimilarity_search([1.0, 0.0])).value] == ["plain"]


@pytest.mark.parametrize("table", ['odd"name; DROP TABLE x; --', "Mixed Case", "quenlo_chunks_x"])
async def test_table_name_is_quoted(pg_dsn, table):
    store = own_table_store(pg_dsn, table)
    assert await store.aadd_chunks([chunk("a")], [[1.0, 0.0]]) == Ok(["a"])
    assert [c.id for c in (await store.asimilarity_search([1.0, 0.0])).value] == ["a"]
    pool = await store._get_pool()
    assert await pool.fetchval("SELECT count(*) FROM pg_tables WHERE tablename = $1", table) == 1


async def test_concurrent_first_writes_to_a_new_table_all_land(pg_dsn):
    store = own_table_store(pg_dsn)
    n = 8
    results = await asyncio.gather(*(store.aadd_chunks([chunk(f"c{i}")], [[1.0, float(i)]]) for i in range(n)))
    assert results == [Ok([f"c{i}"]) for i in range(n)]
    assert len((await store.asimilarity_search([1.0, 0.0], top_k=100)).value) == n
    # every concurrent caller got the one pool stored for this loop
    pools = _PgPoolManager()._pools[(pg_dsn, store.TABLE)]
    assert list(pools.values()) == [await store._get_pool()]


def test_first_writes_from_several_threads_and_loops_all_land(pg_dsn):
    store = own_table_store(pg_dsn)
    barrier = threading.Barrier(4)
    results = {}

    def writer(i):
        async def run():
            barrier.wait()
            return await store.aadd_chunks([chunk(f"t{i}")], [[1.0, float(i)]])

        results[i] = asyncio.run(run())

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {i: Ok([f"t{i}"]) for i in range(4)}

    async def count():
        return len((await store.asimilarity_search([1.0, 0.0], top_k=100)).value)

    assert asyncio.run(count()) == 4


def test_a_pool_made_on_a_closed_loop_is_never_reused(pg_dsn):
    store = own_table_store(pg_dsn)
    key = (pg_dsn, store.TABLE)

    async def write(i):
        return await store.aadd_chunks([chunk(f"x{i}")], [[1.0, float(i)]])

    assert asyncio.run(write(0)) == Ok(["x0"])
    first_loop = next(iter(_PgPoolManager()._pools[key]))
    assert first_loop.is_closed()
    assert asyncio.run(write(1)) == Ok(["x1"])
    assert first_loop not in _PgPoolManager()._pools[key]


async def test_pools_shared_per_dsn_and_table(pg_dsn):
    a = own_table_store(pg_dsn, "shared_pool_t")
    b = own_table_store(pg_dsn, "shared_pool_t")
    c = own_table_store(pg_dsn)
    assert await a._get_pool() is await b._get_pool()
    assert await a._get_pool() is not await c._get_pool()
    assert _PgPoolManager() is _PgPoolManager()


async def test_failures_come_back_as_err_and_are_retried(pg_dsn, monkeypatch):
    bad = PgVectorStore("postgresql://postgres@127.0.0.1:1/none")
    for result in [await bad.asimilarity_search([1.0]), await bad.aadd_chunks([chunk("a")], [[1.0]]), await bad.adelete(["a"])]:
        assert type(result) is Err and type(result.error) is VectorStoreError and str(result.error)
    assert not any(k[0] == bad._dsn for k in _PgPoolManager()._pools)

    store = own_table_store(pg_dsn)
    await store.aadd_chunks([chunk("a")], [[1.0, 0.0]])
    for result in [
        await store.aadd_chunks([chunk("b")], [[]]),  # the database refuses an empty vector
        await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={"a": object()})),
        await store.aadd_chunks([Chunk(id="c", content="", document_id="", metadata={"o": object()})], [[1.0, 0.0]]),
    ]:
        assert type(result) is Err
    assert [c.id for c in (await store.asimilarity_search([1.0, 0.0])).value] == ["a"]


async def test_without_asyncpg_operations_return_the_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "asyncpg", None)
    store = PgVectorStore("postgresql://nowhere/x")
    result = await store.adelete(["a"])
    assert type(result) is Err and str(result.error) == "Install 'asyncpg' to use PgVectorStore."


@pytest.mark.parametrize(
    "env, dsn, expected",
    [
        (None, None, "postgresql://postgres:kaldrino@localhost:5432/quenlo"),
        ("postgresql://u@h:1/db", None, "postgresql://u@h:1/db"),
        ("postgresql://u@h:1/db", "postgresql://given/db", "postgresql://given/db"),
    ],
)
def test_dsn_setting(monkeypatch, env, dsn, expected):
    if env is None:
        monkeypatch.delenv("QUENLO_PG_DSN", raising=False)
    else:
        monkeypatch.setenv("QUENLO_PG_DSN", env)
    store = PgVectorStore(collection="ignored", url="ignored") if dsn is None else PgVectorStore(dsn, collection="x")
    assert store._dsn == expected


def test_manager_registers_its_exit_hook_once_and_it_terminates_every_pool():
    code = (
        "import atexit, asyncio, json\n"
        "hooks = []\n"
        "atexit.register = lambda f, *a, **k: hooks.append(f)\n"
        "from quenlo.infrastructure.vector_stores.pgvector import _PgPoolManager\n"
        "before = list(hooks)\n"
        "m = _PgPoolManager(); _PgPoolManager()\n"
        "added = hooks[len(before):]\n"
        "class Pool:\n"
        "    def __init__(self, fail): self.fail = fail; self.done = False\n"
        "    def terminate(self):\n"
        "        self.done = True\n"
        "        if self.fail: raise RuntimeError('x')\n"
        "pools = [Pool(True), Pool(False)]\n"
        "m._pools[('d', 't')] = {'loop1': pools[0], 'loop2': pools[1]}\n"
        "added[0]()\n"
        "print(json.dumps([len(added), added[0] == m._terminate_all, [p.done for p in pools],"
        " len(m._pools[('d', 't')])]))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert json.loads(out.strip().splitlines()[-1]) == [1, True, [True, True], 2]

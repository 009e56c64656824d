"""The in-memory store when the objects it is handed run code that writes to the store, rebinds its
attributes or changes the caller's lists while the store reads them.

Every chunk cN is stored with the vector [1, N], a direction of its own, so a chunk paired with
another chunk's row, or returned with another row's score, shows.
"""
import copy
import gc

import pytest

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.shared.result import Err, Ok
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore, _cosine

QUERY = [1.0, 0.5]


def vec(n):
    return [1.0, float(n)]


def num(chunk):
    return int(chunk.id[1:])


def chunk(n, id=None):
    return Chunk(id=f"c{n}" if id is None else id, content="", document_id="d", metadata={"k": 1})


def drive(coro):
    # The store never suspends, so its coroutines can run to the end from inside a hook that is
    # itself running under the event loop.
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("the store suspended")


def filled(count):
    store = InMemoryVectorStore()
    assert isinstance(drive(store.aadd_chunks([chunk(n) for n in range(count)], [vec(n) for n in range(count)])), Ok)
    return store


def stored_ids(store):
    return [c.id for c in store._chunks]


def assert_paired(store):
    assert len(store._chunks) == len(store._embeddings)
    assert [list(row) for row in store._embeddings] == [vec(num(c)) for c in store._chunks]


def assert_own_scores(found):
    assert [c.score for c in found] == [pytest.approx(_cosine(QUERY, vec(num(c)))) for c in found]
    assert [c.score for c in found] == sorted((c.score for c in found), reverse=True)


class Hook:
    """Runs `action` when called: once, or every time (`every`)."""

    def __init__(self, action, every=False):
        self.action, self.every, self.calls = action, every, 0

    def __call__(self):
        if self.calls == 0 or self.every:
            self.action()
        self.calls += 1


class HookedChunk(Chunk):
    """A chunk whose `id` read runs a hook."""

    def __init__(self, n, hook):
        super().__init__(id=f"c{n}", content="", document_id="d", metadata={"k": 1})
        self.__dict__["_hook"] = hook

    def __getattribute__(self, name):
        if name == "id":
            object.__getattribute__(self, "__dict__")["_hook"]()
        return object.__getattribute__(self, name)


class HookedId(str):
    """An id whose equality runs a hook."""

    def __new__(cls, text, hook):
        made = super().__new__(cls, text)
        made.hook = hook
        return made

    def __eq__(self, other):
        self.hook()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class HashHookedId(HookedId):
    """An id whose hash runs a hook too."""

    def __hash__(self):
        self.hook()
        return str.__hash__(self)


class HookedNumber:
    """A vector component, top_k or filter value whose conversions and comparisons run a hook."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __float__(self):
        self.hook()
        return float(self.value)

    def __index__(self):
        self.hook()
        return int(self.value)

    def __eq__(self, other):
        self.hook()
        return other == self.value

    def __ne__(self, other):
        self.hook()
        return other != self.value

    __hash__ = None


# ---- the native storage stays alive while caller code runs ---------------------------------------

def rebind_embeddings(store):
    # A deep copy holds the same rows; the original storage is freed when the store lets go of it.
    def action():
        store._embeddings = copy.deepcopy(store._embeddings)
        gc.collect()

    return Hook(action)


@pytest.mark.parametrize("where", ["chunk id getter", "chunk id hash", "listed id eq"])
async def test_delete_survives_caller_code_that_rebinds_the_storage(where):
    store = filled(40)
    hook = rebind_embeddings(store)
    listed = ["c1", "c30"]
    if where == "chunk id getter":
        store._chunks[5] = HookedChunk(5, hook)
    elif where == "chunk id hash":
        store._chunks[5] = chunk(5, id=HashHookedId("c5", hook))
    else:
        listed = [HookedId("c1", hook), "c30"]
    assert await store.adelete(listed) == Ok(None)
    assert hook.calls >= 1
    assert stored_ids(store) == [f"c{n}" for n in range(40) if n not in (1, 30)]
    assert_paired(store)


@pytest.mark.parametrize("where", ["component", "filter value", "metadata mapping"])
async def test_add_and_search_survive_caller_code_that_rebinds_the_storage(where):
    store = filled(40)
    hook = rebind_embeddings(store)
    if where == "component":
        assert await store.aadd_chunks([chunk(40)], [[HookedNumber(1.0, hook), 40.0]]) == Ok(["c40"])
        assert_paired(store)
        return
    if where == "filter value":
        f = MetadataFilter(must={"k": HookedNumber(1, hook)})
    else:
        store._chunks[3].metadata = type("M", (dict,), {"get": lambda self, k: hook() or dict.get(self, k)})({"k": 1})
        f = MetadataFilter(must={"k": 1})
    found = (await store.asimilarity_search(QUERY, top_k=None, metadata_filter=f)).value
    assert sorted(num(c) for c in found) == list(range(40))
    assert_own_scores(found)
    assert_paired(store)


async def test_storage_freed_by_a_collection_during_an_add_is_not_written():
    # A __del__ run by the collector from the store's own allocations, after the last caller
    # code, rebinds the storage.
    store = filled(10)

    class Rebinds:
        def __del__(self):
            store._embeddings = copy.deepcopy(store._embeddings)

    def make_garbage():
        ring = Rebinds()
        ring.self = ring

    old = gc.get_threshold()
    gc.collect()
    gc.set_threshold(1)
    try:
        result = await store.aadd_chunks([chunk(10), chunk(11)], [vec(10), [1.0, HookedNumber(11, Hook(make_garbage))]])
    finally:
        gc.set_threshold(*old)
    gc.collect()
    assert result == Ok(["c10", "c11"])
    assert_paired(store)


# ---- caller code that changes what is being read --------------------------------------------------

def test_add_reads_a_copy_of_the_callers_lists():
    store = filled(2)
    chunks = [chunk(n) for n in range(2, 60)]
    vectors = [vec(n) for n in range(2, 60)]
    chunks[0] = HookedChunk(2, Hook(chunks.clear))  # the list shrinks under the walk
    vectors[1] = [1.0, HookedNumber(3, Hook(vectors.clear))]
    assert drive(store.aadd_chunks(chunks, vectors)) == Ok([f"c{n}" for n in range(2, 60)])
    assert stored_ids(store) == [f"c{n}" for n in range(60)]
    assert_paired(store)


def test_add_to_a_store_whose_lists_are_out_of_step_stores_nothing():
    store = filled(3)
    store._chunks.pop()
    result = drive(store.aadd_chunks([chunk(3)], [vec(3)]))
    assert isinstance(result, Err)
    assert str(result.error) == "the store's _chunks (2) and _embeddings (3 rows) are out of step; nothing was stored."
    assert stored_ids(store) == ["c0", "c1"] and len(store._embeddings) == 3


def adds(store, first):
    numbers = iter(range(first, 1000))
    return lambda: drive(store.aadd_chunks([chunk(n := next(numbers))], [vec(n)]))


def deletes(store, *ids):
    return lambda: drive(store.adelete(list(ids)))


DELETE_CASES = [
    # (what the listed id's __eq__ does, every time or once, ids stored after, error)
    ("adds", False, ["c0", "c2", "c3", "c9"], None),
    ("deletes c3", False, ["c0", "c2"], None),
    ("adds", True, ["c0", "c1", "c2", "c3"] + [f"c{n}" for n in range(9, 17)],
     "the store was written to while adelete read it, 8 times in a row"),
]


@pytest.mark.parametrize("what, every, after, error", DELETE_CASES)
def test_delete_whose_ids_write_to_the_store(what, every, after, error):
    store = filled(4)
    action = adds(store, 9) if what == "adds" else deletes(store, "c3")
    result = drive(store.adelete([HookedId("c1", Hook(action, every))]))
    if error is None:
        assert result == Ok(None)
    else:
        assert isinstance(result, Err) and str(result.error).startswith(error)
    assert stored_ids(store) == after
    assert_paired(store)


def hook_metadata(store, n, hook):
    # Chunk cN's metadata value compares through the hook; the filter must={"k": 1} still passes it.
    store._chunks[n].metadata["k"] = HookedNumber(1, hook)


SEARCH_CASES = [
    # (where the hook sits, what it does, every time or once, numbers found, error)
    ("filter", "deletes c0 c1", False, [2, 3, 4, 5], None),
    ("filter", "adds", False, [0, 1, 2, 3, 4, 5, 6], None),
    ("metadata", "deletes c0 c1", False, [2, 3, 4, 5], None),
    ("metadata", "adds", True, None, "the store was written to while the search read it, 8 times in a row"),
    ("query", "deletes c0 c1", False, [2, 3, 4, 5], None),
    ("query", "adds", False, [0, 1, 2, 3, 4, 5, 6], None),
    ("top_k", "deletes c0 c1", False, [2, 3, 4, 5], None),
    ("top_k", "adds", False, [0, 1, 2, 3, 4, 5, 6], None),
]


@pytest.mark.parametrize("where, what, every, expected, error", SEARCH_CASES)
def test_search_whose_inputs_write_to_the_store(where, what, every, expected, error):
    store = filled(6)
    hook = Hook(adds(store, 6) if what == "adds" else deletes(store, "c0", "c1"), every)
    query, top_k, f = QUERY, 50, None
    if where == "filter":
        f = MetadataFilter(must={"k": HookedNumber(1, hook)})
    elif where == "metadata":
        hook_metadata(store, 5, hook)
        f = MetadataFilter(must={"k": 1})
    elif where == "query":
        query = [1.0, HookedNumber(0.5, hook)]
    else:
        top_k = HookedNumber(50, hook)
    result = drive(store.asimilarity_search(query, top_k, f))
    if error is None:
        assert isinstance(result, Ok)
        assert sorted(num(c) for c in result.value) == expected
        assert_own_scores(result.value)
    else:
        assert isinstance(result, Err) and str(result.error).startswith(error)
        assert stored_ids(store) == [f"c{n}" for n in range(6 + 8)]
    assert_paired(store)


def test_search_returns_the_chunk_its_filter_passed():
    # While the filter looks at c2, c1 is replaced in the list directly: the answer holds the c1
    # that was evaluated, not the newcomer that never passed the filter.
    store = filled(3)
    newcomer = Chunk(id="c1", content="new", document_id="d", metadata={"k": 2})

    def swap():
        store._chunks[1] = newcomer

    hook_metadata(store, 2, Hook(swap))
    found = drive(store.asimilarity_search(QUERY, None, MetadataFilter(must={"k": 1}))).value
    assert sorted(num(c) for c in found) == [0, 1, 2] and all(c.content == "" for c in found)
    assert_own_scores(found)

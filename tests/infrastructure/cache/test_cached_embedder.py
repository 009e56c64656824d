import asyncio
import hashlib
import inspect
from fractions import Fraction

import pytest

from cache_doubles import RecordingEmbedder, vector_of
from quenlo.domain.interfaces.embedder import BaseEmbedder
from quenlo.infrastructure.cache.cached_embedder import CachedEmbedder
from quenlo.shared.errors import EmbeddingError
from quenlo.shared.result import Err, Ok


def texts_in(cache):
    """The texts whose keys the cache holds, in the dictionary's order."""
    return [cache.known[key] for key in cache._cache]


@pytest.fixture
def make(inner):
    """A CachedEmbedder over the recording embedder that can name the texts behind its keys."""

    def make(**settings):
        cache = CachedEmbedder(inner, **settings)
        cache.known = {}
        original_key = cache._key

        def remember(*texts):
            for text in texts:
                cache.known[original_key(text)] = text

        cache.remember = remember
        return cache

    return make


def test_construction_defaults_and_signature(inner):
    cache = CachedEmbedder(inner)
    assert isinstance(cache, BaseEmbedder)
    assert (cache._inner, cache._ttl, cache._max_size, cache._cache) == (inner, 0, 10000, {})
    assert str(inspect.signature(CachedEmbedder)) == (
        "(inner: 'BaseEmbedder', ttl_seconds: 'float' = 0, max_size: 'int' = 10000) -> 'None'"
    )
    assert CachedEmbedder.__doc__.startswith(
        "Decorator that caches embeddings by text hash to avoid redundant API calls."
    )


@pytest.mark.parametrize("max_size", [0, -1, -10000, 0.5])
def test_a_size_below_one_is_refused_at_construction(inner, max_size):
    with pytest.raises(ValueError, match="max_size"):
        CachedEmbedder(inner, max_size=max_size)


@pytest.mark.parametrize(
    "text",
    ["", "abc", "a" * 55, "a" * 56, "a" * 64, "x" * 1000, "caf\u00e9", "\u65e5\u672c\u8a9e", "\U0001F600 emoji",
     "tab\tand\nnewline", "\x00nul"],
)
async def test_entries_are_keyed_by_the_sha256_of_the_utf8_text(inner, text):
    cache = CachedEmbedder(inner)
    expected = hashlib.sha256(text.encode("utf-8")).hexdigest()
    assert cache._key(text) == expected
    await cache.embed_query(text)
    assert list(cache._cache) == [expected]
    # the same key whichever operation wrote it
    cache.clear_cache()
    await cache.embed_documents([text])
    assert list(cache._cache) == [expected]


async def test_a_text_that_cannot_be_encoded_fails_before_any_lookup_or_inner_call(inner):
    cache = CachedEmbedder(inner)
    with pytest.raises(UnicodeEncodeError):
        await cache.embed_query("lone \ud800 surrogate")
    with pytest.raises(UnicodeEncodeError):
        await cache.embed_documents(["fine", "lone \udfff surrogate"])
    assert inner.calls == [] and cache.cache_size() == 0


async def test_a_hit_hands_out_the_stored_vector_in_a_new_ok_and_a_miss_the_inner_result_itself(inner, clock):
    cache = CachedEmbedder(inner)
    answer = Ok([0.5, 0.25])
    inner.results.append(answer)
    first = await cache.embed_query("q")
    assert first is answer  # the inner result itself
    assert cache._cache[cache._key("q")] == (answer.value, clock.now)
    assert cache._cache[cache._key("q")][0] is answer.value  # stored, not copied

    second = await cache.embed_query("q")
    assert second == answer and second is not answer
    assert second.value is answer.value
    assert len(inner.calls) == 1


async def test_the_inner_embedder_is_called_with_the_text_alone_by_position(inner):
    cache = CachedEmbedder(inner)
    await cache.embed_query("alpha")
    await cache.embed_documents(["beta", "gamma"])
    assert inner.calls == [("query", ("alpha",), {}), ("documents", (["beta", "gamma"],), {})]


@pytest.mark.parametrize(
    "ttl, age, hit",
    [
        (0, 10.0**9, True),  # zero: never stale
        (-1, 10.0**9, True),  # negative behaves like zero
        (5, 4.9, True),
        (5, 5.0, False),  # an age equal to the time to live is stale
        (5, 5.5, False),
        (0.25, 0.125, True),
        (0.25, 0.25, False),
    ],
)
async def test_an_entry_is_fresh_while_its_age_is_strictly_below_the_ttl(inner, clock, ttl, age, hit):
    cache = CachedEmbedder(inner, ttl_seconds=ttl)
    clock.now = 100.0
    await cache.embed_query("t")
    clock.now = 100.0 + age
    await cache.embed_query("t")
    assert len(inner.calls) == (1 if hit else 2)
    assert cache._is_fresh(100.0) is hit


async def test_the_clock_is_read_when_the_inner_embedder_has_answered(inner, clock):
    cache = CachedEmbedder(inner, ttl_seconds=10)
    clock.now = 50.0

    def inner_takes_three_seconds():
        clock.now = 53.0

    inner.during = inner_takes_three_seconds
    await cache.embed_query("slow")
    await cache.embed_documents(["slow too"])
    assert [entry[1] for entry in cache._cache.values()] == [53.0, 53.0]
    # 12.9 s after the write, not after the request: still fresh
    inner.during = None
    clock.now = 62.9
    await cache.embed_query("slow")
    assert len(inner.calls) == 2


async def test_the_clock_is_not_read_on_a_hit_without_a_ttl(inner, clock):
    cache = CachedEmbedder(inner)
    await cache.embed_query("t")
    reads = clock.reads
    await cache.embed_query("t")
    await cache.embed_documents(["t", "t"])
    assert clock.reads == reads


@pytest.mark.parametrize("operation", ["query", "documents"])
async def test_a_stale_entry_is_replaced_in_place_on_ok_and_kept_on_err(inner, clock, make, operation):
    async def fetch(cache, text):
        if operation == "query":
            return await cache.embed_query(text)
        return await cache.embed_documents([text])

    cache = make(ttl_seconds=5)
    cache.remember("a", "b", "c")
    for text in "abc":
        await fetch(cache, text)
        clock.now += 1
    clock.now += 10  # all three stale

    failure = Err(EmbeddingError("rate limited"))
    inner.results.append(failure)
    assert await fetch(cache, "b") is failure
    assert texts_in(cache) == ["a", "b", "c"]
    assert cache._cache[cache._key("b")][1] == 1001.0  # the stale entry as it was

    inner.results.append(Ok([[9.0]] if operation == "documents" else [9.0]))
    await fetch(cache, "b")
    assert texts_in(cache) == ["a", "b", "c"]  # same place, same count
    assert cache._cache[cache._key("b")] == ([9.0], clock.now)


async def test_eviction_removes_the_entry_written_longest_ago_not_the_one_read_longest_ago(inner, clock, make):
    cache = make(max_size=2)
    cache.remember("A", "B", "C")
    await cache.embed_query("A")
    clock.now += 1
    await cache.embed_query("B")
    clock.now += 1
    await cache.embed_query("A")  # a hit: neither refreshed nor moved
    await cache.embed_query("C")
    assert texts_in(cache) == ["B", "C"]
    assert cache.cache_size() == 2


async def test_refreshing_a_stale_key_in_a_full_cache_evicts_the_oldest_other_entry(inner, clock, make):
    cache = make(ttl_seconds=5, max_size=2)
    cache.remember("A", "B")
    await cache.embed_query("A")
    clock.now += 1
    await cache.embed_query("B")
    clock.now += 10  # both stale
    await cache.embed_query("B")
    assert texts_in(cache) == ["B"]
    assert cache.cache_size() == 1


async def test_refreshing_the_oldest_key_itself_moves_it_to_the_end(inner, clock, make):
    cache = make(ttl_seconds=5, max_size=2)
    cache.remember("A", "B")
    await cache.embed_query("A")
    clock.now += 1
    await cache.embed_query("B")
    clock.now += 10
    await cache.embed_query("A")  # A is the victim of its own refresh, then written again
    assert texts_in(cache) == ["B", "A"]


async def test_entries_written_at_the_same_instant_leave_in_the_order_they_were_written(inner, clock, make):
    cache = make(max_size=3)
    cache.remember("p", "q", "r", "s", "t")
    await cache.embed_documents(["p", "q", "r"])  # one clock reading for all three
    await cache.embed_query("s")
    assert texts_in(cache) == ["q", "r", "s"]
    await cache.embed_query("t")
    assert texts_in(cache) == ["r", "s", "t"]


async def test_a_batch_larger_than_the_cache_returns_every_vector_and_keeps_the_last_ones(inner, clock, make):
    cache = make(max_size=2)
    cache.remember("a", "b", "c", "d")
    await cache.embed_query("a")
    clock.now += 1
    result = await cache.embed_documents(["a", "b", "c", "d"])
    # "a" was a hit, and then evicted by the batch's own writes
    assert result == Ok([vector_of(t) for t in "abcd"])
    assert inner.calls[-1] == ("documents", (["b", "c", "d"],), {})
    assert texts_in(cache) == ["c", "d"]


async def test_a_batch_sends_its_misses_once_in_order_and_answers_in_input_order(inner, make):
    cache = make()
    cache.remember("x", "y", "z")
    assert await cache.embed_documents(["x", "y", "x"]) == Ok([vector_of("x"), vector_of("y"), vector_of("x")])
    assert inner.calls == [("documents", (["x", "y", "x"],), {})]  # a repeated miss is sent twice
    assert cache.cache_size() == 2

    result = await cache.embed_documents(["z", "x", "z", "y"])
    assert result == Ok([vector_of("z"), vector_of("x"), vector_of("z"), vector_of("y")])
    assert inner.calls[-1] == ("documents", (["z", "z"],), {})

    calls = len(inner.calls)
    hits = await cache.embed_documents(["y", "z", "x"])
    assert hits == Ok([vector_of("y"), vector_of("z"), vector_of("x")])
    assert hits.value[0] is cache._cache[cache._key("y")][0]
    assert len(inner.calls) == calls  # every text a fresh hit: no inner call
    assert await cache.embed_documents([]) == Ok([])
    assert len(inner.calls) == calls


async def test_a_batch_takes_any_iterable_of_texts(inner):
    cache = CachedEmbedder(inner)
    assert await cache.embed_documents(iter(["u", "v"])) == Ok([vector_of("u"), vector_of("v")])
    assert await cache.embed_documents(("v", "w")) == Ok([vector_of("v"), vector_of("w")])
    assert inner.calls[-1] == ("documents", (["w"],), {})


async def test_an_inner_err_replaces_the_whole_batch_and_stores_nothing(inner):
    cache = CachedEmbedder(inner)
    await cache.embed_documents(["h1", "h2"])
    failure = Err(EmbeddingError("service down"))
    inner.results.append(failure)
    assert await cache.embed_documents(["h1", "miss", "h2"]) is failure
    assert cache.cache_size() == 2


async def test_anything_but_an_ok_comes_back_unchanged_and_is_not_stored(inner):
    cache = CachedEmbedder(inner)
    odd = object()
    inner.results.extend([odd, None])
    assert await cache.embed_query("a") is odd
    assert await cache.embed_documents(["a"]) is None
    assert cache.cache_size() == 0


async def test_an_exception_of_the_inner_embedder_reaches_the_caller_and_nothing_is_stored(inner):
    cache = CachedEmbedder(inner)
    inner.results.extend([RuntimeError("boom"), KeyError("gone")])
    with pytest.raises(RuntimeError, match="boom"):
        await cache.embed_query("a")
    with pytest.raises(KeyError):
        await cache.embed_documents(["a", "b"])
    assert cache.cache_size() == 0


@pytest.mark.parametrize("returned", [[], [[1.0]], [[1.0], [2.0], [3.0], [4.0]]])
async def test_a_count_of_vectors_that_does_not_match_the_misses_is_an_err(inner, returned):
    cache = CachedEmbedder(inner)
    await cache.embed_query("cached")
    inner.results.append(Ok(returned))
    result = await cache.embed_documents(["cached", "one", "two", "three"])
    assert isinstance(result, Err) and isinstance(result.error, EmbeddingError)
    assert str(result.error) == f"The wrapped embedder returned {len(returned)} vectors for 3 texts."
    assert cache.cache_size() == 1


async def test_query_and_documents_share_one_key_space(inner):
    cache = CachedEmbedder(inner)
    await cache.embed_documents(["shared"])
    assert await cache.embed_query("shared") == Ok(vector_of("shared"))
    await cache.embed_query("other")
    assert await cache.embed_documents(["other"]) == Ok([vector_of("other")])
    assert [c[0] for c in inner.calls] == ["documents", "query"]


async def test_clear_cache_empties_it_and_every_text_misses_again(inner, clock):
    cache = CachedEmbedder(inner, ttl_seconds=1)
    await cache.embed_documents(["a", "b"])
    clock.now += 5
    assert cache.cache_size() == 2  # stale entries are counted
    assert cache.clear_cache() is None
    assert cache.cache_size() == 0 and (cache._ttl, cache._max_size) == (1, 10000)
    await cache.embed_documents(["a", "b"])
    assert inner.calls[-1] == ("documents", (["a", "b"],), {})


async def test_concurrent_misses_of_one_text_each_call_the_inner_embedder(inner):
    cache = CachedEmbedder(inner)
    first, second = await asyncio.gather(cache.embed_query("same"), cache.embed_query("same"))
    assert first == second == Ok(vector_of("same"))
    assert len(inner.calls) == 2 and cache.cache_size() == 1


async def test_cancellation_while_the_inner_embedder_works_passes_and_stores_nothing():
    started = asyncio.Event()

    class Hanging(RecordingEmbedder):
        async def embed_documents(self, texts):
            started.set()
            await asyncio.Event().wait()

    cache = CachedEmbedder(Hanging())
    task = asyncio.ensure_future(cache.embed_documents(["a"]))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert cache.cache_size() == 0


async def test_a_clock_giving_other_numbers_evicts_by_the_same_rule(inner, clock, make):
    # Fractions are not floats: eviction compares them by the host's rules
    cache = make(max_size=2, ttl_seconds=Fraction(1, 2))
    cache.remember("a", "b", "c")
    clock.now = Fraction(1, 3)
    await cache.embed_query("a")
    clock.now = Fraction(1, 4)  # a clock may be set back by a caller; the smaller reading is the older
    await cache.embed_query("b")
    clock.now = Fraction(2, 3)
    await cache.embed_query("c")
    assert texts_in(cache) == ["a", "c"]
    clock.now = Fraction(2, 3) + Fraction(1, 2)
    await cache.embed_query("c")
    assert len(inner.calls) == 4  # c's age equals the ttl: stale


async def test_entries_a_caller_wrote_do_not_crash_eviction(inner):
    cache = CachedEmbedder(inner, max_size=2)
    cache._cache["odd"] = ["not", "a", "pair"]
    cache._cache["x"] = ([1.0], 5.0)
    with pytest.raises(ValueError, match="too many values to unpack"):
        await cache.embed_query("new")
    cache._cache["odd"] = ([2.0], 1.0)
    await cache.embed_query("new")
    assert list(cache._cache) == ["x", cache._key("new")]


class Meddling:
    """A stored_at that clears the cache it lives in whenever it is compared."""

    def __init__(self, cache, value):
        self.cache, self.value = cache, value

    def __lt__(self, other):
        self.cache._cache.clear()
        return self.value < getattr(other, "value", other)

    def __gt__(self, other):
        self.cache._cache.clear()
        return self.value > getattr(other, "value", other)

    def __rsub__(self, other):
        self.cache._cache.clear()
        return other - self.value


class ShrinkingList(list):
    """Vectors that empty the list of texts they were asked for while being read."""

    def __iter__(self):
        texts.clear()
        return super().__iter__()


texts = []


def hostile_cases():
    async def meddling_stored_at(cache, inner):
        cache._cache[cache._key("a")] = ([1.0], Meddling(cache, 1.0))
        cache._cache[cache._key("b")] = ([2.0], Meddling(cache, 2.0))
        await cache.embed_query("c")  # a full cache: the scan compares the meddling readings
        cache._ttl = 5
        cache._cache[cache._key("d")] = ([3.0], Meddling(cache, 3.0))
        await cache.embed_documents(["d", "e"])

    async def inner_clears_and_rebinds(cache, inner):
        def meddle():
            cache._cache.clear()
            cache._cache = {"x": "not an entry"}
            cache._max_size = 1

        inner.during = meddle
        await cache.embed_documents(["p", "q", "r"])

    async def texts_emptied_while_read(cache, inner):
        texts[:] = ["s", "t", "u"]
        inner.results.append(Ok(ShrinkingList([[1.0], [2.0], [3.0]])))
        await cache.embed_documents(texts)

    async def odd_texts(cache, inner):
        class Encodes:
            def encode(self, codec):
                texts.clear()
                return memoryview(b"raw bytes")

        await cache.embed_documents([Encodes(), Encodes()])
        await cache.embed_query(Encodes())

    async def a_cache_that_is_not_a_dict(cache, inner):
        class Mapping(dict):
            def items(self):
                self.clear()
                return []

        cache._cache = Mapping({cache._key("a"): ([1.0], 1.0)})
        await cache.embed_query("b")

    return {f.__name__: f for f in (meddling_stored_at, inner_clears_and_rebinds, texts_emptied_while_read,
                                    odd_texts, a_cache_that_is_not_a_dict)}


@pytest.mark.parametrize("case", list(hostile_cases()))
async def test_callers_objects_that_meddle_never_crash_the_host(inner, case):
    cache = CachedEmbedder(inner, max_size=2)
    try:
        await hostile_cases()[case](cache, inner)
    except Exception:  # noqa: BLE001 - any Python error is an acceptable answer here
        pass
    assert isinstance(cache.cache_size(), int)

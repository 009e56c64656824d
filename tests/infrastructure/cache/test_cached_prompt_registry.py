import inspect

import pytest

from quenlo.domain.entities.prompt import PromptTemplate
from quenlo.domain.interfaces.prompt_registry import BasePromptRegistry
from quenlo.infrastructure.cache.cached_prompt_registry import CachedPromptRegistry
from quenlo.infrastructure.prompts.in_memory_registry import InMemoryPromptRegistry
from quenlo.shared.errors import PromptError
from quenlo.shared.result import Err, Ok


class RecordingRegistry:
    """A prompt registry (structurally) that records its calls; `answers` maps a name to what get
    returns (default: an Err naming the prompt)."""

    def __init__(self):
        self.calls = []
        self.answers = {}
        self.fail_register = None

    def get(self, *args, **kwargs):
        self.calls.append(("get", args, kwargs))
        name = args[0]
        return self.answers.get(name, Err(PromptError(f"Prompt '{name}' not found.")))

    def register(self, *args, **kwargs):
        self.calls.append(("register", args, kwargs))
        if self.fail_register:
            raise self.fail_register
        return "ignored"


@pytest.fixture
def registry():
    return RecordingRegistry()


def template(name, text="t"):
    return PromptTemplate(name=name, template=text)


def gets(registry):
    return [args[0] for kind, args, _ in registry.calls if kind == "get"]


def test_construction_and_structural_port(registry):
    cache = CachedPromptRegistry(registry)
    assert (cache._inner, cache._ttl, cache._cache) == (registry, 300, {})
    assert isinstance(cache, BasePromptRegistry)
    assert CachedPromptRegistry.__mro__ == (CachedPromptRegistry, object)
    assert str(inspect.signature(CachedPromptRegistry)) == (
        "(inner: 'BasePromptRegistry', ttl_seconds: 'float' = 300) -> 'None'"
    )
    assert CachedPromptRegistry.__doc__.startswith("Decorator that caches prompt lookups with a configurable TTL.")
    assert CachedPromptRegistry.invalidate.__doc__ == "Force the next get() to re-fetch from the inner registry."


@pytest.mark.parametrize(
    "ttl, age, hit",
    [
        (300, 299.9, True),
        (300, 300.0, False),  # exactly the time to live: fetched again
        (300, 1000.0, False),
        (0, 10.0**9, True),
        (-5, 10.0**9, True),
        (1, 0.5, True),
        (1, 1.0, False),
    ],
)
def test_a_fetched_template_is_served_while_its_age_is_below_the_ttl(registry, clock, ttl, age, hit):
    registry.answers["p"] = Ok(template("p"))
    cache = CachedPromptRegistry(registry, ttl_seconds=ttl) if ttl != 300 else CachedPromptRegistry(registry)
    clock.now = 700.0
    first = cache.get("p")
    assert first is registry.answers["p"]  # a miss returns the inner result itself
    clock.now = 700.0 + age
    second = cache.get("p")
    assert second == first
    assert gets(registry) == (["p"] if hit else ["p", "p"])
    if hit:
        assert second is not first and second.value is first.value  # a new Ok around the same template


def test_a_hit_does_not_extend_the_life_of_an_entry(registry, clock):
    registry.answers["p"] = Ok(template("p"))
    cache = CachedPromptRegistry(registry, ttl_seconds=10)
    cache.get("p")
    for _ in range(3):
        clock.now += 3
        cache.get("p")
    assert gets(registry) == ["p"]
    clock.now += 1  # 10 s after the write, whatever was read in between
    cache.get("p")
    assert gets(registry) == ["p", "p"]


def test_register_writes_through_and_is_served_without_an_inner_get(registry, clock):
    cache = CachedPromptRegistry(registry)
    tmpl = template("greeting", "Hello {name}")
    assert cache.register(tmpl) is None
    assert registry.calls == [("register", (tmpl,), {})]
    result = cache.get("greeting")
    assert result == Ok(tmpl) and result.value is tmpl
    assert gets(registry) == []
    assert cache._cache["greeting"] == (tmpl, clock.now)


def test_register_replaces_a_fresh_entry(registry):
    cache = CachedPromptRegistry(registry)
    registry.answers["p"] = Ok(template("p", "old"))
    cache.get("p")
    newer = template("p", "new")
    cache.register(newer)
    assert cache.get("p").value is newer and cache.cache_size() == 1


def test_when_the_inner_register_raises_nothing_is_cached(registry):
    registry.fail_register = PermissionError("read-only hub")
    cache = CachedPromptRegistry(registry)
    with pytest.raises(PermissionError, match="read-only hub"):
        cache.register(template("p"))
    assert cache.cache_size() == 0


def test_an_unknown_name_asks_the_inner_registry_every_time(registry):
    cache = CachedPromptRegistry(registry)
    first, second = cache.get("nope"), cache.get("nope")
    assert isinstance(first, Err) and str(first.error) == "Prompt 'nope' not found."
    assert gets(registry) == ["nope", "nope"]
    assert cache.cache_size() == 0


def test_a_stale_entry_is_not_a_fallback_and_stays_until_a_fetch_succeeds(registry, clock):
    cache = CachedPromptRegistry(registry, ttl_seconds=5)
    old = template("p", "old")
    registry.answers["p"] = Ok(old)
    cache.get("p")
    written = clock.now
    clock.now += 6
    failure = Err(PromptError("hub unreachable"))
    registry.answers["p"] = failure
    assert cache.get("p") is failure
    assert cache.cache_size() == 1 and cache._cache["p"] == (old, written)

    fresh = template("p", "new")
    registry.answers["p"] = Ok(fresh)
    assert cache.get("p").value is fresh
    assert cache._cache["p"] == (fresh, clock.now)


def test_anything_but_an_ok_passes_through_and_is_not_stored(registry):
    cache = CachedPromptRegistry(registry)
    registry.answers["p"] = None
    assert cache.get("p") is None
    assert cache.cache_size() == 0


def test_a_template_is_stored_under_the_name_asked_for(registry):
    cache = CachedPromptRegistry(registry)
    registry.answers["alias"] = Ok(template("real-name"))
    cache.get("alias")
    assert list(cache._cache) == ["alias"]
    cache.get("real-name")  # not served from the "alias" entry
    assert gets(registry) == ["alias", "real-name"]


def test_invalidate_forces_the_next_get_to_fetch(registry):
    registry.answers["p"] = Ok(template("p"))
    cache = CachedPromptRegistry(registry)
    assert cache.invalidate("never-cached") is None  # no entry: no error, nothing changes
    cache.get("p")
    cache.invalidate("never-cached")
    assert cache.cache_size() == 1
    cache.invalidate("p")
    assert cache.cache_size() == 0
    cache.get("p")
    assert gets(registry) == ["p", "p"]


def test_cache_size_counts_stale_entries_and_clear_cache_empties(registry, clock):
    cache = CachedPromptRegistry(registry, ttl_seconds=1)
    cache.register(template("a"))
    cache.register(template("b"))
    clock.now += 100
    assert cache.cache_size() == 2
    assert cache.clear_cache() is None
    assert cache.cache_size() == 0 and cache._ttl == 1


def test_an_inner_exception_reaches_the_caller(registry):
    class Broken(RecordingRegistry):
        def get(self, name):
            raise ConnectionError("no route")

    cache = CachedPromptRegistry(Broken())
    with pytest.raises(ConnectionError):
        cache.get("p")
    assert cache.cache_size() == 0


def test_in_front_of_the_in_memory_registry():
    inner = InMemoryPromptRegistry()
    cache = CachedPromptRegistry(inner)
    default = cache.get("default-rag")
    assert isinstance(default, Ok) and default.value is inner.get("default-rag").value
    assert isinstance(cache.get("missing"), Err)
    mine = template("mine", "Answer {question}")
    cache.register(mine)
    assert inner.get("mine").value is mine  # written through
    assert cache.get("mine").value is mine
    assert cache.cache_size() == 2

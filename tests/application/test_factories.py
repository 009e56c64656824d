"""The adapter factories: a thin front over AdapterRegistry, one key space per adapter kind."""
import pytest

from quenlo.application.factories import (
    ChunkerFactory,
    EmbedderFactory,
    LLMFactory,
    RerankerFactory,
    VectorStoreFactory,
)
from quenlo.infrastructure.chunkers.text_chunker import TextChunker
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore
from quenlo.shared.errors import RegistryError
from quenlo.shared.registry import AdapterRegistry

FACTORIES = [
    (LLMFactory, "llm", "LLMProvider"),
    (EmbedderFactory, "embedder", "Embedder"),
    (VectorStoreFactory, "vector_store", "VectorStore"),
    (RerankerFactory, "reranker", "Reranker"),
    (ChunkerFactory, "chunker", "Chunker"),
]


class Made:
    def __init__(self, **kw):
        self.kw = kw


@pytest.fixture
def register():
    """Registers test factories and removes them (restoring any replaced one) afterwards."""
    undo = []

    def add(accessor, key, factory):
        registry = getattr(AdapterRegistry, accessor)()
        undo.append((registry, key, registry._factories.get(key)))
        registry.register(key, factory)

    yield add
    for registry, key, previous in reversed(undo):
        if previous is None:
            registry._factories.pop(key, None)
        else:
            registry.register(key, previous)


def test_docs_and_shape():
    assert LLMFactory.__doc__.splitlines() == [
        "Creates BaseLLMProvider instances by name.",
        "SRP: name resolution + instantiation. Does NOT know about concrete classes.",
        "Concrete providers self-register via AdapterRegistry at import time.",
    ]
    for factory, _, _ in FACTORIES[1:]:
        assert factory.__doc__ is None
    import quenlo.application.factories as module
    assert not hasattr(module, "__all__")


def test_built_in_keys():
    assert "in-memory" in VectorStoreFactory.names()
    assert ChunkerFactory.names() == ["text"]
    store = VectorStoreFactory.create("in-memory")
    chunker = ChunkerFactory.create("text", chunk_size=10, chunk_overlap=2)
    assert type(store) is InMemoryVectorStore and type(chunker) is TextChunker
    assert (chunker._chunk_size, chunker._chunk_overlap) == (10, 2)


@pytest.mark.parametrize("factory, accessor, label", FACTORIES)
def test_create_passes_keywords_and_makes_a_new_adapter_each_time(register, factory, accessor, label):
    register(accessor, "test-made", Made)
    first = factory.create("test-made", model="m", temperature=0.5)
    second = factory.create("test-made", model="m", temperature=0.5)
    assert type(first) is Made and first.kw == {"model": "m", "temperature": 0.5}
    assert first is not second
    assert "test-made" in factory.names()


@pytest.mark.parametrize("factory, accessor, label", FACTORIES)
def test_unknown_key(register, factory, accessor, label):
    register(accessor, "zz-known", Made)
    keys = factory.names()
    with pytest.raises(RegistryError) as info:
        factory.create("no-such-key")
    assert str(info.value) == f"Unknown {label} 'no-such-key'. Available: {keys!r}"


def test_each_kind_has_its_own_key_space(register):
    register("llm", "shared-key", lambda **kw: "an llm")
    register("embedder", "shared-key", lambda **kw: "an embedder")
    assert LLMFactory.create("shared-key") == "an llm"
    assert EmbedderFactory.create("shared-key") == "an embedder"
    with pytest.raises(RegistryError):
        RerankerFactory.create("shared-key")


def test_later_registration_is_seen_at_once_and_replaces(register):
    assert "late" not in RerankerFactory.names()
    register("reranker", "late", lambda **kw: "first")
    assert RerankerFactory.create("late") == "first"
    register("reranker", "late", lambda **kw: "second")
    assert RerankerFactory.create("late") == "second"


def test_names_is_sorted_and_a_fresh_list(register):
    for key in ("b-key", "a-key", "c-key"):
        register("embedder", key, Made)
    names = EmbedderFactory.names()
    assert names == sorted(names)
    names.append("intruder")
    assert "intruder" not in EmbedderFactory.names()


def test_registry_is_asked_anew_on_every_call(monkeypatch, register):
    other = type(AdapterRegistry.llm())("LLMProvider")
    other.register("only-here", Made)
    monkeypatch.setattr(AdapterRegistry, "llm", classmethod(lambda cls: other))
    assert LLMFactory.names() == ["only-here"]
    assert type(LLMFactory.create("only-here")) is Made


@pytest.mark.parametrize(
    "kwargs, error",
    [({"no_such_option": 1}, TypeError), ({"chunk_size": 0}, ValueError)],
    ids=["unknown-keyword", "bad-value"],
)
def test_adapter_errors_reach_the_caller_unchanged(kwargs, error):
    with pytest.raises(error):
        ChunkerFactory.create("text", **kwargs)


def test_name_is_not_passed_on(register):
    register("chunker", "echo", Made)
    assert ChunkerFactory.create(name="echo").kw == {}
    assert ChunkerFactory.create("echo", label="x").kw == {"label": "x"}

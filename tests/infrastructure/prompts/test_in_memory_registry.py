import pytest

import quenlo.infrastructure.prompts.in_memory_registry as module
from quenlo.domain.entities.prompt import PromptTemplate
from quenlo.infrastructure.prompts.in_memory_registry import InMemoryPromptRegistry
from quenlo.shared.errors import PromptError
from quenlo.shared.result import Err, Ok

DEFAULT_RAG = (
    "You are a helpful assistant. Answer the user's question using ONLY the provided context. "
    "If the context does not contain enough information, say so."
)
SUMMARIZER = (
    "Summarise the conversation history into a single concise paragraph that captures the key topics discussed."
)


def test_a_new_registry_holds_exactly_the_built_in_prompts():
    registry = InMemoryPromptRegistry()
    rag, summary = registry.get("default-rag"), registry.get("memory-summarizer-v1")
    assert rag == Ok(PromptTemplate(name="default-rag", template=DEFAULT_RAG, variables=[]))
    assert summary == Ok(PromptTemplate(name="memory-summarizer-v1", template=SUMMARIZER, variables=[]))
    assert rag.value.variables is not summary.value.variables
    assert rag.value.format() == DEFAULT_RAG
    assert list(registry._store) == ["default-rag", "memory-summarizer-v1"]
    assert module._DEFAULT_PROMPTS == [rag.value, summary.value]


@pytest.mark.parametrize(
    "registered, asked, available",
    [
        ([], "missing", "['default-rag', 'memory-summarizer-v1']"),
        (["alpha"], "missing", "['alpha', 'default-rag', 'memory-summarizer-v1']"),
        (["Zed", "b"], "x", "['Zed', 'b', 'default-rag', 'memory-summarizer-v1']"),  # code-point order
        (["it's"], "x", "['default-rag', \"it's\", 'memory-summarizer-v1']"),
        ([], 7, "['default-rag', 'memory-summarizer-v1']"),
    ],
)
def test_a_missing_name_is_an_err_listing_the_sorted_names(registered, asked, available):
    registry = InMemoryPromptRegistry()
    for name in registered:
        registry.register(PromptTemplate(name=name, template="t"))
    result = registry.get(asked)
    assert isinstance(result, Err) and type(result.error) is PromptError
    assert str(result.error) == f"Prompt '{asked}' not found. Available: {available}"


def test_register_replaces_in_one_registry_only():
    before, registry = InMemoryPromptRegistry(), InMemoryPromptRegistry()
    mine = PromptTemplate(name="default-rag", template="Mine.")
    assert registry.register(mine) is None
    assert registry.get("default-rag").value is mine
    assert before.get("default-rag").value.template == DEFAULT_RAG
    assert InMemoryPromptRegistry().get("default-rag").value.template == DEFAULT_RAG


def test_registries_share_the_built_in_records(monkeypatch):
    one, two = InMemoryPromptRegistry(), InMemoryPromptRegistry()
    shared = one.get("default-rag").value
    assert two.get("default-rag").value is shared
    monkeypatch.setattr(shared, "template", "Changed everywhere.")
    assert two.get("default-rag").value.template == "Changed everywhere."


def test_the_default_list_is_read_at_construction(monkeypatch):
    earlier = InMemoryPromptRegistry()
    extra = PromptTemplate(name="extra", template="e")
    monkeypatch.setattr(module, "_DEFAULT_PROMPTS", [*module._DEFAULT_PROMPTS, extra])
    assert InMemoryPromptRegistry().get("extra").value is extra
    assert isinstance(earlier.get("extra"), Err)


def test_registering_something_without_a_name_fails_and_changes_nothing():
    registry = InMemoryPromptRegistry()
    with pytest.raises(AttributeError):
        registry.register("not a template")
    assert list(registry._store) == ["default-rag", "memory-summarizer-v1"]

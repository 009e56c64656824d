"""The structural prompt-registry port."""
import inspect
import typing

import pytest

from quenlo.domain.entities.prompt import PromptTemplate
from quenlo.domain.interfaces.prompt_registry import BasePromptRegistry
from quenlo.shared.errors import PromptError
from quenlo.shared.result import Err, Ok


class DictRegistry:
    def __init__(self):
        self._templates = {}

    def get(self, name):
        if name in self._templates:
            return Ok(self._templates[name])
        return Err(PromptError(f"Prompt '{name}' not found"))

    def register(self, template):
        self._templates[template.name] = template


def test_any_object_with_get_and_register_is_a_registry():
    assert isinstance(DictRegistry(), BasePromptRegistry)
    assert not isinstance(type("OnlyGet", (), {"get": lambda self, n: None})(), BasePromptRegistry)
    assert not isinstance({}, BasePromptRegistry)  # dict.get exists, register does not
    assert issubclass(DictRegistry, BasePromptRegistry)


def test_protocol_cannot_be_instantiated_but_a_subclass_inherits_none_bodies():
    with pytest.raises(TypeError, match="Protocols cannot be instantiated"):
        BasePromptRegistry()

    class Lazy(BasePromptRegistry):
        pass

    lazy = Lazy()
    assert lazy.get("x") is None  # not a Result
    assert lazy.register(PromptTemplate("x", "t")) is None
    assert isinstance(lazy, BasePromptRegistry)

    class Caching(BasePromptRegistry):
        def __init__(self, inner):
            self.inner = inner

        def get(self, name):
            return self.inner.get(name)

        def register(self, template):
            super().register(template)
            self.inner.register(template)

    inner = DictRegistry()
    caching = Caching(inner)
    caching.register(template=PromptTemplate("greet", "Hi {who}"))
    assert caching.get(name="greet").value.format(who="you") == "Hi you"
    assert isinstance(caching.get("nope").error, PromptError)


@pytest.mark.parametrize(
    "operation,text",
    [("get", "(self, name: 'str') -> 'Result[PromptTemplate, PromptError]'"),
     ("register", "(self, template: 'PromptTemplate') -> 'None'")],
)
def test_operation_signatures(operation, text):
    fn = getattr(BasePromptRegistry, operation)
    assert str(inspect.signature(fn)) == text
    assert fn.__doc__ is None
    assert not inspect.iscoroutinefunction(fn)
    hints = typing.get_type_hints(fn)
    assert PromptTemplate in (hints.get("template"),) or hints["return"] is not None


def test_documentation_and_imports():
    import quenlo.domain.interfaces.prompt_registry as module

    assert inspect.getdoc(BasePromptRegistry).splitlines() == [
        "Contract for prompt registries.",
        "SRP: resolve a name to a PromptTemplate. Source is implementation detail.",
        "Pattern: Strategy (switchable: in-memory, file, LangSmith).",
    ]
    assert module.PromptTemplate is PromptTemplate and module.PromptError is PromptError
    assert module.Result is __import__("quenlo.shared.result", fromlist=["Result"]).Result

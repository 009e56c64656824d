"""LangSmithPromptRegistry with the real langsmith client against the fake hub (see conftest.py):
pulls, the local cache, the returned failures and the key handed to the client."""
import inspect
import sys
import types

import pytest

from quenlo.domain.entities.prompt import PromptTemplate
from quenlo.domain.interfaces.prompt_registry import BasePromptRegistry
from quenlo.infrastructure.prompts import LangSmithPromptRegistry
from quenlo.shared.errors import PromptError
from quenlo.shared.result import Err, Ok



@pytest.fixture
def hub(hub):
    pytest.importorskip("langchain_core", reason="pulling a prompt needs langchain-core (.ci/run installs it)")
    return hub


def library_pull(name):
    """What the client library itself makes of a pull: the prompt object, or the exception."""
    from langsmith import Client

    try:
        return Client(api_key=None).pull_prompt(name)
    except Exception as exc:  # noqa: BLE001 - the exception is the result here
        return exc


def test_a_text_prompt_is_pulled_into_a_template_of_its_text(hub):
    name = hub.fresh("greeting")
    hub.add_text_prompt(name, "Hello {person}, answer from the context.", ["person"])
    result = LangSmithPromptRegistry().get(name)
    assert result == Ok(PromptTemplate(name=name, template="Hello {person}, answer from the context."))
    assert type(result.value) is PromptTemplate and result.value.variables == []
    assert hub.pulls(name) == 1
    assert result.value.format(person="Ann") == "Hello Ann, answer from the context."


def test_a_prompt_without_a_template_text_becomes_its_string_form(hub):
    name = hub.fresh("chat")
    hub.add_chat_prompt(name, "Be brief.", "{question}")
    result = LangSmithPromptRegistry().get(name)
    pulled = library_pull(name)
    assert not hasattr(pulled, "template")
    assert isinstance(result, Ok) and result.value.template == str(pulled)
    assert "Be brief." in result.value.template


@pytest.mark.parametrize("cache_ttl_seconds", [0, 1, 300, -1])
def test_a_pulled_template_is_kept_for_the_life_of_the_registry(hub, cache_ttl_seconds):
    name = hub.fresh("kept")
    hub.add_text_prompt(name, "first text")
    registry = LangSmithPromptRegistry(cache_ttl_seconds=cache_ttl_seconds)
    first = registry.get(name).value
    hub.add_text_prompt(name, "changed on the hub")
    again = registry.get(name).value
    assert again is first and again.template == "first text"  # the same object, from the registry's cache
    assert hub.pulls(name) == 1
    assert sorted(vars(registry)) == ["_cache", "_client"]  # the lifetime is not even stored


def test_a_registered_template_is_served_without_asking_the_hub(hub):
    name = hub.fresh("local")
    hub.add_text_prompt(name, "the hub's text")
    registry = LangSmithPromptRegistry()
    mine = PromptTemplate(name=name, template="my text")
    assert registry.register(mine) is None
    assert registry.get(name).value is mine
    replacement = PromptTemplate(name=name, template="my second text")
    registry.register(replacement)
    assert registry.get(name).value is replacement
    assert hub.pulls(name) == 0 and hub.requests_for_prompts() == []


@pytest.fixture
def pulls_of(monkeypatch):
    """pulls_of(registry): the names its client's pull_prompt was called with, in order."""
    from langsmith import Client

    calls, real = [], Client.pull_prompt

    def pull_prompt(client, *args, **kwargs):
        calls.append((client, args, kwargs))
        return real(client, *args, **kwargs)

    monkeypatch.setattr(Client, "pull_prompt", pull_prompt)
    return lambda registry: [(args, kwargs) for client, args, kwargs in calls if client is registry._client]


NOT_A_PROMPT = {"lc": 1, "type": "constructor", "id": ["os", "system"], "kwargs": {}}
INCOMPLETE = {"lc": 1, "type": "constructor", "id": ["langchain", "prompts", "prompt", "PromptTemplate"], "kwargs": {}}


@pytest.mark.parametrize(
    "setup, name, heals",
    [
        # the hub answers with an error: once it has the prompt, the next get returns it
        (lambda hub, name: None, "missing", True),
        (lambda hub, name: hub.refuse(name, 403, "forbidden"), "forbidden", True),
        # the hub's prompt cannot be built: the client library keeps what it fetched, so the
        # next get fails again, after asking the client again
        (lambda hub, name: hub.add_prompt(name, NOT_A_PROMPT), "not-a-prompt", False),
        (lambda hub, name: hub.add_prompt(name, INCOMPLETE), "incomplete", False),
    ],
)
def test_a_failed_pull_is_returned_and_the_next_get_asks_again(hub, pulls_of, setup, name, heals):
    name = hub.fresh(name)
    setup(hub, name)
    registry = LangSmithPromptRegistry()
    result = registry.get(name)
    expected = library_pull(name)
    assert isinstance(expected, Exception)
    assert isinstance(result, Err) and type(result.error) is PromptError
    assert str(result.error) == f"LangSmith lookup failed for '{name}': {expected}"
    assert registry._cache == {} and pulls_of(registry) == [((name,), {})]

    hub.add_text_prompt(name, "now there")
    again = registry.get(name)
    assert pulls_of(registry) == [((name,), {})] * 2
    if heals:
        assert again == Ok(PromptTemplate(name=name, template="now there"))
        assert registry.get(name).value is again.value and len(pulls_of(registry)) == 2
    else:
        assert isinstance(again, Err) and str(again.error) == str(result.error)


@pytest.mark.parametrize("name", ["a/b/c", "", "someone/else"])
def test_a_name_the_client_refuses_before_asking_is_returned_too(hub, name):
    result = LangSmithPromptRegistry().get(name)
    expected = library_pull(name)
    assert isinstance(result, Err) and str(result.error) == f"LangSmith lookup failed for '{name}': {expected}"
    assert hub.requests_for_prompts() == []


class Pulled:
    def __init__(self, template_error):
        self.template_error = template_error

    @property
    def template(self):
        raise self.template_error

    def __str__(self):
        return "pulled object"


@pytest.mark.parametrize(
    "pull, expect",
    [
        # a template property that fails as an absent attribute does: the string form is used
        (lambda name: Pulled(AttributeError("no text")), Ok(PromptTemplate(name="n", template="pulled object"))),
        # a template attribute is taken as it is, whatever it holds
        (lambda name: types.SimpleNamespace(template=None), Ok(PromptTemplate(name="n", template=None))),
        (lambda name: types.SimpleNamespace(template=42), Ok(PromptTemplate(name="n", template=42))),
        (lambda name: Pulled(RuntimeError("broken prompt")), "LangSmith lookup failed for 'n': broken prompt"),
        (lambda name: (_ for _ in ()).throw(ConnectionError("hub down")), "LangSmith lookup failed for 'n': hub down"),
    ],
)
def test_reading_the_pulled_object_is_guarded_as_the_pull_is(hub, monkeypatch, pull, expect):
    registry = LangSmithPromptRegistry()
    monkeypatch.setattr(type(registry._client), "pull_prompt", lambda client, name: pull(name))
    result = registry.get("n")
    if isinstance(expect, str):
        assert isinstance(result, Err) and str(result.error) == expect and registry._cache == {}
    else:
        assert result == expect and registry._cache == {"n": result.value}


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_an_interruption_during_a_pull_passes_through(hub, monkeypatch, interruption):
    registry = LangSmithPromptRegistry()

    def pull(client, name):
        raise interruption()

    monkeypatch.setattr(type(registry._client), "pull_prompt", pull)
    with pytest.raises(interruption):
        registry.get("n")


@pytest.mark.parametrize(
    "api_key, env_key, sent",
    [
        ("", None, None),  # no key at all: the client sends none
        ("", "key-from-env", "key-from-env"),  # an empty key leaves the choice to the library
        ("explicit-key", "key-from-env", "explicit-key"),
    ],
)
def test_the_key_reaches_the_hub_as_given_or_as_the_library_chooses(hub, monkeypatch, api_key, env_key, sent):
    if env_key is not None:
        monkeypatch.setenv("LANGSMITH_API_KEY", env_key)
    name = hub.fresh("keyed")
    hub.add_text_prompt(name, "text")
    registry = LangSmithPromptRegistry(api_key)
    assert registry._client.api_key == sent
    assert isinstance(registry.get(name), Ok)
    (headers,) = hub.headers_of_pulls(name)
    assert headers.get("x-api-key") == sent


def test_without_the_client_library_construction_names_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "langsmith", None)
    with pytest.raises(ImportError, match=r"^Install 'langsmith' to use LangSmithPromptRegistry\.$") as caught:
        LangSmithPromptRegistry()
    assert isinstance(caught.value.__cause__, ImportError)


def test_it_meets_the_prompt_registry_port_without_deriving_from_it(hub):
    registry = LangSmithPromptRegistry()
    assert isinstance(registry, BasePromptRegistry)
    assert LangSmithPromptRegistry.__mro__ == (LangSmithPromptRegistry, object)
    assert str(inspect.signature(LangSmithPromptRegistry)) == (
        "(api_key: 'str' = '', cache_ttl_seconds: 'int' = 300) -> 'None'"
    )
    assert str(inspect.signature(LangSmithPromptRegistry.get)) == (
        "(self, name: 'str') -> 'Result[PromptTemplate, PromptError]'"
    )

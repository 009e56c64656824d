"""PromptTemplate.format and the response and route records."""
import inspect

import pytest

from quenlo.domain.entities.prompt import PromptTemplate
from quenlo.domain.entities.response import AgentResponse
from quenlo.domain.entities.route import RouteDecision


@pytest.mark.parametrize(
    "template,kwargs,expected",
    [
        ("Hello {name}!", {"name": "Ada"}, "Hello Ada!"),
        ("Hello {name}!", {"name": "Ada", "unused": 1}, "Hello Ada!"),
        ("No placeholders", {}, "No placeholders"),
        ("No placeholders", {"x": 1}, "No placeholders"),
        ("{{literal}} {x}", {"x": 1}, "{literal} 1"),
        ("{{}}", {}, "{}"),
        ("{score:.2f} {who!r}", {"score": 0.456, "who": "me"}, "0.46 'me'"),
        ("{item[0]} {obj.real}", {"item": ["first"], "obj": 3}, "first 3"),
    ],
)
def test_format_fills_named_placeholders(template, kwargs, expected):
    prompt = PromptTemplate("p", template)
    assert prompt.format(**kwargs) == expected
    assert prompt.template == template  # the record is not changed


@pytest.mark.parametrize(
    "template,kwargs,error,match",
    [
        ("Hello {name}", {}, KeyError, "name"),
        ("Hello {name}", {"other": 1}, KeyError, "name"),
        ("Hello {}", {"x": 1}, IndexError, None),
        ("Hello {0}", {}, IndexError, None),
        ("Hello {name", {"name": 1}, ValueError, None),
        ("Hello }", {}, ValueError, "Single '}'"),
    ],
)
def test_format_raises_the_hosts_formatting_errors(template, kwargs, error, match):
    prompt = PromptTemplate("p", template, variables=["name"])  # declared variables supply nothing
    with pytest.raises(error, match=match) as info:
        prompt.format(**kwargs)
    if error is KeyError:
        assert info.value.args == ("name",)


def test_format_takes_keywords_only():
    sig = inspect.signature(PromptTemplate.format)
    assert str(sig) == "(self, **kwargs: 'str') -> 'str'"
    with pytest.raises(TypeError):
        PromptTemplate("p", "{0}").format("positional")


def test_agent_response_holds_the_lists_it_is_given():
    chunks, warnings = [], []
    response = AgentResponse(chunks=chunks, warnings=warnings)
    chunks.append("c")
    warnings.append("w")
    assert response.chunks == ["c"] and response.warnings == ["w"]
    empty = AgentResponse()
    assert (empty.output, empty.structured, empty.chunks, empty.warnings, empty.metadata) == (None, None, [], [], {})


def test_agent_response_holds_pydantic_answers():
    from pydantic import BaseModel

    class Answer(BaseModel):
        text: str

    response = AgentResponse(output="t", structured=Answer(text="t"))
    assert response.structured.text == "t"
    assert response == AgentResponse(output="t", structured=Answer(text="t"))


def test_route_decision_reasoning_defaults_to_none():
    assert RouteDecision("next").reasoning is None
    assert RouteDecision("next") == RouteDecision(key="next", reasoning=None)

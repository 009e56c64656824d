import inspect
import json
import subprocess
import sys

import pytest
from stage_ports import ScriptedLLM, make_state

from quenlo.application.graph import END, START, GraphBuilder
from quenlo.application.routing import BaseRouter, LLMRouter
from quenlo.domain.interfaces.graph import BaseNode
from quenlo.shared.errors import GenerationError
from quenlo.shared.result import Err, Ok

KEYS = ["billing", "tech"]


async def decide(reply, keys=KEYS, state=None):
    llm = ScriptedLLM(reply)
    key = await LLMRouter(llm, "You route support tickets.", keys).route(state or make_state("Why?"))
    return key, llm


@pytest.mark.parametrize(
    "reply, key",
    [
        ("tech", "tech"),
        ("tech\n", "tech"),
        ("'tech'", "tech"),
        ('"tech"', "tech"),
        ('  "\'tech\'"  ', "tech"),
        ("billing", "billing"),
        ("Tech", "billing"),
        ("tech.", "billing"),
        ("' tech '", "billing"),
        ("`tech`", "billing"),
        ("", "billing"),
        ("I think tech", "billing"),
        (Err(GenerationError("timeout")), "billing"),
        (Ok(42), "billing"),
        (Ok(None), "billing"),
        (None, "billing"),
    ],
)
async def test_reply_normalisation_and_fallback_to_the_first_key(reply, key):
    got, llm = await decide(reply)
    assert got == key and type(got) is str
    assert len(llm.calls) == 1 and llm.calls[0][1] == {}


@pytest.mark.parametrize(
    "question, shown",
    [
        ("Why was I charged twice?", "'Why was I charged twice?'"),
        ("Can't log in", '"Can\'t log in"'),
        ("line one\nline two", "'line one\\nline two'"),
        ("back\\slash", "'back\\\\slash'"),
    ],
)
async def test_the_question_is_shown_in_repr_form_with_the_keys(question, shown):
    _, llm = await decide("tech", state=make_state(question))
    (messages, _), = llm.calls
    assert messages == [
        {"role": "system", "content": "You route support tickets."},
        {"role": "user", "content": f"Given the query: {shown}\n"
                                    "Respond with exactly one of these routing keys: 'billing', 'tech'.\n"
                                    "Output only the key, nothing else."},
    ]
    assert [list(m) for m in messages] == [["role", "content"]] * 2


async def test_a_state_without_query_context_is_routed_on_its_string_form():
    _, llm = await decide("tech", state={"ticket": 7})
    assert llm.calls[0][0][1]["content"].startswith("Given the query: \"{'ticket': 7}\"\n")


async def test_the_callers_key_list_is_read_at_each_decision():
    keys = ["billing", "tech"]
    llm = ScriptedLLM("sales")
    router = LLMRouter(llm, "p", keys)
    assert await router.route(make_state()) == "billing"
    keys.insert(0, "sales")
    assert await router.route(make_state()) == "sales"
    assert "'sales', 'billing', 'tech'." in llm.calls[1][0][1]["content"]


async def test_no_keys_raise_index_error_after_asking_once():
    llm = ScriptedLLM("tech")
    with pytest.raises(IndexError):
        await LLMRouter(llm, "p", []).route(make_state())
    assert len(llm.calls) == 1
    assert "routing keys: .\n" in llm.calls[0][0][1]["content"]


@pytest.mark.parametrize("state, error", [
    (make_state(), RuntimeError),
    (type("S", (), {"query_context": type("C", (), {})()})(), AttributeError),
])
async def test_provider_and_state_errors_pass_through(state, error):
    llm = ScriptedLLM(RuntimeError("provider exploded"))
    with pytest.raises(error):
        await LLMRouter(llm, "p", KEYS).route(state)


class Answer(BaseNode):
    def __init__(self, text):
        self.text = text

    async def run(self, state):
        state.answer = self.text
        return state


def routed_graph(reply, mapping):
    router = LLMRouter(ScriptedLLM(reply), "Pick a team.", list(mapping))
    return (GraphBuilder().add_node("triage", Answer("triaged")).add_node("billing", Answer("billing team"))
            .add_node("tech", Answer("tech team")).add_edge(START, "triage")
            .add_conditional_edges("triage", router, mapping).add_edge("billing", END).add_edge("tech", END)
            .compile())


@pytest.mark.parametrize("reply, answer", [("tech", "tech team"), ("'billing'", "billing team"),
                                           ("no idea", "billing team")])
async def test_routes_a_conditional_edge_in_a_graph(reply, answer):
    result = await routed_graph(reply, {"billing": "billing", "tech": "tech"}).ainvoke(make_state())
    assert result.value.answer == answer


async def test_a_key_the_edge_does_not_map_ends_the_run_with_the_engines_key_error():
    router = LLMRouter(ScriptedLLM("refunds"), "Pick.", ["refunds", "tech"])
    graph = (GraphBuilder().add_node("triage", Answer("t")).add_node("tech", Answer("x")).add_edge(START, "triage")
             .add_conditional_edges("triage", router, {"tech": "tech"}).add_edge("tech", END).compile())
    result = await graph.ainvoke(make_state())
    assert isinstance(result, Err) and isinstance(result.error, KeyError)
    assert "Router returned key 'refunds'" in str(result.error)


def test_surface():
    import quenlo.application.routing as routing

    assert routing.__all__ == ["BaseRouter", "LLMRouter"]
    assert LLMRouter.__bases__ == (BaseRouter,)
    assert list(inspect.signature(LLMRouter).parameters) == ["llm", "system_prompt", "valid_keys"]
    code = ("import json, sys, quenlo.application.routing as r\n"
            "before = 'quenlo.application.routing.base' in sys.modules\n"
            "import quenlo.application.routing.base as b\n"
            "from quenlo.domain.interfaces.graph import BaseRouter\n"
            "print(json.dumps([before, b.BaseRouter is BaseRouter, b.__all__]))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert json.loads(out.strip().splitlines()[-1]) == [False, True, ["BaseRouter"]]

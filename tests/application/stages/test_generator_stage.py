import pydantic
import pytest
from stage_ports import DictRegistry, ScriptedLLM, chunk, make_state

from quenlo.application.stages import GeneratorStage
from quenlo.domain.entities.config import OutputConfig, OutputMode
from quenlo.shared.errors import GenerationError
from quenlo.shared.events import PipelineWarning
from quenlo.shared.result import Err, Ok

DEFAULT_PROMPT = "You are a helpful assistant. Answer the question using the provided context."


class Answer(pydantic.BaseModel):
    answer: str
    confidence: float


@pytest.mark.parametrize(
    "contents, user",
    [
        ([], "Context:\n\n\nQuestion: Q"),
        (["A"], "Context:\nA\n\nQuestion: Q"),
        (["A", "B"], "Context:\nA\n\nB\n\nQuestion: Q"),
        (["", "x\n"], "Context:\n\n\nx\n\n\nQuestion: Q"),
    ],
)
async def test_user_message_is_the_chunk_texts_then_the_question(contents, user):
    llm = ScriptedLLM("fine")
    state = make_state("Q", chunks=[chunk(str(i), c) for i, c in enumerate(contents)])
    assert await GeneratorStage(llm).run(state) is state
    ((messages, kwargs),) = llm.calls
    assert messages == [{"role": "system", "content": DEFAULT_PROMPT}, {"role": "user", "content": user}]
    assert kwargs == {} and state.answer == "fine" and state.warnings == []
    assert [list(m) for m in messages] == [["role", "content"]] * 2


async def test_history_mappings_sit_between_system_and_user_unchanged():
    history = [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}]
    llm = ScriptedLLM()
    await GeneratorStage(llm).run(make_state(history=history))
    messages = llm.calls[0][0]
    assert len(messages) == 4 and messages[1] is history[0] and messages[2] is history[1]
    assert [m["role"] for m in messages] == ["system", "user", "assistant", "user"]


@pytest.mark.parametrize(
    "templates, system, looked_up",
    [
        (None, DEFAULT_PROMPT, False),
        ({}, DEFAULT_PROMPT, True),
        ({"rag": "Be terse."}, "Be terse.", True),
        ({"rag": "Use JSON like {{\"a\": 1}}."}, 'Use JSON like {"a": 1}.', True),
    ],
)
async def test_system_prompt_from_the_registry_or_the_default(templates, system, looked_up):
    registry = None if templates is None else DictRegistry(**templates)
    llm = ScriptedLLM()
    state = make_state(prompt_name="rag")
    await GeneratorStage(llm, registry).run(state)
    assert llm.calls[0][0][0] == {"role": "system", "content": system}
    assert state.warnings == []
    if registry is not None:
        assert registry.calls == ["rag"]


@pytest.mark.parametrize(
    "template, error",
    [
        ("Context follows: {context}", "KeyError: 'context'"),
        ("Answer {}", "IndexError"),
        ("Answer {0}", "IndexError"),
        ("Unpaired { brace", "ValueError"),
        ("Unpaired } brace", "ValueError"),
    ],
)
async def test_a_template_that_cannot_be_filled_is_used_as_written_with_a_warning(template, error):
    llm = ScriptedLLM("still answered")
    state = make_state(prompt_name="rag")
    await GeneratorStage(llm, DictRegistry(rag=template)).run(state)
    assert llm.calls[0][0][0]["content"] == template
    assert state.answer == "still answered"
    (warning,) = state.warnings
    assert warning.stage == "GeneratorStage"
    assert warning.message.startswith("Prompt formatting failed: " + error)
    assert "'rag'" in warning.message


async def test_an_overridden_prompt_hook_is_called_with_the_name():
    class Fixed(GeneratorStage):
        def _resolve_system_prompt(self, prompt_name):
            return f"prompt for {prompt_name}"

    llm = ScriptedLLM()
    await Fixed(llm).run(make_state(prompt_name="triage"))
    assert llm.calls[0][0][0]["content"] == "prompt for triage"


async def test_an_overridden_structured_hook_gets_the_state_and_the_raw_text():
    seen = []

    class Custom(GeneratorStage):
        def _maybe_parse_structured(self, state, text):
            seen.append((state, text))
            state.structured_answer = text.upper()
            return state

    state = make_state()
    await Custom(ScriptedLLM("yes")).run(state)
    assert seen == [(state, "yes")] and state.structured_answer == "YES"


async def test_stream_mode_stores_the_unstarted_stream_and_generates_nothing():
    llm = ScriptedLLM(pieces=("Hel", "lo"))
    registry = DictRegistry(rag="Be terse.")
    history = [{"role": "user", "content": "earlier"}]
    state = make_state(stream=True, history=history, chunks=[chunk("c", "ctx")],
                       output=OutputConfig(schema=Answer, mode=OutputMode.ENFORCE))
    assert await GeneratorStage(llm, registry).run(state) is state
    assert llm.calls == [] and not llm.stream_started and registry.calls == ["rag"]
    assert state.answer is None and state.structured_answer is None and state.warnings == []
    ((messages, kwargs),) = llm.stream_calls
    assert messages[0]["content"] == "Be terse." and messages[1] is history[0] and kwargs == {}
    assert [p async for p in state.stream_gen] == ["Hel", "lo"]


async def test_generation_err_warns_and_skips_structured_parsing():
    llm = ScriptedLLM(Err(GenerationError("quota exceeded")))
    state = make_state(output=OutputConfig(schema=Answer, mode=OutputMode.ENFORCE))
    await GeneratorStage(llm).run(state)
    assert state.warnings == [PipelineWarning(message="Generation failed: quota exceeded", stage="GeneratorStage")]
    assert state.answer is None and state.structured_answer is None


@pytest.mark.parametrize("reply", [None, 42, ["text"]])
async def test_a_provider_answering_neither_ok_nor_err_changes_nothing(reply):
    llm = ScriptedLLM(reply)
    state = make_state()
    state.answer = "earlier"
    assert await GeneratorStage(llm).run(state) is state
    assert state.answer == "earlier" and state.warnings == []


VALID = '{"answer": "42", "confidence": 0.9}'


@pytest.mark.parametrize(
    "schema, mode, reply, structured, warned",
    [
        (Answer, OutputMode.ENFORCE, VALID, Answer(answer="42", confidence=0.9), False),
        (Answer, OutputMode.BEST_EFFORT, VALID, Answer(answer="42", confidence=0.9), False),
        (Answer, "enforce", VALID, Answer(answer="42", confidence=0.9), False),
        (Answer, OutputMode.OFF, VALID, None, False),
        (None, OutputMode.ENFORCE, "not json", None, False),
        (Answer, OutputMode.ENFORCE, "not json", None, True),
        (Answer, OutputMode.BEST_EFFORT, "not json", None, False),
        (Answer, "enforce", "not json", None, False),
        (Answer, OutputMode.ENFORCE, "[1, 2]", None, True),
        (Answer, OutputMode.ENFORCE, '{"answer": "42"}', None, True),
        (Answer, OutputMode.ENFORCE, '{"answer": "42", "confidence": "high"}', None, True),
        (Answer, OutputMode.ENFORCE, "```json\n" + VALID + "\n```", None, True),
        (Answer, OutputMode.BEST_EFFORT, '{"answer": "42"}', None, False),
    ],
)
async def test_structured_output_by_schema_and_mode(schema, mode, reply, structured, warned):
    state = make_state(output=OutputConfig(schema=schema, mode=mode))
    await GeneratorStage(ScriptedLLM(reply)).run(state)
    assert state.answer == reply
    assert state.structured_answer == structured
    if structured is not None:
        assert type(state.structured_answer) is Answer
    messages = [w.message for w in state.warnings]
    assert [m.startswith("Structured parsing failed: ") for m in messages] == ([True] if warned else [])
    assert all(w.stage == "GeneratorStage" for w in state.warnings)


@pytest.mark.parametrize(
    "reply, detail",
    [
        ("not json", "Expecting value"),
        ("[1, 2]", "must be a mapping, not list"),
        ('{"answer": "42"}', "validation error"),
    ],
)
async def test_enforce_warning_carries_the_parsers_text(reply, detail):
    state = make_state(output=OutputConfig(schema=Answer, mode=OutputMode.ENFORCE))
    await GeneratorStage(ScriptedLLM(reply)).run(state)
    assert detail in state.warnings[0].message


async def test_a_failed_parse_keeps_an_earlier_structured_answer():
    state = make_state(output=OutputConfig(schema=Answer, mode=OutputMode.ENFORCE))
    earlier = Answer(answer="old", confidence=0.1)
    state.structured_answer = earlier
    await GeneratorStage(ScriptedLLM("nope")).run(state)
    assert state.structured_answer is earlier and state.answer == "nope"


@pytest.mark.parametrize(
    "llm, contents, error",
    [
        (ScriptedLLM(TimeoutError("provider hung up")), ["a"], TimeoutError),
        (ScriptedLLM("unused"), ["a", 7], TypeError),
    ],
)
async def test_exceptions_leave_run_before_the_answer_is_written(llm, contents, error):
    state = make_state(chunks=[chunk(str(i), c) for i, c in enumerate(contents)])
    with pytest.raises(error):
        await GeneratorStage(llm).run(state)
    assert state.answer is None and state.warnings == []
    if error is TypeError:
        assert llm.calls == []


async def test_a_template_with_a_non_formatting_failure_ends_the_run():
    class Odd:
        def get(self, name):
            return Ok(object())  # no format(): a broken registry, not a template that cannot be filled

    llm = ScriptedLLM()
    with pytest.raises(AttributeError):
        await GeneratorStage(llm, Odd()).run(make_state())
    assert llm.calls == []

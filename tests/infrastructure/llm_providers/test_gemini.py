"""The Gemini provider's calls go through the object in its `_genai` attribute. google-generativeai
reaches the service only over gRPC, which no local fake here speaks, so the calls are made on a
recording stand-in with the library's surface (GenerativeModel, start_chat, send_message_async,
responses with `text`). Construction runs against a stand-in module put in sys.modules (the import
error is a None there), and once against the real library where it is installed, which also checks
that the library takes the model keywords and the history records the provider builds."""

import asyncio
import collections.abc
import importlib.util
import subprocess
import sys
import types
from types import SimpleNamespace

import pytest

from quenlo.infrastructure.llm_providers.gemini import GeminiProvider
from quenlo.shared.errors import GenerationError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok

QUESTION = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]


class Response:
    def __init__(self, text):
        self._text = text

    @property
    def text(self):
        if isinstance(self._text, BaseException):
            raise self._text
        return self._text


class StreamedResponse:
    """An asynchronous iterable of chunks like the library's streamed response: each iteration is a
    new async generator. `closing` is how it can be closed ("aclose", "close", "async close" or
    None for no close at all, as the library's own response has none)."""

    def __init__(self, chunks, closing):
        self.chunks, self.closed, self.generator_closed = chunks, [], []
        if closing == "aclose":
            self.aclose = self._aclose
        elif closing == "close":
            self.close = lambda: self.closed.append("close")
        elif closing == "async close":
            self.close = self._async_close

    async def _aclose(self):
        self.closed.append("aclose")

    async def _async_close(self):
        self.closed.append("async close")

    async def __aiter__(self):
        try:
            for chunk in self.chunks:
                if isinstance(chunk, BaseException):
                    raise chunk
                if chunk is ...:
                    await asyncio.Event().wait()
                yield Response(chunk)
        finally:
            self.generator_closed.append(True)


class FakeGenai:
    """Records each model (its keywords), each chat (its history) and each send (the message and
    keywords), in order. `answer` is the whole answer's text, a response object, an exception to
    raise at the send or `...` for a send that never completes; `chunks` the streamed answer's texts."""

    def __init__(self, answer="answer", chunks=("an", "swer"), closing="aclose"):
        self.answer, self.chunks, self.closing = answer, list(chunks), closing
        self.models, self.chats, self.sends, self.responses = [], [], [], []
        self.sending = asyncio.Event()
        fake = self

        class GenerativeModel:
            def __init__(self, **kwargs):
                fake.models.append(list(kwargs.items()))

            def start_chat(self, **kwargs):
                fake.chats.append(list(kwargs.items()))
                return Chat()

        class Chat:
            async def send_message_async(self, *args, **kwargs):
                fake.sends.append((args, list(kwargs.items())))
                fake.sending.set()
                if fake.answer is ...:
                    await asyncio.Event().wait()
                if isinstance(fake.answer, BaseException):
                    raise fake.answer
                if kwargs.get("stream"):
                    response = StreamedResponse(fake.chunks, fake.closing)
                else:
                    response = fake.answer if isinstance(fake.answer, Response) else Response(fake.answer)
                fake.responses.append(response)
                return response

        self.GenerativeModel = GenerativeModel


def provider(fake=None, model="", **kwargs):
    p = GeminiProvider.__new__(GeminiProvider)
    p._model_name = model or GeminiProvider.DEFAULT_MODEL
    p._genai = fake if fake is not None else FakeGenai()
    p._kwargs = kwargs
    return p


@pytest.fixture
def stand_in_library(monkeypatch):
    """google.generativeai as a module that records `configure`."""
    configured = []
    module = types.ModuleType("google.generativeai")
    module.configure = lambda **kwargs: configured.append(list(kwargs.items()))
    module.GenerativeModel = FakeGenai().GenerativeModel
    monkeypatch.setitem(sys.modules, "google.generativeai", module)
    module.configured = configured
    return module


async def collect(stream):
    got = []
    async for piece in stream:
        got.append(piece)
    return got


# ---- construction ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, model, configured, extras",
    [
        ((), {}, "gemini-1.5-pro", [], {}),
        (("", ""), {}, "gemini-1.5-pro", [], {}),
        (("gemini-2", "key-1"), {"temperature": 0.3}, "gemini-2", [[("api_key", "key-1")]], {"temperature": 0.3}),
        ((), {"api_key": "key-2", "safety_settings": None}, "gemini-1.5-pro", [[("api_key", "key-2")]],
         {"safety_settings": None}),
    ],
)
def test_constructor(stand_in_library, args, kwargs, model, configured, extras):
    p = GeminiProvider(*args, **kwargs)
    assert p._model_name == model and p._genai is stand_in_library and p._kwargs == extras
    assert stand_in_library.configured == configured


def test_the_latest_key_configures_the_library_for_every_provider(stand_in_library):
    GeminiProvider(api_key="first")
    GeminiProvider()
    GeminiProvider(api_key="second")
    assert stand_in_library.configured == [[("api_key", "first")], [("api_key", "second")]]


def test_default_model_is_read_through_the_instance(stand_in_library):
    class Flash(GeminiProvider):
        DEFAULT_MODEL = "gemini-flash"

    assert Flash()._model_name == "gemini-flash" and Flash("x")._model_name == "x"


def test_configure_errors_pass_unchanged(stand_in_library):
    failure = ValueError("bad key")

    def refuse(**kwargs):
        raise failure

    stand_in_library.configure = refuse
    with pytest.raises(ValueError) as info:
        GeminiProvider(api_key="k")
    assert info.value is failure


def test_missing_library_is_a_chained_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "google.generativeai", None)
    with pytest.raises(ImportError, match=r"^Install 'google-generativeai' to use GeminiProvider\.$") as info:
        GeminiProvider(api_key="k")
    assert isinstance(info.value.__cause__, ImportError)


def test_module_imports_and_registers_without_the_library():
    code = """
import sys
sys.modules["google.generativeai"] = None
import importlib
importlib.import_module("quenlo.infrastructure.llm_providers.gemini")
from quenlo.shared.registry import AdapterRegistry
try:
    AdapterRegistry.llm().create("gemini", model="m")
except ImportError as exc:
    print(exc)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "Install 'google-generativeai' to use GeminiProvider."


def test_registry_key_creates_the_provider(stand_in_library):
    p = AdapterRegistry.llm().create("gemini", model="gemini-x", api_key="k")
    assert type(p) is GeminiProvider and p._model_name == "gemini-x"
    assert stand_in_library.configured == [[("api_key", "k")]]


@pytest.mark.skipif(importlib.util.find_spec("google") is None or importlib.util.find_spec("google.generativeai") is None,
                    reason="google-generativeai is not installed")
@pytest.mark.filterwarnings("ignore::FutureWarning")  # the library announces its own end of support
async def test_the_real_library_takes_the_model_keywords_and_history_records(monkeypatch):
    import google.generativeai as genai

    configured, sent = [], []
    monkeypatch.setattr(genai, "configure", lambda **kwargs: configured.append(kwargs))

    async def send(chat, message, **kwargs):  # the one step that would need the service
        sent.append((chat.model.model_name, chat.model._system_instruction.parts[0].text,
                     [(c.role, c.parts[0].text) for c in chat.history], message, kwargs))
        return SimpleNamespace(text="real chat")

    monkeypatch.setattr(genai.ChatSession, "send_message_async", send)
    p = GeminiProvider("gemini-test", "real-key", temperature=0.5)
    assert p._genai is genai and configured == [{"api_key": "real-key"}]
    conversation = [{"role": "system", "content": "S"}, {"role": "user", "content": "u1"},
                    {"role": "assistant", "content": "a1"}, {"role": "user", "content": "u2"}]
    assert await p.ainvoke(conversation) == Ok("real chat")
    assert sent == [("models/gemini-test", "S", [("user", "u1"), ("model", "a1")], "u2", {"temperature": 0.5})]


# ---- translation -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "messages, system, history",
    [
        ([{"role": "system", "content": "A"}, {"role": "user", "content": "q"}, {"role": "system", "content": "B"}],
         "A\nB", [{"role": "user", "parts": ["q"]}]),
        ([{"role": "user", "content": "u1"}, {"role": "assistant", "content": "a1"}, {"role": "user", "content": "u2"}],
         "", [{"role": "user", "parts": ["u1"]}, {"role": "model", "parts": ["a1"]}, {"role": "user", "parts": ["u2"]}]),
        ([{}], "", [{"role": "user", "parts": [""]}]),
        ([{"role": "user", "content": "1"}, {"role": "tool", "content": "t"}, {"role": "user", "content": "2"}], "",
         [{"role": "user", "parts": ["1"]}, {"role": "user", "parts": ["2"]}]),
        ([], "", []),
    ],
)
def test_translation(messages, system, history):
    assert provider()._to_gemini_messages(messages) == (system, history)


def test_translation_keeps_the_content_object():
    content = ["a", {"inline": "image"}]
    _, history = provider()._to_gemini_messages([{"role": "user", "content": content}])
    assert list(history[0]) == ["role", "parts"] and history[0]["parts"][0] is content


# ---- ainvoke ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "messages, instruction, chat_history, sent",
    [
        ([{"role": "system", "content": "S1"}, {"role": "system", "content": "S2"}, {"role": "user", "content": "q"}],
         "S1\nS2", [], "q"),
        ([{"role": "user", "content": "u1"}, {"role": "assistant", "content": "a1"}, {"role": "user", "content": "u2"}],
         None, [{"role": "user", "parts": ["u1"]}, {"role": "model", "parts": ["a1"]}], "u2"),
        ([{"role": "user", "content": "u1"}, {"role": "assistant", "content": "a1"}], None,
         [{"role": "user", "parts": ["u1"]}], "a1"),
        ([{"role": "system", "content": "only"}], "only", [], ""),
        ([], None, [], ""),
    ],
)
async def test_ainvoke_opens_a_fresh_chat_and_sends_the_last_message(messages, instruction, chat_history, sent):
    fake = FakeGenai(answer="the answer")
    p = provider(fake, model="gemini-m")
    assert await p.ainvoke(messages) == Ok("the answer")
    assert fake.models == [[("model_name", "gemini-m"), ("system_instruction", instruction)]]
    assert fake.chats == [[("history", chat_history)]]
    assert fake.sends == [((sent,), [])]


async def test_extras_merge_with_the_call_winning_for_that_call_only():
    fake = FakeGenai()
    p = provider(fake, temperature=0.1, top_p=0.5)
    await p.ainvoke(QUESTION, temperature=0.9, stream=False)  # `stream` goes to ainvoke's send as it is
    await p.ainvoke(QUESTION)
    assert [kwargs for _, kwargs in fake.sends] == [
        [("temperature", 0.9), ("top_p", 0.5), ("stream", False)], [("temperature", 0.1), ("top_p", 0.5)]]
    assert p._kwargs == {"temperature": 0.1, "top_p": 0.5}


async def test_attributes_are_read_at_each_call():
    p = provider()
    assert await p.ainvoke(QUESTION) == Ok("answer")
    p._genai, p._model_name, p._kwargs = FakeGenai(answer="swapped"), "other", {"seed": 1}
    assert await p.ainvoke(QUESTION) == Ok("swapped")
    assert p._genai.models[0][0] == ("model_name", "other") and p._genai.sends[0][1] == [("seed", 1)]


class Exploding(FakeGenai):
    def __init__(self):
        super().__init__()

        def refuse(**kwargs):
            raise PermissionError("model not offered")

        self.GenerativeModel = refuse


@pytest.mark.parametrize(
    "fake, messages, kwargs, text",
    [
        (FakeGenai(), ["not a mapping"], {}, "'str' object has no attribute 'get'"),
        (FakeGenai(), [{"role": "system", "content": 1}], {}, "sequence item 0: expected str instance, int found"),
        (Exploding(), QUESTION, {}, "model not offered"),
        (FakeGenai(answer=ConnectionError("quota exceeded")), QUESTION, {}, "quota exceeded"),
        (FakeGenai(answer=ValueError("blocked by safety")), QUESTION, {}, "blocked by safety"),
        (FakeGenai(), QUESTION, None, "'list' object is not a mapping"),
    ],
)
async def test_failures_are_an_err_with_the_exceptions_text(fake, messages, kwargs, text):
    p = provider(fake)
    if kwargs is None:
        p._kwargs = [("temperature", 1)]
    result = await p.ainvoke(messages)
    assert isinstance(result, Err) and type(result.error) is GenerationError and str(result.error) == text


async def test_a_response_whose_text_cannot_be_read_is_an_err():
    result = await provider(FakeGenai(answer=Response(ValueError("response has no text")))).ainvoke(QUESTION)
    assert type(result.error) is GenerationError and str(result.error) == "response has no text"


async def test_cancelling_ainvoke_raises_cancelled():
    fake = FakeGenai(answer=...)
    task = asyncio.create_task(provider(fake).ainvoke(QUESTION))
    await asyncio.wait_for(fake.sending.wait(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# ---- astream ------------------------------------------------------------------------------------


async def test_astream_yields_the_non_empty_chunk_texts_of_one_streamed_send():
    fake = FakeGenai(chunks=["", "first", "", "second"])
    p = provider(fake, model="gemini-s", temperature=0.2)
    stream = p.astream(QUESTION, top_k=3)
    assert isinstance(stream, collections.abc.AsyncGenerator)
    assert fake.models == [] and fake.sends == []  # nothing before the first piece is asked for
    assert await collect(stream) == ["first", "second"]
    assert fake.models == [[("model_name", "gemini-s"), ("system_instruction", "Be brief.")]]
    assert fake.sends == [(("Hi",), [("stream", True), ("temperature", 0.2), ("top_k", 3)])]
    assert fake.responses[0].closed == []  # a stream that ran to its end is the library's to release


@pytest.mark.parametrize("stored, call", [({"stream": False}, {}), ({}, {"stream": True})])
async def test_astream_with_a_stream_extra_fails_before_sending(stored, call):
    fake = FakeGenai()
    p = provider(fake, **stored)
    with pytest.raises(GenerationError, match="got multiple values for keyword argument 'stream'") as info:
        await p.astream(QUESTION, **call).__anext__()
    assert isinstance(info.value.__cause__, TypeError) and fake.sends == []


@pytest.mark.parametrize(
    "fake, messages, pieces, cause",
    [
        (FakeGenai(chunks=["a", "b", ConnectionError("stream cut")]), QUESTION, ["a", "b"], ConnectionError),
        (FakeGenai(answer=PermissionError("denied")), QUESTION, [], PermissionError),
        (FakeGenai(), [42], [], AttributeError),
        (Exploding(), QUESTION, [], PermissionError),
    ],
)
async def test_astream_failure_is_a_generation_error_caused_by_it(fake, messages, pieces, cause):
    stream = provider(fake).astream(messages)
    got = []
    with pytest.raises(GenerationError) as info:
        async for piece in stream:
            got.append(piece)
    assert got == pieces and type(info.value.__cause__) is cause
    assert str(info.value) == str(info.value.__cause__)
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


@pytest.mark.parametrize("closing", ["aclose", "close", "async close", None])
async def test_stopping_a_stream_early_closes_the_response_at_once(stop_early, closing):
    fake = FakeGenai(chunks=["first", ...], closing=closing)
    stream = provider(fake).astream(QUESTION)
    await asyncio.wait_for(stop_early(stream, ["first"]), 10)
    [response] = fake.responses
    assert response.generator_closed == [True]  # by the time the stop returned
    assert response.closed == ([closing] if closing else [])
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


@pytest.mark.parametrize("how", ["aclose", "cancel"])
async def test_a_failing_close_is_reported_and_the_reason_to_stop_goes_on(monkeypatch, stop_ways, how):
    fake = FakeGenai(chunks=["first", ...], closing="aclose")
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    original = StreamedResponse._aclose

    async def failing(self):
        await original(self)
        raise RuntimeError("close failed")

    monkeypatch.setattr(StreamedResponse, "_aclose", failing)
    stream = provider(fake).astream(QUESTION)
    await asyncio.wait_for(stop_ways[how](stream, ["first"]), 10)
    assert fake.responses[0].closed == ["aclose"]
    assert [(type(r.exc_value), str(r.exc_value)) for r in reported] == [(RuntimeError, "close failed")]

import ast
import asyncio
import collections.abc
import subprocess
import sys
from types import SimpleNamespace

import openai
import pytest

from chat_completions_server import Answer, Failure, Hang, Stream
from quenlo.infrastructure.llm_providers.openai_provider import OpenAIProvider
from quenlo.shared.errors import GenerationError
from quenlo.shared.result import Err, Ok

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]


def provider(server, **kwargs):
    return OpenAIProvider(api_key="sk-test", base_url=server.base_url, **kwargs)


class RecordingClient:
    """Stands for the client in `_client`: passes each request to the real one and keeps the
    stream objects it returned (which also keeps them from being collected)."""

    def __init__(self, client):
        self.real = client
        self.streams = []
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=self.create))

    async def create(self, **kwargs):
        result = await self.real.chat.completions.create(**kwargs)
        if kwargs.get("stream"):
            self.streams.append(result)
        return result


def host_error(call):
    """The exception the host raises for `call()`."""
    try:
        call()
    except Exception as exc:
        return exc
    raise AssertionError("no error")


# ---- construction ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, model, client_kwargs, extras",
    [
        ((), {}, "gpt-4o", [("api_key", None), ("base_url", None), ("organization", None)], {}),
        (("m", "", "http://x/v1", ""), {}, "m", [("api_key", None), ("base_url", "http://x/v1"), ("organization", "")], {}),
        ((), {"model": "m", "api_key": "k", "organization": "org", "temperature": 0.2}, "m",
         [("api_key", "k"), ("base_url", None), ("organization", "org")], {"temperature": 0.2}),
    ],
)
def test_constructor_makes_one_client_with_exactly_three_keywords(client_spy, monkeypatch, args, kwargs, model,
                                                                   client_kwargs, extras):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-environment")
    p = OpenAIProvider(*args, **kwargs)
    assert client_spy == [client_kwargs]
    assert p._model == model and p._kwargs == extras and isinstance(p._client, openai.AsyncOpenAI)
    # No key given: the library's own key source applies.
    assert p._client.api_key == (kwargs.get("api_key") or "sk-from-environment")


def test_default_model_is_read_through_the_instance(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk")

    class Mini(OpenAIProvider):
        DEFAULT_MODEL = "gpt-4o-mini"

    assert Mini()._model == "gpt-4o-mini" and Mini(model="")._model == "gpt-4o-mini"
    assert Mini(model="other")._model == "other"
    extras = {"seed": 1}
    assert OpenAIProvider(api_key="k", **extras)._kwargs == extras


def test_client_construction_errors_pass_unchanged():
    # No key anywhere: the library's own error, not wrapped.
    with pytest.raises(openai.OpenAIError):
        OpenAIProvider()
    with pytest.raises(TypeError):
        OpenAIProvider("m", "k", None, None, "fifth")


def test_missing_library_is_a_chained_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "openai", None)
    with pytest.raises(ImportError, match=r"^Install 'openai' to use OpenAIProvider\.$") as info:
        OpenAIProvider(api_key="k")
    assert isinstance(info.value.__cause__, ImportError)


def test_modules_import_and_register_without_the_library():
    code = """
import sys
sys.modules["openai"] = None
import types, importlib, quenlo.infrastructure
try:
    importlib.import_module("quenlo.infrastructure.llm_providers")
except ModuleNotFoundError:
    package = types.ModuleType("quenlo.infrastructure.llm_providers"); package.__path__ = []
    sys.modules[package.__name__] = package
for name in ["openai_provider", "openai_compatible", "azure", "groq", "together", "deepseek", "mistral",
             "fireworks", "perplexity", "openrouter", "xai", "ollama", "vllm", "lmstudio"]:
    importlib.import_module("quenlo.infrastructure.llm_providers." + name)
from quenlo.shared.registry import AdapterRegistry
print(sorted(AdapterRegistry.llm().names()))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    keys = set(ast.literal_eval(out.stdout))
    assert {"azure", "deepseek", "fireworks", "groq", "lmstudio", "mistral", "ollama", "openrouter", "perplexity",
            "together", "vllm", "xai"} <= keys


# ---- ainvoke ------------------------------------------------------------------------------------


async def test_ainvoke_sends_model_messages_and_key_and_returns_the_first_choice(server):
    server.queue(Answer("Hello there"))
    result = await provider(server, model="gpt-test").ainvoke(MESSAGES)
    assert result == Ok("Hello there")
    [request] = server.requests
    assert request.path == "/v1/chat/completions"
    assert request.headers["authorization"] == "Bearer sk-test"
    assert request.body == {"model": "gpt-test", "messages": MESSAGES}


@pytest.mark.parametrize("content", [None, ""])
async def test_ainvoke_empty_content_is_ok_empty_text(server, content):
    server.queue(Answer(content))
    assert await provider(server).ainvoke(MESSAGES) == Ok("")


async def test_extra_keywords_merge_with_the_call_winning_for_that_call_only(server):
    stored = {"temperature": 0.1, "top_p": 0.5}
    p = provider(server, **stored)
    call = {"temperature": 0.9, "max_tokens": 5}
    assert await p.ainvoke(MESSAGES, **call) == Ok("ok")
    assert await p.ainvoke(MESSAGES) == Ok("ok")
    first, second = (r.body for r in server.requests)
    assert first == {"model": "gpt-4o", "messages": MESSAGES, "temperature": 0.9, "top_p": 0.5, "max_tokens": 5}
    assert second == {"model": "gpt-4o", "messages": MESSAGES, "temperature": 0.1, "top_p": 0.5}
    assert p._kwargs == {"temperature": 0.1, "top_p": 0.5}
    assert call == {"temperature": 0.9, "max_tokens": 5}


async def test_live_attributes_are_read_at_each_call(server):
    p = provider(server)
    p._model, p._kwargs = "swapped", {"seed": 7}
    await p.ainvoke(MESSAGES)
    assert server.requests[0].body == {"model": "swapped", "messages": MESSAGES, "seed": 7}


@pytest.mark.parametrize(
    "stored, call, keyword",
    [({"model": "x"}, {}, "model"), ({"messages": []}, {}, "messages"), ({}, {"model": "y"}, "model")],
)
async def test_ainvoke_keyword_collision_is_the_hosts_type_error_as_err(server, stored, call, keyword):
    p = provider(server)
    p._kwargs = stored  # `model` cannot come through the constructor, whose own parameter it is
    create = p._client.chat.completions.create
    expected = host_error(lambda: create(model="m", messages=[], **{**stored, **call}))
    result = await p.ainvoke(MESSAGES, **call)
    assert isinstance(result, Err) and type(result.error) is GenerationError
    assert str(result.error) == str(expected) and f"'{keyword}'" in str(expected)
    assert server.requests == []


async def test_stored_extras_that_are_not_a_mapping_fail_every_request(server):
    p = provider(server)
    p._kwargs = [("temperature", 1)]
    result = await p.ainvoke(MESSAGES)
    assert str(result.error) == str(host_error(lambda: {**[("temperature", 1)]}))
    assert server.requests == []


async def test_reply_without_choices_is_err_list_index_out_of_range(server):
    server.queue(Answer(choices=False))
    result = await provider(server).ainvoke(MESSAGES)
    assert isinstance(result, Err) and str(result.error) == "list index out of range"


@pytest.mark.parametrize("status", [401, 429, 500])
async def test_error_status_is_err_with_the_librarys_text(server, status):
    server.queue(Failure(status, f"failure {status}"), Failure(status, f"failure {status}"))
    p = provider(server)
    with pytest.raises(openai.APIStatusError) as direct:
        await p._client.chat.completions.create(model="m", messages=MESSAGES)
    result = await p.ainvoke(MESSAGES)
    assert isinstance(result, Err) and type(result.error) is GenerationError
    assert str(result.error) == str(direct.value) and f"failure {status}" in str(result.error)
    assert len(server.requests) == 2


async def test_cancelling_ainvoke_propagates_and_closes_the_request(server):
    server.queue(Hang())
    task = asyncio.create_task(provider(server).ainvoke(MESSAGES))
    request = await asyncio.wait_for(server.next_request(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.wait_for(request.closed.wait(), 10)


# ---- astream ------------------------------------------------------------------------------------


async def test_astream_yields_non_empty_pieces_in_order(server):
    server.queue(Stream([None, "Hel", "", "lo"]))
    p = provider(server, temperature=0.3)
    stream = p.astream(MESSAGES, max_tokens=9)
    assert isinstance(stream, collections.abc.AsyncGenerator)
    assert [piece async for piece in stream] == ["Hel", "lo"]
    [request] = server.requests
    assert request.body == {"model": "gpt-4o", "messages": MESSAGES, "stream": True, "temperature": 0.3,
                            "max_tokens": 9}
    assert request.headers["authorization"] == "Bearer sk-test"
    await stream.aclose()


async def test_astream_sends_nothing_until_iterated(server):
    p = provider(server)
    p.astream(MESSAGES)  # dropped without being iterated
    untouched = p.astream(MESSAGES)
    await asyncio.sleep(0.05)
    await untouched.aclose()
    assert server.requests == []


@pytest.mark.parametrize(
    "reply, pieces, cause, text",
    [
        (Stream(["a", "b"], then="drop"), ["a", "b"], openai.APIConnectionError, None),
        (Stream(["a", {"id": "x", "object": "chat.completion.chunk", "choices": []}, "b"]), ["a"], IndexError,
         "list index out of range"),
        (Failure(429, "Rate limit reached"), [], openai.RateLimitError, None),
    ],
)
async def test_astream_failure_after_pieces_is_a_generation_error_caused_by_it(server, reply, pieces, cause, text):
    server.queue(reply)
    stream = provider(server).astream(MESSAGES)
    got = []
    with pytest.raises(GenerationError) as info:
        async for piece in stream:
            got.append(piece)
    assert got == pieces
    assert isinstance(info.value.__cause__, cause)
    assert str(info.value) == (text if text is not None else str(info.value.__cause__))
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


@pytest.mark.parametrize("stored, call", [({"stream": False}, {}), ({}, {"stream": True}), ({"messages": []}, {}),
                                          ({}, {"model": "x"})])
async def test_astream_keyword_collision_raises_before_sending(server, stored, call):
    p = provider(server)
    p._kwargs = stored
    with pytest.raises(GenerationError) as info:
        await p.astream(MESSAGES, **call).__anext__()
    assert isinstance(info.value.__cause__, TypeError)
    assert "got multiple values for keyword argument" in str(info.value)
    assert server.requests == []


async def test_stopping_a_stream_early_closes_the_librarys_stream_at_once(server, stop_early):
    server.queue(Stream(["first", "more"], then="hold"))
    p = provider(server)
    p._client = recording = RecordingClient(p._client)
    stream = p.astream(MESSAGES)
    await asyncio.wait_for(stop_early(stream, ["first", "more"]), 10)
    [library_stream] = recording.streams
    assert library_stream.response.is_closed  # by the time the stop returned, not later
    await asyncio.wait_for(server.requests[0].closed.wait(), 10)
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_a_stream_that_runs_to_the_end_is_not_closed_by_the_provider(server):
    # Only an early stop closes: a finished stream is left to the library, which released it.
    closes = []

    class Chunks:
        def __init__(self):
            self.items = [SimpleNamespace(choices=[SimpleNamespace(delta=SimpleNamespace(content="x"))])]

        def __aiter__(self):
            return self

        async def __anext__(self):
            if not self.items:
                raise StopAsyncIteration
            return self.items.pop()

        async def aclose(self):
            closes.append(self)

    async def create(**kwargs):
        return Chunks()

    p = provider(server)
    p._client = SimpleNamespace(chat=SimpleNamespace(completions=SimpleNamespace(create=create)))
    assert [piece async for piece in p.astream(MESSAGES)] == ["x"]
    assert closes == []
    stream = p.astream(MESSAGES)
    await stream.__anext__()
    await stream.aclose()
    assert len(closes) == 1


def bare_provider(create):
    """A provider over any object with the client's `chat.completions.create` coroutine."""
    p = OpenAIProvider.__new__(OpenAIProvider)
    p._model, p._kwargs = "m", {}
    p._client = SimpleNamespace(chat=SimpleNamespace(completions=SimpleNamespace(create=create)))
    return p


@pytest.mark.parametrize("how", ["aclose", "cancel"])
async def test_a_failing_close_is_reported_and_the_reason_to_stop_goes_on(monkeypatch, how):
    class Chunks:
        def __aiter__(self):
            return self

        async def __anext__(self):
            if not hasattr(self, "sent"):
                self.sent = True
                return SimpleNamespace(choices=[SimpleNamespace(delta=SimpleNamespace(content="x"))])
            await asyncio.Event().wait()

        async def aclose(self):
            raise RuntimeError("close failed")

    async def create(**kwargs):
        return Chunks()

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    stream = bare_provider(create).astream(MESSAGES)
    if how == "aclose":
        assert await stream.__anext__() == "x"
        assert await stream.aclose() is None
    else:
        async def consume():
            return [piece async for piece in stream]

        task = asyncio.create_task(consume())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert [(type(r.exc_value), str(r.exc_value)) for r in reported] == [(RuntimeError, "close failed")]

import asyncio
import collections.abc
import subprocess
import sys
from types import SimpleNamespace

import anthropic
import pytest

from anthropic_messages_server import Events, Failure, Hang, Message
from quenlo.infrastructure.llm_providers.anthropic_provider import AnthropicProvider
from quenlo.shared.errors import GenerationError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]


def host_error(call):
    """The exception the host raises for `call()`."""
    try:
        call()
    except Exception as exc:
        return exc
    raise AssertionError("no error")


@pytest.fixture
def client_spy(monkeypatch):
    """Records the keywords, in order, of every AsyncAnthropic the library makes."""
    made = []

    class Spy(anthropic.AsyncAnthropic):
        def __init__(self, **kwargs):
            made.append(list(kwargs.items()))
            super().__init__(**kwargs)

    monkeypatch.setattr(anthropic, "AsyncAnthropic", Spy)
    return made


def sent_key(request):
    """The API key a request carried, in whichever header this version of the library puts it."""
    if "x-api-key" in request.headers:
        return request.headers["x-api-key"]
    return request.headers.get("authorization", "").removeprefix("Bearer ")


def bare_provider(messages_resource):
    """A provider over any object standing for the client's `messages` resource."""
    p = AnthropicProvider.__new__(AnthropicProvider)
    p._model, p._max_tokens, p._kwargs = "m", 10, {}
    p._client = SimpleNamespace(messages=messages_resource)
    return p


# ---- construction ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, key, model, max_tokens, extras",
    [
        ((), {}, None, "claude-sonnet-4-6", 4096, {}),
        (("", ""), {}, None, "claude-sonnet-4-6", 4096, {}),
        (("claude-x", "sk-ant", 77), {"temperature": 0.5}, "sk-ant", "claude-x", 77, {"temperature": 0.5}),
        ((), {"max_tokens": "many"}, None, "claude-sonnet-4-6", "many", {}),  # stored as passed
    ],
)
async def test_constructor_makes_one_client_with_the_key_only(client_spy, args, kwargs, key, model, max_tokens,
                                                              extras):
    p = AnthropicProvider(*args, **kwargs)
    assert client_spy == [[("api_key", key)]]
    assert p._model == model and p._max_tokens == max_tokens and p._kwargs == extras
    assert isinstance(p._client, anthropic.AsyncAnthropic)


async def test_no_key_leaves_the_librarys_own_key_source(anthropic_server, monkeypatch):
    monkeypatch.setenv("ANTHROPIC_API_KEY", "sk-from-environment")
    assert await AnthropicProvider().ainvoke(MESSAGES) == Ok("ok")
    assert await AnthropicProvider(api_key="sk-given").ainvoke(MESSAGES) == Ok("ok")
    assert [sent_key(r) for r in anthropic_server.requests] == ["sk-from-environment", "sk-given"]


def test_default_model_is_read_through_the_instance():
    class Haiku(AnthropicProvider):
        DEFAULT_MODEL = "claude-haiku"

    assert Haiku()._model == "claude-haiku" and Haiku(model="other")._model == "other"


def test_client_construction_errors_pass_unchanged(monkeypatch):
    failure = RuntimeError("client refused")

    def refuse(**kwargs):
        raise failure

    monkeypatch.setattr(anthropic, "AsyncAnthropic", refuse)
    with pytest.raises(RuntimeError) as info:
        AnthropicProvider()
    assert info.value is failure
    with pytest.raises(TypeError):
        AnthropicProvider("m", "k", 1, "fourth")


def test_missing_library_is_a_chained_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    with pytest.raises(ImportError, match=r"^Install 'anthropic' to use AnthropicProvider\.$") as info:
        AnthropicProvider(api_key="k")
    assert isinstance(info.value.__cause__, ImportError)


def test_module_imports_and_registers_without_the_library():
    code = """
import sys
sys.modules["anthropic"] = None
import importlib
importlib.import_module("quenlo.infrastructure.llm_providers.anthropic_provider")
from quenlo.shared.registry import AdapterRegistry
try:
    AdapterRegistry.llm().create("anthropic", model="m")
except ImportError as exc:
    print(exc, isinstance(exc.__cause__, ImportError))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "Install 'anthropic' to use AnthropicProvider. True"


async def test_registry_key_creates_the_provider(anthropic_server):
    p = AdapterRegistry.llm().create("anthropic", model="claude-r", api_key="k", stop_sequences=["END"])
    assert type(p) is AnthropicProvider and p._kwargs == {"stop_sequences": ["END"]}
    assert await p.ainvoke(MESSAGES) == Ok("ok")
    [request] = anthropic_server.requests
    assert request.body["model"] == "claude-r" and request.body["stop_sequences"] == ["END"]


# ---- splitting the conversation ------------------------------------------------------------------

USER, ASSISTANT = {"role": "user", "content": "q"}, {"role": "assistant", "content": "a"}


@pytest.mark.parametrize(
    "messages, system, kept",
    [
        ([USER, ASSISTANT], "", [0, 1]),
        # the stage's prompt first, a system message of the caller's history later: both are kept
        ([{"role": "system", "content": "Stage prompt."}, USER, {"role": "system", "content": "From history."},
          ASSISTANT], "Stage prompt.\nFrom history.", [1, 3]),
        ([{"role": "system"}, USER], "", [1]),
        ([{"role": "system", "content": "A"}, {"role": "system", "content": ""}, USER], "A", [2]),
        ([{"content": "no role"}, {"role": "System", "content": "not exact"}, USER], "", [0, 1, 2]),
        ([{"role": "system", "content": [{"type": "text", "text": "blocks"}]}, USER],
         [{"type": "text", "text": "blocks"}], [1]),
        ([], "", []),
    ],
)
def test_split_keeps_every_system_text_and_the_other_messages_as_they_are(messages, system, kept):
    before = [dict(m) for m in messages]
    split_system, others = AnthropicProvider(api_key="k")._split_messages(messages)
    assert split_system == system
    assert len(others) == len(kept) and all(o is messages[i] for o, i in zip(others, kept))
    assert messages == before  # nothing changed


class Conversation(dict):
    """A mapping whose `get` the provider must use (it counts the reads)."""

    reads = 0

    def get(self, key, default=None):
        Conversation.reads += 1
        return "user" if key == "role" else super().get(key, default)


def test_split_reads_messages_through_their_own_get():
    message = Conversation(role="system", content="hidden")
    assert AnthropicProvider(api_key="k")._split_messages([message]) == ("", [message])
    assert Conversation.reads >= 1


# ---- ainvoke ------------------------------------------------------------------------------------


async def test_ainvoke_sends_the_four_fixed_fields_and_returns_the_first_text(anthropic_server):
    anthropic_server.queue(Message("Hello there"))
    history = [{"role": "system", "content": "Stage."}, {"role": "user", "content": "Q1", "name": "kept"},
               {"role": "system", "content": "Caller."}, {"role": "assistant", "content": "A1"},
               {"role": "user", "content": "Q2"}]
    result = await AnthropicProvider("claude-t", "sk-test", 256).ainvoke(history)
    assert result == Ok("Hello there")
    [request] = anthropic_server.requests
    assert request.path == "/v1/messages" and sent_key(request) == "sk-test"
    assert request.body == {"model": "claude-t", "max_tokens": 256, "system": "Stage.\nCaller.",
                            "messages": [history[1], history[3], history[4]]}


async def test_ainvoke_without_a_system_message_sends_the_empty_system_text(anthropic_server):
    await AnthropicProvider(api_key="k").ainvoke([{"role": "user", "content": "Hi"}])
    assert anthropic_server.requests[0].body["system"] == ""


async def test_extra_keywords_merge_with_the_call_winning_for_that_call_only(anthropic_server):
    p = AnthropicProvider(api_key="k", stop_sequences=["A"], metadata={"user_id": "u"})
    assert await p.ainvoke(MESSAGES, stop_sequences=["B"], service_tier="auto") == Ok("ok")
    assert await p.ainvoke(MESSAGES) == Ok("ok")
    first, second = (r.body for r in anthropic_server.requests)
    assert (first["stop_sequences"], first["metadata"], first["service_tier"]) == (["B"], {"user_id": "u"}, "auto")
    assert (second["stop_sequences"], second["metadata"], "service_tier" in second) == (["A"], {"user_id": "u"}, False)
    assert p._kwargs == {"stop_sequences": ["A"], "metadata": {"user_id": "u"}}


@pytest.mark.parametrize(
    "stored, call, keyword",
    [({"system": "x"}, {}, "system"), ({"messages": []}, {}, "messages"), ({}, {"model": "y"}, "model"),
     ({}, {"max_tokens": 1}, "max_tokens"), ({}, {"system": "z"}, "system")],
)
async def test_keyword_collision_is_the_hosts_type_error_and_nothing_is_sent(anthropic_server, stored, call, keyword):
    p = AnthropicProvider(api_key="k", **stored)
    create = p._client.messages.create
    expected = host_error(lambda: create(model="m", max_tokens=1, system="", messages=[], **{**stored, **call}))
    result = await p.ainvoke(MESSAGES, **call)
    assert isinstance(result, Err) and type(result.error) is GenerationError
    assert str(result.error) == str(expected) and f"'{keyword}'" in str(expected)
    with pytest.raises(GenerationError, match="got multiple values for keyword argument") as info:
        await p.astream(MESSAGES, **call).__anext__()
    assert isinstance(info.value.__cause__, TypeError)
    assert anthropic_server.requests == []


@pytest.mark.parametrize(
    "reply, expected",
    [
        (Message(""), Ok("")),
        (Message(blocks=[]), "list index out of range"),
        (Message(blocks=[{"type": "tool_use", "id": "t", "name": "f", "input": {}}]), "has no attribute 'text'"),
    ],
)
async def test_reply_content(anthropic_server, reply, expected):
    anthropic_server.queue(reply)
    result = await AnthropicProvider(api_key="k").ainvoke(MESSAGES)
    if isinstance(expected, Ok):
        assert result == expected
    else:
        assert isinstance(result, Err) and type(result.error) is GenerationError and expected in str(result.error)


@pytest.mark.parametrize("status", [400, 401, 429, 500])
async def test_error_status_is_err_with_the_librarys_text(anthropic_server, status):
    anthropic_server.queue(Failure(status, f"failure {status}"), Failure(status, f"failure {status}"))
    p = AnthropicProvider(api_key="k")
    with pytest.raises(anthropic.APIStatusError) as direct:
        await p._client.messages.create(model="m", max_tokens=1, messages=MESSAGES[1:])
    result = await p.ainvoke(MESSAGES)
    assert isinstance(result, Err) and type(result.error) is GenerationError
    assert str(result.error) == str(direct.value) and f"failure {status}" in str(result.error)


@pytest.mark.parametrize(
    "messages, text",
    [
        (["not a mapping"], "'str' object has no attribute 'get'"),
        (None, "'NoneType' object is not iterable"),
        ([{"role": "system", "content": "a"}, {"role": "system", "content": ["b"]}], "expected str instance"),
    ],
)
async def test_messages_that_cannot_be_split_are_an_err_and_a_generation_error(anthropic_server, messages, text):
    p = AnthropicProvider(api_key="k")
    result = await p.ainvoke(messages)
    assert isinstance(result, Err) and text in str(result.error)
    with pytest.raises(GenerationError, match=text):
        async for _ in p.astream(messages):
            pass
    assert anthropic_server.requests == []


async def test_a_subclass_split_is_used(anthropic_server):
    class Prefixed(AnthropicProvider):
        def _split_messages(self, messages):
            return "Always.", [{"role": "user", "content": "replaced"}]

    await Prefixed(api_key="k").ainvoke(MESSAGES)
    assert anthropic_server.requests[0].body["system"] == "Always."
    assert anthropic_server.requests[0].body["messages"] == [{"role": "user", "content": "replaced"}]


async def test_cancelling_ainvoke_raises_cancelled_and_closes_the_request(anthropic_server):
    anthropic_server.queue(Hang())
    task = asyncio.create_task(AnthropicProvider(api_key="k").ainvoke(MESSAGES))
    request = await asyncio.wait_for(anthropic_server.next_request(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.wait_for(request.closed.wait(), 10)


# ---- astream ------------------------------------------------------------------------------------


async def test_astream_yields_every_piece_in_order(anthropic_server):
    anthropic_server.queue(Events(["a", "", "b"]))
    p = AnthropicProvider("claude-s", "k", 64, stop_sequences=["END"])
    stream = p.astream(MESSAGES, service_tier="auto")
    assert isinstance(stream, collections.abc.AsyncGenerator)
    assert [piece async for piece in stream] == ["a", "", "b"]
    [request] = anthropic_server.requests
    assert request.body == {"model": "claude-s", "max_tokens": 64, "system": "Be brief.",
                            "messages": [MESSAGES[1]], "stop_sequences": ["END"], "service_tier": "auto",
                            "stream": True}


async def test_astream_sends_nothing_until_iterated(anthropic_server):
    p = AnthropicProvider(api_key="k")
    p.astream(MESSAGES)  # dropped without being iterated
    untouched = p.astream(MESSAGES)
    await asyncio.sleep(0.05)
    await untouched.aclose()
    assert anthropic_server.requests == []


@pytest.mark.parametrize(
    "reply, pieces, cause",
    [
        (Events(["a", "b"], then="drop"), ["a", "b"], anthropic.APIConnectionError),
        (Failure(429, "Rate limited"), [], anthropic.RateLimitError),
        (Failure(500, "Boom"), [], anthropic.InternalServerError),
    ],
)
async def test_astream_failure_is_a_generation_error_caused_by_it(anthropic_server, reply, pieces, cause):
    anthropic_server.queue(reply)
    stream = AnthropicProvider(api_key="k").astream(MESSAGES)
    got = []
    with pytest.raises(GenerationError) as info:
        async for piece in stream:
            got.append(piece)
    assert got == pieces
    assert isinstance(info.value.__cause__, cause) and str(info.value) == str(info.value.__cause__)
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


class RecordingMessages:
    """Stands for the client's `messages` resource: passes `stream` to the real one and keeps the
    library's stream object that each context entry gave."""

    def __init__(self, real):
        self.real = real
        self.streams = []

    def stream(self, **kwargs):
        manager = self.real.stream(**kwargs)
        recorder = self

        class Manager:
            async def __aenter__(self):
                stream = await manager.__aenter__()
                recorder.streams.append(stream)
                return stream

            async def __aexit__(self, *exc):
                return await manager.__aexit__(*exc)

        return Manager()


async def test_stopping_a_stream_early_closes_the_librarys_response_at_once(anthropic_server, stop_early):
    anthropic_server.queue(Events(["first", "more"], then="hold"))
    p = AnthropicProvider(api_key="k")
    p._client = SimpleNamespace(messages=RecordingMessages(p._client.messages))
    stream = p.astream(MESSAGES)
    await asyncio.wait_for(stop_early(stream, ["first", "more"]), 10)
    [library_stream] = p._client.messages.streams
    assert library_stream.response.is_closed  # by the time the stop returned, not later
    await asyncio.wait_for(anthropic_server.requests[0].closed.wait(), 10)
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


class ScriptedMessages:
    """A `messages` resource whose stream context and text stream follow a script."""

    def __init__(self, pieces, exit_error=None):
        self.pieces, self.exit_error = pieces, exit_error
        self.exits, self.text_closed = [], []

    def stream(self, **kwargs):
        resource = self

        async def text_stream():
            try:
                for piece in resource.pieces:
                    if isinstance(piece, BaseException):
                        raise piece
                    if piece is None:
                        await asyncio.Event().wait()
                    yield piece
            finally:
                resource.text_closed.append(True)

        class Manager:
            async def __aenter__(self):
                return SimpleNamespace(text_stream=text_stream())

            async def __aexit__(self, kind, exc, tb):
                resource.exits.append(kind)
                if resource.exit_error:
                    raise resource.exit_error

        return Manager()


async def test_an_ordinary_failure_leaves_the_context_seeing_it():
    messages = ScriptedMessages(["a", ValueError("broken stream")])
    stream = bare_provider(messages).astream(MESSAGES)
    assert await stream.__anext__() == "a"
    with pytest.raises(GenerationError, match="^broken stream$") as info:
        await stream.__anext__()
    assert type(info.value.__cause__) is ValueError
    assert messages.exits == [ValueError] and messages.text_closed == [True]


async def test_a_failing_exit_after_a_normal_end_is_a_generation_error():
    messages = ScriptedMessages(["a"], exit_error=OSError("close failed"))
    stream = bare_provider(messages).astream(MESSAGES)
    got = []
    with pytest.raises(GenerationError, match="^close failed$"):
        async for piece in stream:
            got.append(piece)
    assert got == ["a"] and messages.exits == [None]


@pytest.mark.parametrize("how", ["aclose", "cancel"])
async def test_a_failing_exit_on_early_stop_is_reported_and_the_stop_goes_on(monkeypatch, how):
    messages = ScriptedMessages(["x", None], exit_error=RuntimeError("close failed"))
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    stream = bare_provider(messages).astream(MESSAGES)
    if how == "aclose":
        assert await stream.__anext__() == "x"
        assert await stream.aclose() is None
        assert messages.exits == [GeneratorExit]
    else:
        async def consume():
            return [piece async for piece in stream]

        task = asyncio.create_task(consume())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert messages.exits == [asyncio.CancelledError]
    assert messages.text_closed == [True]
    assert [(type(r.exc_value), str(r.exc_value)) for r in reported] == [(RuntimeError, "close failed")]

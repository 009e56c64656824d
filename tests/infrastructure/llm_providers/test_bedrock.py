import asyncio
import json
import subprocess
import sys

import aioboto3
import pytest

from bedrock_runtime_server import Completion, Failure, Hang, Payload
from quenlo.infrastructure.llm_providers.bedrock import BedrockProvider
from quenlo.shared.errors import GenerationError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok

DEFAULT_MODEL = "anthropic.claude-3-5-sonnet-20241022-v2:0"
QUESTION = [{"role": "system", "content": "S"}, {"role": "user", "content": "Q"}]
KEYS = {"aws_access_key_id": "AKIDQUENLO", "aws_secret_access_key": "not-a-secret"}


@pytest.fixture
def sessions(monkeypatch):
    """Records, per session aioboto3 makes: its keywords, and each runtime client's region and the
    order of its entry and exit (with the failure the exit saw)."""
    made = []

    class Spy(aioboto3.Session):
        def __init__(self, **kwargs):
            self.record = {"kwargs": list(kwargs.items()), "clients": []}
            made.append(self.record)
            super().__init__(**kwargs)

        def client(self, service, **kwargs):
            manager = super().client(service, **kwargs)
            events = [service, kwargs]
            self.record["clients"].append(events)

            class Recorded:
                async def __aenter__(self):
                    events.append("enter")
                    return await manager.__aenter__()

                async def __aexit__(self, kind, exc, tb):
                    events.append(("exit", kind))
                    return await manager.__aexit__(kind, exc, tb)

            return Recorded()

    monkeypatch.setattr(aioboto3, "Session", Spy)
    return made


def signed_by(request):
    """(access key id, region) of a request's SigV4 signature."""
    credential = request.headers["authorization"].split("Credential=")[1].split(",")[0]
    key, _, region, service, _ = credential.split("/")
    assert service == "bedrock"
    return key, region


# ---- construction and the session ----------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, fields",
    [
        ((), {}, (DEFAULT_MODEL, "us-east-1", None, None, {})),
        (("", "us-east-1", "", ""), {}, (DEFAULT_MODEL, "us-east-1", None, None, {})),
        (("m", "", "id", "secret"), {"api_key": "ignored"}, ("m", "", "id", "secret", {"api_key": "ignored"})),
    ],
)
def test_constructor_stores_its_arguments_and_imports_nothing(monkeypatch, args, kwargs, fields):
    monkeypatch.setitem(sys.modules, "aioboto3", None)  # construction must not need the library
    p = BedrockProvider(*args, **kwargs)
    assert (p._model, p._region, p._aws_access_key_id, p._aws_secret_access_key, p._kwargs) == fields


def test_default_model_is_read_through_the_instance():
    class Haiku(BedrockProvider):
        DEFAULT_MODEL = "anthropic.claude-haiku"

    assert Haiku()._model == "anthropic.claude-haiku" and Haiku("x")._model == "x"


@pytest.mark.parametrize(
    "kwargs, session_kwargs",
    [
        ({}, []),
        ({"aws_access_key_id": "id"}, [("aws_access_key_id", "id")]),
        ({"aws_secret_access_key": "s"}, [("aws_secret_access_key", "s")]),
        (KEYS, list(KEYS.items())),
    ],
)
def test_session_gets_only_the_credentials_that_are_set(sessions, kwargs, session_kwargs):
    session = BedrockProvider(region="eu-west-3", **kwargs)._get_session()
    assert isinstance(session, aioboto3.Session)
    assert sessions == [{"kwargs": session_kwargs, "clients": []}]


# ---- the request body ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "messages, body",
    [
        (QUESTION, {"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096,
                    "messages": [{"role": "user", "content": "Q"}], "system": "S"}),
        ([], {"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, "messages": []}),
        # every system message is kept: the stage's prompt is never replaced by the caller's history
        ([{"role": "system", "content": "A"}, {"role": "user", "content": "Q"}, {"role": "system", "content": "B"}],
         {"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096,
          "messages": [{"role": "user", "content": "Q"}], "system": "A\nB"}),
        ([{"role": "system", "content": "A"}, {"role": "system", "content": ""}],
         {"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, "messages": [], "system": "A"}),
        ([{"role": "system", "content": ""}, {"role": "system"}],
         {"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, "messages": []}),
        ([{"content": "role first", "role": "assistant", "name": "dropped"}, {"role": "tool", "content": [1, 2]}],
         {"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096,
          "messages": [{"role": "assistant", "content": "role first"}, {"role": "tool", "content": [1, 2]}]}),
    ],
)
def test_body_is_the_anthropic_format_as_json_dumps_writes_it(messages, body):
    assert BedrockProvider()._build_body(messages) == json.dumps(body)


def test_body_text_is_ascii_with_escapes():
    text = BedrockProvider()._build_body([{"role": "user", "content": "caf\u00e9 \U0001f600"}])
    assert text == ('{"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, '
                    '"messages": [{"role": "user", "content": "caf\\u00e9 \\ud83d\\ude00"}]}')


@pytest.mark.parametrize(
    "messages, error",
    [
        ([{"role": "user"}], KeyError),
        ([{"content": "no role"}], KeyError),
        ([{"role": "user", "content": {1, 2}}], TypeError),
        (["not a mapping"], AttributeError),
    ],
)
def test_body_of_a_malformed_message_raises(messages, error):
    with pytest.raises(error):
        BedrockProvider()._build_body(messages)


# ---- ainvoke against the runtime ---------------------------------------------------------------------


@pytest.mark.parametrize("credentials_from", ["constructor", "environment"])
async def test_ainvoke_invokes_the_model_and_returns_the_first_text(bedrock_server, sessions, monkeypatch,
                                                                    credentials_from):
    bedrock_server.queue(Completion("Bonjour"))
    if credentials_from == "constructor":
        p = BedrockProvider(region="eu-west-3", **KEYS)
    else:
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDFROMENV")
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "env-secret")
        p = BedrockProvider(region="eu-west-3")
    assert await p.ainvoke(QUESTION, temperature=0.1, max_tokens=5) == Ok("Bonjour")
    [request] = bedrock_server.requests
    assert request.method == "POST" and bedrock_server.model_of(request) == DEFAULT_MODEL
    assert request.headers["content-type"] == "application/json" and request.headers["accept"] == "application/json"
    assert signed_by(request) == ("AKIDQUENLO" if credentials_from == "constructor" else "AKIDFROMENV", "eu-west-3")
    # the call's keywords reach nothing
    assert request.raw.decode() == p._build_body(QUESTION)
    [session] = sessions
    assert session["clients"] == [["bedrock-runtime", {"region_name": "eu-west-3"}, "enter", ("exit", None)]]


async def test_every_call_has_its_own_session_and_client(bedrock_server, sessions):
    p = BedrockProvider(model="anthropic.claude-v2", **KEYS)
    results = await asyncio.gather(p.ainvoke(QUESTION), p.ainvoke(QUESTION))
    assert results == [Ok("ok"), Ok("ok")] and len(sessions) == 2
    assert [bedrock_server.model_of(r) for r in bedrock_server.requests] == ["anthropic.claude-v2"] * 2
    assert all(s["clients"][0][2:] == ["enter", ("exit", None)] for s in sessions)


async def test_an_empty_region_is_given_to_the_client_as_it_is(bedrock_server, sessions):
    await BedrockProvider(region="", **KEYS).ainvoke(QUESTION)
    assert sessions[0]["clients"][0][:2] == ["bedrock-runtime", {"region_name": ""}]


async def test_an_empty_answer_is_ok_and_streams_as_one_empty_piece(bedrock_server):
    bedrock_server.queue(Completion(""), Completion(""))
    p = BedrockProvider(**KEYS)
    assert await p.ainvoke(QUESTION) == Ok("")
    assert [piece async for piece in p.astream(QUESTION)] == [""]


@pytest.mark.parametrize(
    "reply, text",
    [
        (Payload(b"not json"), "Expecting value: line 1 column 1 (char 0)"),
        (Payload(b'{"content": []}'), "list index out of range"),
        (Payload(b'{"id": "x"}'), "'content'"),
        (Payload(b'{"content": [{"type": "tool_use"}]}'), "'text'"),
        (Failure(400, "ValidationException", "Malformed input request"), None),
    ],
)
async def test_a_bad_reply_is_an_err_with_the_failures_text(bedrock_server, sessions, reply, text):
    bedrock_server.queue(reply, reply, reply)
    p = BedrockProvider(**KEYS)
    if text is None:  # the library's own text for the service's error
        async with aioboto3.Session(**KEYS).client("bedrock-runtime", region_name="us-east-1") as client:
            with pytest.raises(Exception) as direct:
                await client.invoke_model(modelId="m", body="{}")
        text = str(direct.value)
        assert "ValidationException" in text and "Malformed input request" in text
        del sessions[0]
    result = await p.ainvoke(QUESTION)
    assert isinstance(result, Err) and type(result.error) is GenerationError and str(result.error) == text
    with pytest.raises(GenerationError) as info:
        [piece async for piece in p.astream(QUESTION)]
    assert str(info.value) == text and info.value.__cause__ is None
    assert all(s["clients"][0][-1][0] == "exit" for s in sessions)


async def test_missing_credentials_are_an_err(bedrock_server):
    result = await BedrockProvider().ainvoke(QUESTION)
    assert type(result.error) is GenerationError and str(result.error) == "Unable to locate credentials"
    assert bedrock_server.requests == []


async def test_a_malformed_message_is_an_err_after_the_client_was_entered_and_left(bedrock_server, sessions):
    result = await BedrockProvider(**KEYS).ainvoke([{"role": "user"}])
    assert isinstance(result, Err) and str(result.error) == "'content'"
    assert sessions[0]["clients"][0][2:] == ["enter", ("exit", KeyError)]
    assert bedrock_server.requests == []


async def test_without_the_library_every_call_is_an_err_until_it_is_importable(bedrock_server, monkeypatch):
    p = BedrockProvider(**KEYS)
    with monkeypatch.context() as hidden:
        hidden.setitem(sys.modules, "aioboto3", None)
        result = await p.ainvoke(QUESTION)
        assert type(result.error) is GenerationError
        assert str(result.error) == "Install 'aioboto3' to use BedrockProvider."
        with pytest.raises(GenerationError, match=r"^Install 'aioboto3' to use BedrockProvider\.$") as info:
            await p.astream(QUESTION).__anext__()
        assert info.value.__cause__ is None
    assert await p.ainvoke(QUESTION) == Ok("ok")


async def test_cancelling_ainvoke_raises_cancelled_and_closes_the_client(bedrock_server, sessions):
    bedrock_server.queue(Hang())
    task = asyncio.create_task(BedrockProvider(**KEYS).ainvoke(QUESTION))
    request = await asyncio.wait_for(bedrock_server.next_request(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert sessions[0]["clients"][0][-1] == ("exit", asyncio.CancelledError)
    await asyncio.wait_for(request.closed.wait(), 10)


# ---- astream -----------------------------------------------------------------------------------


async def test_astream_yields_the_answer_of_ainvoke_once_and_passes_its_keywords_on():
    seen = []

    class Answering(BedrockProvider):
        async def ainvoke(self, messages, **kwargs):
            seen.append((messages, kwargs))
            return Ok("whole answer")

    stream = Answering().astream(QUESTION, temperature=0.5)
    assert seen == []  # nothing before the first piece is asked for
    assert [piece async for piece in stream] == ["whole answer"]
    assert seen == [(QUESTION, {"temperature": 0.5})]


# ---- registration ------------------------------------------------------------------------------------


def test_registry_key_creates_the_provider_with_the_facades_keywords():
    p = AdapterRegistry.llm().create("bedrock", model="anthropic.claude-x", api_key="unused")
    assert type(p) is BedrockProvider and p._model == "anthropic.claude-x" and p._kwargs == {"api_key": "unused"}


def test_module_imports_and_registers_without_the_library():
    code = """
import sys
sys.modules["aioboto3"] = None
import importlib
module = importlib.import_module("quenlo.infrastructure.llm_providers.bedrock")
from quenlo.shared.registry import AdapterRegistry
print(type(AdapterRegistry.llm().create("bedrock")) is module.BedrockProvider, "json" in vars(module))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]

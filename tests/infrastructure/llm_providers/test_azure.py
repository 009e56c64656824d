import sys

import pytest

from chat_completions_server import Stream
from quenlo.infrastructure.llm_providers.azure import AzureOpenAIProvider
from quenlo.infrastructure.llm_providers.openai_provider import OpenAIProvider
from quenlo.shared.errors import GenerationError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]


@pytest.fixture
def azure_environment(monkeypatch, server):
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "azure-env-key")
    monkeypatch.setenv("AZURE_OPENAI_ENDPOINT", server.root)


async def test_defaults_use_the_librarys_azure_sources_and_name_the_deployment_after_the_model(
        azure_environment, server, client_spy):
    p = AzureOpenAIProvider()
    assert p._model == "gpt-4o" and p._kwargs == {}
    assert client_spy == [[("api_key", None), ("azure_endpoint", None), ("api_version", "2024-08-01-preview"),
                           ("azure_deployment", "gpt-4o")]]
    assert await p.ainvoke(MESSAGES) == Ok("ok")
    [request] = server.requests
    assert request.path == "/openai/deployments/gpt-4o/chat/completions"
    assert request.query == {"api-version": ["2024-08-01-preview"]}
    assert request.headers["api-key"] == "azure-env-key"
    assert request.body == {"model": "gpt-4o", "messages": MESSAGES}


@pytest.mark.parametrize(
    "model, deployment, sent_model, path_deployment",
    [("", "dep", "dep", "dep"), ("m", "", "m", "m"), ("m", "dep", "m", "dep")],
)
async def test_model_and_deployment(server, model, deployment, sent_model, path_deployment):
    p = AzureOpenAIProvider(model, "key", server.root, "2024-10-21", deployment)
    assert p._model == sent_model
    await p.ainvoke(MESSAGES)
    [request] = server.requests
    assert request.path == f"/openai/deployments/{path_deployment}/chat/completions"
    assert request.query == {"api-version": ["2024-10-21"]} and request.headers["api-key"] == "key"
    assert request.body["model"] == sent_model


async def test_extras_go_to_requests_not_the_client_and_a_call_replaces_them_once(server, client_spy):
    p = AzureOpenAIProvider(api_key="k", azure_endpoint=server.root, temperature=0.2)
    assert [name for name, _ in client_spy[0]] == ["api_key", "azure_endpoint", "api_version", "azure_deployment"]
    await p.ainvoke(MESSAGES, temperature=0.9)
    server.queue(Stream(["a", "b"]))
    assert [piece async for piece in p.astream(MESSAGES)] == ["a", "b"]
    first, second = (r.body for r in server.requests)
    assert first["temperature"] == 0.9 and second["temperature"] == 0.2 and second["stream"] is True
    assert server.requests[1].path == "/openai/deployments/gpt-4o/chat/completions"


@pytest.mark.parametrize("stored, call", [({"messages": []}, {}), ({}, {"model": "x"})])
async def test_colliding_keywords_fail_the_request(server, stored, call):
    p = AzureOpenAIProvider(api_key="k", azure_endpoint=server.root, **stored)
    result = await p.ainvoke(MESSAGES, **call)
    assert isinstance(result, Err) and type(result.error) is GenerationError
    assert "got multiple values for keyword argument" in str(result.error)
    assert server.requests == []


def test_shape_registration_and_missing_library(monkeypatch, azure_environment):
    assert AzureOpenAIProvider.__bases__ == (OpenAIProvider,) and AzureOpenAIProvider.DEFAULT_MODEL == "gpt-4o"
    assert "ainvoke" not in vars(AzureOpenAIProvider) and "astream" not in vars(AzureOpenAIProvider)
    assert type(AdapterRegistry.llm().create("azure", model="m", api_key="k")) is AzureOpenAIProvider
    monkeypatch.setitem(sys.modules, "openai", None)
    with pytest.raises(ImportError, match=r"^Install 'openai' to use AzureOpenAIProvider\.$") as info:
        AzureOpenAIProvider()
    assert isinstance(info.value.__cause__, ImportError)


def test_client_errors_pass_unchanged(monkeypatch):
    # Neither an endpoint nor a key anywhere: the library's own errors, unwrapped.
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "k")
    with pytest.raises(ValueError, match="AZURE_OPENAI_ENDPOINT"):
        AzureOpenAIProvider()

import importlib
import inspect
from urllib.parse import urlsplit

import pytest

from quenlo.infrastructure.llm_providers.openai_compatible import OpenAICompatibleProvider
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Ok

MESSAGES = [{"role": "user", "content": "Hi"}]

# module, class, registry key, default model, port
SERVERS = [
    ("ollama", "OllamaProvider", "ollama", "llama3.1", 11434),
    ("vllm", "VLLMProvider", "vllm", "meta-llama/Llama-3.1-8B-Instruct", 8000),
    ("lmstudio", "LMStudioProvider", "lmstudio", "local-model", 1234),
]
IDS = [s[0] for s in SERVERS]


def server_class(module, name):
    return getattr(importlib.import_module("quenlo.infrastructure.llm_providers." + module), name)


@pytest.mark.parametrize("module, name, key, model, port", SERVERS, ids=IDS)
@pytest.mark.parametrize("given", [{}, {"model": "", "base_url": ""}], ids=["omitted", "empty"])
def test_defaults_point_at_the_local_server_with_a_placeholder_key(module, name, key, model, port, given,
                                                                   monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai-secret")
    cls = server_class(module, name)
    p = cls(**given)
    url = urlsplit(str(p._client.base_url))
    assert (url.scheme, url.hostname, url.port, url.path.rstrip("/")) == ("http", "localhost", port, "/v1")
    assert not cls.BASE_URL.endswith("/")
    assert p._model == model and p._client.api_key and p._client.api_key != "sk-openai-secret"
    assert AdapterRegistry.llm()._factories[key] is cls and type(AdapterRegistry.llm().create(key)) is cls


@pytest.mark.parametrize("module, name, key, model, port", SERVERS, ids=IDS)
async def test_requests_reach_the_given_url_with_model_extras_and_placeholder_key(module, name, key, model, port,
                                                                                   server):
    cls = server_class(module, name)
    p = cls("served-model", server.base_url, temperature=0.2, extra_body={"num_ctx": 4096})
    assert await p.ainvoke(MESSAGES) == Ok("ok")
    [request] = server.requests
    assert request.path == "/v1/chat/completions"
    assert request.headers["authorization"] == "Bearer " + p._client.api_key
    assert request.body == {"model": "served-model", "messages": MESSAGES, "temperature": 0.2, "num_ctx": 4096}


def test_a_given_base_url_is_used_unchanged():
    from quenlo.infrastructure.llm_providers.vllm import VLLMProvider

    assert str(VLLMProvider(base_url="http://gpu-box:9000/v1")._client.base_url) == "http://gpu-box:9000/v1/"


@pytest.mark.parametrize(
    "make",
    [
        lambda: server_class("vllm", "VLLMProvider")(api_key="k"),
        lambda: AdapterRegistry.llm().create("lmstudio", api_key=""),
        lambda: server_class("ollama", "OllamaProvider")("m", "http://h/v1", api_key=None),
    ],
)
def test_an_api_key_keyword_is_the_hosts_type_error_before_any_client(make, client_spy):
    with pytest.raises(TypeError) as info:
        make()
    base_init = "quenlo.infrastructure.llm_providers.openai_compatible.OpenAICompatibleProvider.__init__()"
    assert str(info.value) == base_init + " got multiple values for keyword argument 'api_key'"
    assert client_spy == []


def test_constructor_signature_has_no_key_parameter():
    for module, name, *_ in SERVERS:
        cls = server_class(module, name)
        assert list(inspect.signature(cls).parameters) == ["model", "base_url", "kwargs"]
        assert cls.__bases__ == (OpenAICompatibleProvider,) and cls.__doc__.endswith("Pattern: Adapter.")

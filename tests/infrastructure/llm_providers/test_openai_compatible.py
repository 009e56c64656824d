import importlib
import sys
from urllib.parse import urlsplit

import openai
import pytest

from quenlo.infrastructure.llm_providers.openai_compatible import OpenAICompatibleProvider
from quenlo.infrastructure.llm_providers.openai_provider import OpenAIProvider
from quenlo.shared.errors import RegistryError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Ok

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]

# module, class, registry key, default model, path of the base URL, the vendor's key variable
VENDORS = [
    ("fireworks", "FireworksProvider", "fireworks", "accounts/fireworks/models/llama-v3p3-70b-instruct",
     "/inference/v1", "FIREWORKS_API_KEY"),
    ("groq", "GroqProvider", "groq", "llama-3.3-70b-versatile", "/openai/v1", "GROQ_API_KEY"),
    ("mistral", "MistralProvider", "mistral", "mistral-large-latest", "/v1", "MISTRAL_API_KEY"),
    ("openrouter", "OpenRouterProvider", "openrouter", "openai/gpt-4o", "/api/v1", "OPENROUTER_API_KEY"),
    ("perplexity", "PerplexityProvider", "perplexity", "sonar", "", "PERPLEXITY_API_KEY"),
    ("together", "TogetherProvider", "together", "meta-llama/Llama-3.3-70B-Instruct-Turbo", "/v1",
     "TOGETHER_API_KEY"),
    ("xai", "XAIProvider", "xai", "grok-2", "/v1", "XAI_API_KEY"),
    ("deepseek", "DeepSeekProvider", "deepseek", "deepseek-chat", "/v1", "DEEPSEEK_API_KEY"),
]
IDS = [v[0] for v in VENDORS]


def vendor_class(module, name):
    return getattr(importlib.import_module("quenlo.infrastructure.llm_providers." + module), name)


def openai_identity(monkeypatch):
    """The caller's OpenAI credentials, which must never reach another company."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai-secret")
    monkeypatch.setenv("OPENAI_ORG_ID", "org-openai-secret")
    monkeypatch.setenv("OPENAI_PROJECT_ID", "proj-openai-secret")


@pytest.mark.parametrize("module, name, key, model, path, variable", VENDORS, ids=IDS)
def test_vendor_class_constants_and_registration(module, name, key, model, path, variable, monkeypatch):
    cls = vendor_class(module, name)
    assert cls.__bases__ == (OpenAICompatibleProvider,) and "__init__" not in vars(cls)
    assert cls.__module__ == "quenlo.infrastructure.llm_providers." + module
    assert cls.__doc__.startswith("Adapter for ") and cls.__doc__.endswith(" Pattern: Adapter.")
    assert cls.DEFAULT_MODEL == model and cls.API_KEY_ENV == variable
    url = urlsplit(cls.BASE_URL)
    assert (url.scheme, url.path, url.port, url.query) == ("https", path, None, "") and url.hostname
    assert not cls.BASE_URL.endswith("/")

    monkeypatch.setenv(variable, "vendor-key")
    made = AdapterRegistry.llm().create(key)
    assert type(made) is cls and made._model == model
    assert str(made._client.base_url).rstrip("/") == cls.BASE_URL and made._client.api_key == "vendor-key"
    made = AdapterRegistry.llm().create(key, model="", api_key="given")
    assert made._model == model and made._client.api_key == "given"


@pytest.mark.parametrize("module, name, key, model, path, variable", VENDORS, ids=IDS)
async def test_vendor_sends_its_own_key_and_no_openai_identity(module, name, key, model, path, variable,
                                                               monkeypatch, server):
    openai_identity(monkeypatch)
    monkeypatch.setenv(variable, "vendor-key")
    p = vendor_class(module, name)(base_url=server.base_url)
    assert await p.ainvoke(MESSAGES) == Ok("ok")
    [request] = server.requests
    assert request.headers["authorization"] == "Bearer vendor-key"
    assert "openai-organization" not in request.headers and "openai-project" not in request.headers
    assert request.body == {"model": model, "messages": MESSAGES}


@pytest.mark.parametrize("module, name, key, model, path, variable", VENDORS, ids=IDS)
def test_vendor_without_its_key_refuses_rather_than_use_openais(module, name, key, model, path, variable,
                                                                 monkeypatch, client_spy):
    openai_identity(monkeypatch)
    monkeypatch.setenv(variable, "")
    with pytest.raises(openai.OpenAIError, match=variable):
        vendor_class(module, name)()
    assert client_spy == []


async def test_organization_given_reaches_the_client_and_other_extras_the_requests(monkeypatch, server, client_spy):
    from quenlo.infrastructure.llm_providers.groq import GroqProvider

    openai_identity(monkeypatch)
    p = GroqProvider(api_key="gk", base_url=server.base_url, organization="org-mine", temperature=0.5)
    assert client_spy == [[("api_key", "gk"), ("base_url", server.base_url), ("organization", "org-mine")]]
    assert p._kwargs == {"temperature": 0.5}
    await p.ainvoke(MESSAGES, temperature=0.7)
    [request] = server.requests
    assert request.headers["openai-organization"] == "org-mine" and "openai-project" not in request.headers
    assert request.body == {"model": "llama-3.3-70b-versatile", "messages": MESSAGES, "temperature": 0.7}


@pytest.mark.parametrize(
    "model, base_url, expected_model, expected_url",
    [
        ("", "", "llama-3.3-70b-versatile", "https://api.groq.com/openai/v1/"),
        (None, None, "llama-3.3-70b-versatile", "https://api.groq.com/openai/v1/"),
        ("mixtral", "http://gateway:8080/groq", "mixtral", "http://gateway:8080/groq/"),
    ],
)
def test_given_model_and_base_url_replace_the_constants(model, base_url, expected_model, expected_url):
    from quenlo.infrastructure.llm_providers.groq import GroqProvider

    p = GroqProvider(model=model, api_key="k", base_url=base_url)
    assert p._model == expected_model and str(p._client.base_url) == expected_url


def test_positional_arguments_bind_model_key_base_url():
    from quenlo.infrastructure.llm_providers.mistral import MistralProvider

    p = MistralProvider("m", "k", "http://h/v1")
    assert (p._model, p._client.api_key, str(p._client.base_url)) == ("m", "k", "http://h/v1/")
    with pytest.raises(TypeError):
        MistralProvider("m", "k", "http://h/v1", "org")


def test_compatible_base_built_directly_talks_to_openai_with_the_librarys_key(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    p = OpenAICompatibleProvider()
    assert p._model == "" and OpenAICompatibleProvider.DEFAULT_MODEL == "" and OpenAIProvider.DEFAULT_MODEL == "gpt-4o"
    assert str(p._client.base_url) == str(openai.AsyncOpenAI(api_key="x").base_url)
    assert p._client.api_key == "sk-env"


def test_compatible_base_at_another_endpoint_needs_a_key_of_its_own(monkeypatch, client_spy):
    openai_identity(monkeypatch)
    with pytest.raises(openai.OpenAIError, match="api_key"):
        OpenAICompatibleProvider(base_url="http://elsewhere/v1")
    assert client_spy == []
    p = OpenAICompatibleProvider(model="m", api_key="k", base_url="http://elsewhere/v1")
    assert (p._client.api_key, p._client.organization, p._client.project) == ("k", None, None)


@pytest.mark.parametrize(
    "constants, given, expected_model, expected_url",
    [
        ({"BASE_URL": "http://only-url/v1"}, {}, "", "http://only-url/v1/"),
        ({"DEFAULT_MODEL": "own", "BASE_URL": ""}, {}, "own", None),
        ({"DEFAULT_MODEL": "own", "BASE_URL": "http://a/v1"}, {"model": "given"}, "given", "http://a/v1/"),
    ],
)
def test_a_new_vendor_is_a_subclass_with_its_constants(monkeypatch, constants, given, expected_model, expected_url):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    Vendor = type("Vendor", (OpenAICompatibleProvider,), dict(constants))
    p = Vendor(api_key="k", **given)
    assert p._model == expected_model
    default = str(openai.AsyncOpenAI(api_key="x").base_url)
    assert str(p._client.base_url) == (expected_url or default)


def test_a_new_vendor_names_its_key_variable(monkeypatch):
    monkeypatch.setenv("ACME_KEY", "acme-secret")
    Vendor = type("Vendor", (OpenAICompatibleProvider,), {"BASE_URL": "http://acme/v1", "API_KEY_ENV": "ACME_KEY"})
    assert Vendor()._client.api_key == "acme-secret"


def test_registry_keys_are_exact_and_none_makes_the_base_class(monkeypatch):
    registry = AdapterRegistry.llm()
    for module, name, key, *_ in VENDORS:
        vendor_class(module, name)
        assert registry._factories[key] is vendor_class(module, name)
    assert OpenAICompatibleProvider not in registry._factories.values()
    for wrong in ["Groq", "GROQ", "open-router", "x-ai", "together-ai"]:
        with pytest.raises(RegistryError):
            registry.create(wrong, api_key="k")


def test_missing_library_names_the_openai_provider_whatever_the_class(monkeypatch):
    from quenlo.infrastructure.llm_providers.deepseek import DeepSeekProvider

    monkeypatch.setitem(sys.modules, "openai", None)
    for make in [lambda: DeepSeekProvider(api_key="k"), DeepSeekProvider, OpenAICompatibleProvider]:
        with pytest.raises(ImportError, match=r"^Install 'openai' to use OpenAIProvider\.$") as info:
            make()
        assert isinstance(info.value.__cause__, ImportError)

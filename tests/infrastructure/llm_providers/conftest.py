"""The providers run their real client libraries against fake services of tests/fakes, each started
on an ephemeral port of 127.0.0.1 for a test and stopped after it: the OpenAI-wire providers
against the chat-completions server, the Anthropic provider against the Messages API server, the
Bedrock provider (through aioboto3) against the Bedrock runtime server."""

import importlib
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fakes"))

from anthropic_messages_server import AnthropicMessagesServer  # noqa: E402
from bedrock_runtime_server import BedrockRuntimeServer  # noqa: E402
from chat_completions_server import ChatCompletionsServer  # noqa: E402

# The provider modules are imported directly. Where this build has no body for their package
# (it imports every provider of the family, some of which live elsewhere), a bare package stands
# in for it, so the finder can still reach the modules.
try:
    importlib.import_module("quenlo.infrastructure.llm_providers")
except ModuleNotFoundError as missing:
    if missing.name != "quenlo.infrastructure.llm_providers":
        raise
    import quenlo.infrastructure

    package = types.ModuleType("quenlo.infrastructure.llm_providers")
    package.__path__ = []
    sys.modules[package.__name__] = package
    quenlo.infrastructure.llm_providers = package

# Everything the client library (or a provider) would read from the environment.
ENVIRONMENT = [
    "OPENAI_API_KEY", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID", "OPENAI_BASE_URL", "OPENAI_ADMIN_KEY",
    "OPENAI_WEBHOOK_SECRET", "OPENAI_API_VERSION", "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT",
    "AZURE_OPENAI_AD_TOKEN", "GROQ_API_KEY", "MISTRAL_API_KEY", "OPENROUTER_API_KEY", "PERPLEXITY_API_KEY",
    "TOGETHER_API_KEY", "XAI_API_KEY", "FIREWORKS_API_KEY", "DEEPSEEK_API_KEY",
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN", "AWS_PROFILE",
    "AWS_DEFAULT_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_BEDROCK_RUNTIME",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_ROLE_ARN", "GOOGLE_API_KEY",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
]


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch, tmp_path):
    for name in ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    # AWS: no configuration or credential files of this machine, no instance metadata service, and
    # one attempt per request, so a failure shows at once instead of after the library's retries.
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "no-aws-config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "no-aws-credentials"))
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    monkeypatch.setenv("AWS_RETRY_MODE", "standard")


@pytest.fixture
def client_spy(monkeypatch):
    """Records the keywords, in order, of every AsyncOpenAI / AsyncAzureOpenAI the library makes."""
    import openai

    made = []

    def spy(base):
        class Spy(base):
            def __init__(self, **kwargs):
                made.append(list(kwargs.items()))
                super().__init__(**kwargs)

        return Spy

    monkeypatch.setattr(openai, "AsyncOpenAI", spy(openai.AsyncOpenAI))
    monkeypatch.setattr(openai, "AsyncAzureOpenAI", spy(openai.AsyncAzureOpenAI))
    return made


@pytest.fixture
async def server():
    fake = await ChatCompletionsServer().start()
    yield fake
    await fake.stop()


@pytest.fixture(autouse=True)
async def close_clients(monkeypatch):
    """The providers never close their clients; the test closes every client made during it
    while its loop still runs, so no connection is left to the collector."""
    import openai

    made = []
    original = openai.AsyncOpenAI.__init__

    def init(self, *args, **kwargs):
        original(self, *args, **kwargs)
        made.append(self)

    monkeypatch.setattr(openai.AsyncOpenAI, "__init__", init)
    yield
    for client in made:
        await client.close()


@pytest.fixture
async def anthropic_server(monkeypatch):
    """The fake Messages API, where the anthropic library sends its requests (ANTHROPIC_BASE_URL)."""
    fake = await AnthropicMessagesServer().start()
    monkeypatch.setenv("ANTHROPIC_BASE_URL", fake.root)
    yield fake
    await fake.stop()


@pytest.fixture
async def bedrock_server(monkeypatch):
    """The fake Bedrock runtime, where aioboto3's bedrock-runtime clients send their requests."""
    fake = await BedrockRuntimeServer().start()
    monkeypatch.setenv("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", fake.root)
    yield fake
    await fake.stop()


@pytest.fixture(autouse=True)
async def close_anthropic_clients(monkeypatch):
    """As close_clients, for the anthropic library's AsyncAnthropic clients."""
    try:
        import anthropic
    except ImportError:
        yield
        return
    made = []
    original = anthropic.AsyncAnthropic.__init__

    def init(self, *args, **kwargs):
        original(self, *args, **kwargs)
        made.append(self)

    monkeypatch.setattr(anthropic.AsyncAnthropic, "__init__", init)
    yield
    for client in made:
        await client.close()

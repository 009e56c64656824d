import json
import subprocess
import sys
import textwrap

import pytest

PROVIDERS = ["OpenAIProvider", "OpenAICompatibleProvider", "AnthropicProvider", "GeminiProvider",
             "AzureOpenAIProvider", "BedrockProvider", "GroqProvider", "TogetherProvider", "DeepSeekProvider",
             "MistralProvider", "FireworksProvider", "PerplexityProvider", "OpenRouterProvider", "XAIProvider",
             "OllamaProvider", "VLLMProvider", "LMStudioProvider", "LlamaCppProvider", "HuggingFacePipelineProvider",
             "FallbackChain"]
# The keys in the order the package's imports register them; "openai" is the package's own, last.
KEYS = ["anthropic", "gemini", "azure", "bedrock", "groq", "together", "deepseek", "mistral", "fireworks",
        "perplexity", "openrouter", "xai", "ollama", "vllm", "lmstudio", "openai"]
UNKEYED = ["OpenAICompatibleProvider", "LlamaCppProvider", "HuggingFacePipelineProvider", "FallbackChain"]
LIBRARIES = ["openai", "anthropic", "aioboto3", "google.generativeai", "transformers", "torch", "llama_cpp"]


def run(hidden):
    # A fresh interpreter, so that the order in which the keys enter the registry shows.
    code = textwrap.dedent(
        """
        import json, sys
        hidden = %r
        for name in hidden:
            sys.modules[name] = None  # the package needs no client library
        from quenlo.shared.registry import AdapterRegistry
        import quenlo.infrastructure.llm_providers as providers
        star = {}
        exec("from quenlo.infrastructure.llm_providers import *", star)
        factories = AdapterRegistry.llm()._factories
        modules = {name: getattr(providers, name).__module__ for name in providers.__all__}
        print(json.dumps({
            "all": providers.__all__,
            "added": list(factories),  # importing quenlo itself runs the providers' package
            "star": sorted(k for k in star if k != "__builtins__"),
            "same": all(star[name] is getattr(providers, name) for name in providers.__all__),
            "keyed": {key: factory.__name__ for key, factory in factories.items()},
            "modules": modules,
            "registry bound": providers.AdapterRegistry is AdapterRegistry,
            "libraries loaded": sorted(name for name in %r if sys.modules.get(name) is not None),
        }))
        """ % (hidden, LIBRARIES)
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("hidden", [LIBRARIES, []], ids=["without the libraries", "with whatever is installed"])
def test_the_package_imports_its_providers_in_order_then_registers_openai(hidden):
    seen = run(hidden)
    assert seen["all"] == PROVIDERS and seen["star"] == sorted(PROVIDERS) and seen["same"]
    assert seen["added"] == KEYS  # each module's own key as it is imported, then the package's
    assert seen["keyed"]["openai"] == "OpenAIProvider" and seen["keyed"]["anthropic"] == "AnthropicProvider"
    assert seen["keyed"]["bedrock"] == "BedrockProvider" and seen["keyed"]["gemini"] == "GeminiProvider"
    assert not set(UNKEYED) & set(seen["keyed"].values())
    assert seen["registry bound"] and "AdapterRegistry" not in seen["all"]
    assert seen["modules"]["FallbackChain"] == "quenlo.infrastructure.llm_providers.fallback"
    assert seen["modules"]["HuggingFacePipelineProvider"] == "quenlo.infrastructure.llm_providers.hf_pipeline"
    # No client or model library is imported at import, installed or not.
    assert seen["libraries loaded"] == []

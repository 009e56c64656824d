import json
import subprocess
import sys
import textwrap

PROVIDERS = ["OpenAIProvider", "OpenAICompatibleProvider", "AzureOpenAIProvider", "GroqProvider", "TogetherProvider",
             "DeepSeekProvider", "MistralProvider", "FireworksProvider", "PerplexityProvider", "OpenRouterProvider",
             "XAIProvider", "OllamaProvider", "VLLMProvider", "LMStudioProvider", "LlamaCppProvider"]
KEYS = ["azure", "groq", "together", "deepseek", "mistral", "fireworks", "perplexity", "openrouter", "xai", "ollama",
        "vllm", "lmstudio"]


def test_the_package_imports_its_providers_in_order_then_registers_openai():
    # A fresh interpreter, so that the order in which the keys enter the registry shows.
    code = textwrap.dedent(
        """
        import json, sys
        for hidden in ("openai", "llama_cpp"):
            sys.modules[hidden] = None  # the package needs no client library
        from quenlo.shared.registry import AdapterRegistry
        import quenlo.infrastructure.llm_providers as providers
        from quenlo.infrastructure.llm_providers.llama_cpp import LlamaCppProvider
        from quenlo.infrastructure.llm_providers.openai_provider import OpenAIProvider
        star = {}
        exec("from quenlo.infrastructure.llm_providers import *", star)
        factories = AdapterRegistry.llm()._factories
        print(json.dumps({
            "all": providers.__all__,
            "added": list(factories),  # importing quenlo itself runs the providers' package
            "star": sorted(k for k in star if k != "__builtins__"),
            "same": star["LlamaCppProvider"] is LlamaCppProvider and factories["openai"] is OpenAIProvider,
            "registry bound": providers.AdapterRegistry is AdapterRegistry,
            "llama.cpp keyed": LlamaCppProvider in factories.values(),
        }))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    assert seen["all"] == PROVIDERS and seen["star"] == sorted(PROVIDERS)
    assert seen["added"] == KEYS + ["openai"]  # each module's own key as it is imported, then the package's
    assert seen["same"] and seen["registry bound"] and not seen["llama.cpp keyed"]

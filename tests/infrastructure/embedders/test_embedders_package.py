import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

FAKES = str(Path(__file__).resolve().parents[2] / "fakes")
CLIENT_LIBRARIES = ["openai", "cohere", "httpx", "transformers", "sentence_transformers", "torch"]


def run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@pytest.fixture(scope="module")
def package_present():
    # asked of a fresh interpreter: this one may hold a stand-in for the package
    (present,) = run(
        """
        import importlib.util, quenlo.infrastructure
        print(importlib.util.find_spec("quenlo.infrastructure.embedders") is not None)
        """
    )
    if present != "True":
        pytest.skip("this build has no body for the package quenlo.infrastructure.embedders")


def test_importing_the_package_registers_the_five_embedders_in_its_import_order(package_present):
    lines = run(
        f"""
        import sys
        for name in {CLIENT_LIBRARIES!r}:
            sys.modules[name] = None  # the package imports without any client library
        import quenlo.infrastructure.embedders as embedders
        from quenlo.shared.registry import AdapterRegistry
        registry = AdapterRegistry.embedder()
        print(list(registry._factories))
        print(registry.names())
        print(embedders.__all__)
        scope = {{}}
        exec("from quenlo.infrastructure.embedders import *", scope)
        modules = {{
            "OpenAIEmbedder": "openai_embedder", "CohereEmbedder": "cohere_embedder",
            "SentenceTransformerEmbedder": "sentence_transformer", "HuggingFaceEmbedder": "huggingface_embedder",
            "OllamaEmbedder": "ollama_embedder",
        }}
        print(sorted(k for k in scope if k != "__builtins__") == sorted(modules))
        print(all(scope[name] is getattr(sys.modules["quenlo.infrastructure.embedders." + module], name)
                  for name, module in modules.items()))
        print([registry._factories[key].__name__ for key in registry._factories])
        """
    )
    assert lines == [
        "['openai', 'cohere', 'sentence-transformer', 'huggingface', 'ollama']",
        "['cohere', 'huggingface', 'ollama', 'openai', 'sentence-transformer']",
        "['OpenAIEmbedder', 'CohereEmbedder', 'SentenceTransformerEmbedder', 'HuggingFaceEmbedder', 'OllamaEmbedder']",
        "True",
        "True",
        "['OpenAIEmbedder', 'CohereEmbedder', 'SentenceTransformerEmbedder', 'HuggingFaceEmbedder', 'OllamaEmbedder']",
    ]


def test_each_embedder_module_imports_and_registers_without_its_client_library():
    lines = run(
        f"""
        import sys
        for name in {CLIENT_LIBRARIES!r}:
            sys.modules[name] = None
        sys.path.insert(0, {FAKES!r})
        from embedder_package import reach_embedder_modules
        reach_embedder_modules()
        from quenlo.shared.registry import AdapterRegistry
        for module in ["openai_embedder", "cohere_embedder", "huggingface_embedder", "ollama_embedder"]:
            __import__("quenlo.infrastructure.embedders." + module)
        registry = AdapterRegistry.embedder()
        print({{k: registry._factories[k].__name__ for k in ("openai", "cohere", "huggingface", "ollama")}})
        print([m for m in {CLIENT_LIBRARIES!r} if sys.modules.get(m) is not None])
        """
    )
    assert lines == [
        "{'openai': 'OpenAIEmbedder', 'cohere': 'CohereEmbedder', 'huggingface': 'HuggingFaceEmbedder', "
        "'ollama': 'OllamaEmbedder'}",
        "[]",
    ]

"""The three domain package modules: what they export, and the load order they impose."""
import importlib
import json
import subprocess
import sys
import textwrap

import pytest

ENTITIES = {
    "Chunk": "chunk", "Document": "document", "Query": "query", "MetadataFilter": "query",
    "QueryContext": "query", "AgentConfig": "config", "RetrievalConfig": "config", "OutputConfig": "config",
    "MemoryConfig": "config", "OutputMode": "config", "AgentResponse": "response", "PromptTemplate": "prompt",
    "RouteDecision": "route",
}
PORTS = {
    "BaseLLMProvider": "llm", "BaseEmbedder": "embedder", "VectorStoreAdapter": "vector_store",
    "BaseReranker": "reranker", "BaseChunker": "chunker", "BaseRetriever": "retriever",
    "BasePromptRegistry": "prompt_registry", "BaseNode": "graph", "BaseRouter": "graph", "BaseCheckpointer": "graph",
}
SURFACES = [
    ("quenlo.domain.entities", [("quenlo.domain.entities", ENTITIES)]),
    ("quenlo.domain.interfaces", [("quenlo.domain.interfaces", PORTS)]),
    ("quenlo.domain", [("quenlo.domain.entities", ENTITIES), ("quenlo.domain.interfaces", PORTS)]),
]


@pytest.mark.parametrize("package,sources", SURFACES, ids=[s[0] for s in SURFACES])
def test_all_lists_the_names_in_order_bound_to_the_defining_objects(package, sources):
    module = importlib.import_module(package)
    expected = [name for _, table in sources for name in table]
    assert module.__all__ == expected
    assert module.__doc__ is None
    for prefix, table in sources:
        for name, defining in table.items():
            assert getattr(module, name) is getattr(importlib.import_module(f"{prefix}.{defining}"), name), name
    namespace = {}
    exec(f"from {package} import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(expected)


def test_reranker_config_lives_only_in_its_own_module():
    import quenlo.domain
    import quenlo.domain.entities
    from quenlo.domain.entities.reranker_config import RerankerConfig

    assert RerankerConfig.__module__ == "quenlo.domain.entities.reranker_config"
    for package in (quenlo.domain, quenlo.domain.entities):
        assert "RerankerConfig" not in vars(package)
        assert "RerankerConfig" not in package.__all__


def run_fresh(code):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("first", ["quenlo.domain.interfaces.graph", "quenlo.domain.entities.chunk",
                                   "quenlo.domain.entities.reranker_config", "quenlo.domain"])
def test_any_first_import_loads_every_module_in_a_fixed_order(first):
    started = run_fresh(
        f"""
        import json, sys
        started = []

        class Recorder:
            def find_spec(self, name, path=None, target=None):
                started.append(name)

        sys.meta_path.insert(0, Recorder())
        importlib = __import__("importlib")
        importlib.import_module({first!r})  # runs the top package body first
        print(json.dumps(started))
        """
    )
    domain = [name for name in started if name.startswith("quenlo.domain")]
    entities = [f"quenlo.domain.entities.{m}" for m in
                ("chunk", "document", "query", "config", "response", "prompt", "route")]
    ports = [f"quenlo.domain.interfaces.{m}" for m in
             ("llm", "embedder", "vector_store", "reranker", "chunker", "retriever", "prompt_registry", "graph")]
    expected = ["quenlo.domain", "quenlo.domain.entities", *entities, "quenlo.domain.interfaces", *ports]
    # no domain package imports the reranker settings' module; the application layer, which the
    # top package loads after the domain, does
    expected.append("quenlo.domain.entities.reranker_config")
    assert domain == expected
    # parents first: the top package, whose body brings in the domain, before any of it
    assert started.index("quenlo") < started.index("quenlo.domain")


def test_without_pydantic_the_domain_does_not_import():
    outcome = run_fresh(
        """
        import json, sys
        sys.modules["pydantic"] = None
        results = []
        for target in ("quenlo.domain.entities.chunk", "quenlo.domain"):
            try:
                __import__(target)
                results.append("imported")
            except ImportError as exc:
                results.append(type(exc).__name__)
        left = sorted(name for name in sys.modules if name.startswith("quenlo.domain"))
        print(json.dumps([results, left]))
        """
    )
    results, left = outcome
    assert results == ["ModuleNotFoundError", "ModuleNotFoundError"]
    assert "quenlo.domain" not in left and "quenlo.domain.entities" not in left
    assert "quenlo.domain.entities.config" not in left

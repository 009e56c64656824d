"""The top package: one extension module whose body wires the layers at import."""
import json
import subprocess
import sys
import textwrap

import pytest

REGISTRY_KEYS = {
    "llm": ["anthropic", "azure", "bedrock", "deepseek", "fireworks", "gemini", "groq", "lmstudio", "mistral",
            "ollama", "openai", "openrouter", "perplexity", "together", "vllm", "xai"],
    "embedder": ["cohere", "huggingface", "ollama", "openai", "sentence-transformer"],
    "vector_store": ["chroma", "in-memory", "milvus", "pgvector", "pinecone", "qdrant", "weaviate"],
    "reranker": ["cohere", "cross-encoder"],
    "chunker": ["text"],
    "retriever": ["hybrid"],
}

# The outside libraries behind the adapters (and the configuration file reader): each is imported
# only when an adapter that needs it is built or used, never by `import quenlo`.
OPTIONAL_LIBRARIES = ["openai", "anthropic", "google.generativeai", "aioboto3", "boto3", "botocore", "transformers",
                      "torch", "llama_cpp", "sentence_transformers", "cohere", "tavily", "chromadb", "pymilvus",
                      "asyncpg", "pinecone", "qdrant_client", "weaviate", "redis", "langsmith", "httpx", "yaml"]


def fresh(code: str):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


@pytest.mark.parametrize("first_import", ["quenlo", "quenlo.domain.entities.config"])
def test_any_first_import_runs_the_top_body_and_fills_every_registry(first_import):
    got = fresh(f"""
        import json, sys, {first_import}
        from quenlo.shared.registry import AdapterRegistry as A
        keys = {{k: getattr(A, k)().names() for k in {list(REGISTRY_KEYS)!r}}}
        keys['file'] = sys.modules['quenlo'].__file__ == sys.modules['quenlo.domain'].__file__
        print(json.dumps(keys))
    """)
    assert got == {**REGISTRY_KEYS, "file": True}


def test_two_keys_appear_only_once_their_modules_are_imported():
    got = fresh("""
        import json, quenlo, sys
        from quenlo.shared.registry import AdapterRegistry as A
        before = [A.reranker().names(), A.retriever().names()]
        lazy = [m for m in ('quenlo.infrastructure.rerankers.noop_reranker', 'quenlo.infrastructure.retrievers.tavily_retriever',
                            'quenlo.infrastructure.cache', 'quenlo.infrastructure.tracing', 'quenlo.application.reranker_helper')
                if m in sys.modules]
        import quenlo.infrastructure.rerankers.noop_reranker, quenlo.infrastructure.retrievers.tavily_retriever
        print(json.dumps([before, [A.reranker().names(), A.retriever().names()], lazy]))
    """)
    assert got == [[["cohere", "cross-encoder"], ["hybrid"]],
                   [["cohere", "cross-encoder", "noop"], ["hybrid", "tavily"]], []]


def test_import_loads_no_optional_client_library():
    loaded = fresh(f"""
        import json, sys, quenlo
        print(json.dumps(sorted(m for m in {OPTIONAL_LIBRARIES!r} if m in sys.modules)))
    """)
    assert loaded == []
    # The check itself sees a library once something imports it.
    assert fresh("""
        import json, sys, quenlo, yaml
        print(json.dumps('yaml' in sys.modules))
    """) is True


def test_all_is_the_facade_alone_and_the_imported_names_stay_attributes():
    got = fresh("""
        import json
        ns = {}
        exec('from quenlo import *', ns)
        import quenlo
        from quenlo.application.agents.rag_agent import RAGAgent
        from quenlo.infrastructure.retrievers.vector_retriever import VectorRetriever
        import typing
        print(json.dumps([quenlo.__all__, sorted(k for k in ns if k != '__builtins__'),
                          quenlo.RAGAgent is RAGAgent, quenlo.VectorRetriever is VectorRetriever,
                          quenlo.Union is typing.Union, quenlo.RAG.__module__]))
    """)
    assert got == [["RAG"], ["RAG"], True, True, True, "quenlo"]


def test_the_package_imports_the_names_the_facade_uses():
    import quenlo

    names = ["RAGAgent", "RAGAgentBuilder", "EmbedderFactory", "LLMFactory", "RerankerFactory", "VectorStoreFactory",
             "GraphBuilder", "RAGState", "PipelineBuilder", "GeneratorStage", "RerankerStage", "RetrieverStage",
             "AgentConfig", "OutputMode", "RetrievalConfig", "BaseEmbedder", "BaseLLMProvider", "BaseReranker",
             "VectorStoreAdapter", "InMemoryCheckpointer", "InMemoryPromptRegistry", "VectorRetriever", "Any",
             "Optional", "Union"]
    assert [n for n in names if not hasattr(quenlo, n)] == []
    assert quenlo.__dict__["annotations"].compiler_flag  # from __future__ import annotations


def test_the_documentation_shows_the_quick_start():
    import quenlo

    summary, _, example = quenlo.__doc__.partition("\n\n")
    assert "\n" not in summary
    lines = [line.strip() for line in example.strip().splitlines()]
    assert lines[0] == "from quenlo import RAG" and "Query" in lines[1]
    assert lines[2].startswith("agent = RAG.quickstart(") and "ainvoke(Query(" in lines[3]


def test_a_failed_body_leaves_nothing_behind_and_the_next_import_runs_it_again():
    # An import hook in front of the package's own finder makes the last adapter package fail once.
    got = fresh("""
        import importlib.abc, json, sys

        class FailOnce(importlib.abc.MetaPathFinder):
            armed = True
            def find_spec(self, name, path, target=None):
                if name == 'quenlo.infrastructure.chunkers' and self.armed:
                    self.armed = False
                    raise ImportError('chunkers unavailable')
                return None

        sys.meta_path.insert(0, FailOnce())
        try:
            import quenlo
            first = 'imported'
        except ImportError as e:
            first = str(e)
        after_failure = 'quenlo' in sys.modules
        import quenlo
        from quenlo.shared.registry import AdapterRegistry as A
        finders = sum(1 for f in sys.meta_path if getattr(f, '_quenlo_extension', None) == 'quenlo')
        print(json.dumps([first, after_failure, quenlo.__all__, A.chunker().names(), len(A.llm().names()), finders,
                          quenlo.RAG.graph().__class__.__name__]))
    """)
    assert got == ["chunkers unavailable", False, ["RAG"], ["text"], 16, 1, "GraphBuilder"]


def test_the_extension_module_is_a_package():
    import quenlo

    assert quenlo.__path__ == [] and quenlo.__spec__.submodule_search_locations == []
    assert quenlo.RAGState.__module__ == "quenlo.application.graph.state"


def test_package_attributes_as_importlib_gives_a_python_package():
    import importlib.util

    import quenlo

    assert quenlo.__package__ == "quenlo" and quenlo.__spec__.parent == "quenlo"
    assert importlib.util.find_spec("quenlo.shared.result").name == "quenlo.shared.result"
    assert importlib.util.find_spec("quenlo.no_such_module") is None

"""The top package: one extension module whose body wires the layers at import."""
import json
import subprocess
import sys


def fresh(code: str):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def test_a_deep_import_runs_the_top_body_and_fills_the_registries():
    got = fresh(
        "import json, sys, quenlo.domain.entities.config\n"
        "from quenlo.shared.registry import AdapterRegistry as A\n"
        "keys = {k: getattr(A, k)().names() for k in ('vector_store', 'chunker', 'retriever', 'reranker')}\n"
        "import quenlo.infrastructure.rerankers.noop_reranker\n"
        "keys['after_noop'] = A.reranker().names()\n"
        "keys['file'] = quenlo.__file__ == sys.modules['quenlo.domain'].__file__\n"
        "print(json.dumps(keys))"
    )
    assert got == {"vector_store": ["chroma", "in-memory", "milvus", "pgvector", "pinecone", "qdrant", "weaviate"], "chunker": ["text"], "retriever": ["hybrid"],
                   "reranker": ["cohere", "cross-encoder"], "after_noop": ["cohere", "cross-encoder", "noop"],
                   "file": True}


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

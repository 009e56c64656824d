"""The vector_stores package: which store modules it imports, in which order, and what it exports."""
import json
import subprocess
import sys

STORE_MODULES = ["in_memory", "qdrant", "chroma", "pinecone", "weaviate", "milvus", "pgvector"]
KEYS = {"in_memory": "in-memory", "qdrant": "qdrant", "chroma": "chroma", "pinecone": "pinecone", "weaviate": "weaviate",
        "milvus": "milvus", "pgvector": "pgvector"}
CLASSES = {"in_memory": "InMemoryVectorStore", "qdrant": "QdrantVectorStore", "chroma": "ChromaVectorStore",
           "pinecone": "PineconeVectorStore", "weaviate": "WeaviateVectorStore", "milvus": "MilvusVectorStore",
           "pgvector": "PgVectorStore"}


def run(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def test_package_imports_its_store_modules_in_order_without_any_client_library():
    got = run(
        "import json, sys\n"
        "for lib in ('qdrant_client', 'chromadb', 'pymilvus', 'asyncpg', 'pinecone', 'weaviate'):\n"
        "    sys.modules[lib] = None\n"
        "import quenlo.infrastructure.vector_stores as pkg\n"
        "from quenlo.shared.registry import AdapterRegistry\n"
        "ns = {}\n"
        "exec('from quenlo.infrastructure.vector_stores import *', ns)\n"
        "prefix = 'quenlo.infrastructure.vector_stores.'\n"
        "print(json.dumps({'keys': AdapterRegistry.vector_store().names(), 'all': pkg.__all__,\n"
        "                  'star': sorted(k for k in ns if not k.startswith('__')),\n"
        "                  'order': [m[len(prefix):] for m in sys.modules if m.startswith(prefix)]}))"
    )
    assert got["order"] == STORE_MODULES
    assert got["all"] == ["InMemoryVectorStore", "ChromaVectorStore", "QdrantVectorStore", "MilvusVectorStore", "PgVectorStore",
                          "WeaviateVectorStore", "PineconeVectorStore"]
    assert got["star"] == sorted(got["all"])
    assert got["keys"] == sorted(KEYS.values())


def test_classes_are_one_object_under_key_package_and_module():
    import importlib

    import quenlo.infrastructure.vector_stores as pkg
    from quenlo.shared.registry import AdapterRegistry

    for module_name in STORE_MODULES:
        cls = getattr(importlib.import_module(f"quenlo.infrastructure.vector_stores.{module_name}"), CLASSES[module_name])
        assert getattr(pkg, CLASSES[module_name]) is cls
        assert AdapterRegistry.vector_store()._factories[KEYS[module_name]] is cls

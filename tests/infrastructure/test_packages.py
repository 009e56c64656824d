import subprocess
import sys
import textwrap


def run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_package_surfaces_and_registrations():
    out = run(
        """
        import quenlo.infrastructure as infra
        from quenlo.shared.registry import AdapterRegistry as A
        print(infra.__doc__)
        print(A.retriever().names(), A.reranker().names(), A.chunker().names(), A.vector_store().names())
        import quenlo.infrastructure.retrievers.vector_retriever
        print(A.retriever().names())
        import quenlo.infrastructure.rerankers as rr, quenlo.infrastructure.chunkers as ch
        import quenlo.infrastructure.vector_stores as vs, quenlo.infrastructure.retrievers as rt
        print(rr.__all__, ch.__all__, vs.__all__, rt.__all__, A.reranker().names())
        import quenlo.infrastructure.rerankers.noop_reranker as noop
        print(A.reranker().names(), A.chunker().names(), A.vector_store().names())
        from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore
        from quenlo.infrastructure.chunkers.text_chunker import TextChunker
        from quenlo.infrastructure.retrievers.hybrid_retriever import HybridRetriever
        print(vs.InMemoryVectorStore is InMemoryVectorStore is A.vector_store().create("in-memory").__class__,
              ch.TextChunker is TextChunker, rt.HybridRetriever is HybridRetriever)
        """
    )
    assert out.splitlines() == [
        "Infrastructure layer \u2014 concrete adapters for all external dependencies.",
        # the top package's body ran first and imported the adapter packages; "noop" waits
        # for its own module
        "['hybrid'] ['cohere', 'cross-encoder'] ['text'] ['chroma', 'in-memory', 'milvus', 'pgvector', 'pinecone', 'qdrant', 'weaviate']",
        "['hybrid']",
        "['CohereReranker', 'CrossEncoderReranker'] ['TextChunker'] ['InMemoryVectorStore', 'ChromaVectorStore', 'QdrantVectorStore', 'MilvusVectorStore', 'PgVectorStore', 'WeaviateVectorStore', 'PineconeVectorStore'] ['VectorRetriever', 'HybridRetriever'] ['cohere', 'cross-encoder']",
        "['cohere', 'cross-encoder', 'noop'] ['text'] ['chroma', 'in-memory', 'milvus', 'pgvector', 'pinecone', 'qdrant', 'weaviate']",
        "True True True",
    ]

import pytest

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.domain.interfaces.embedder import BaseEmbedder
from quenlo.domain.interfaces.vector_store import VectorStoreAdapter
from quenlo.shared.errors import EmbeddingError, RetrievalError, VectorStoreError
from quenlo.shared.result import Err, Ok
from quenlo.infrastructure.retrievers.vector_retriever import VectorRetriever
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore


class LetterEmbedder(BaseEmbedder):
    """Counts of a, b, c: enough geometry to rank short texts."""

    def __init__(self, fail=None):
        self.fail = fail
        self.calls = []

    async def embed_query(self, text):
        self.calls.append(text)
        return self.fail or Ok([text.count(x) for x in "abc"])

    async def embed_documents(self, texts):
        return Ok([[t.count(x) for x in "abc"] for t in texts])


class RecordingStore(VectorStoreAdapter):
    def __init__(self, result):
        self.result = result
        self.calls = []

    async def asimilarity_search(self, embedding, top_k=20, metadata_filter=None):
        self.calls.append((embedding, top_k, metadata_filter))
        return self.result

    async def aadd_chunks(self, chunks, embeddings):
        return Ok([])

    async def adelete(self, ids):
        return Ok(None)


async def test_retrieves_through_a_real_store():
    embedder, store = LetterEmbedder(), InMemoryVectorStore()
    texts = ["aaa", "bbb", "abc", "ccc"]
    chunks = [Chunk(id=t, content=t, document_id="d", metadata={"n": i}) for i, t in enumerate(texts)]
    await store.aadd_chunks(chunks, (await embedder.embed_documents(texts)).value)
    retriever = VectorRetriever(embedder=embedder, store=store)
    result = await retriever.aretrieve("aab", top_k=2)
    assert [c.id for c in result.value] == ["aaa", "abc"] and result.value[0].score == pytest.approx(2 / 5**0.5)
    filtered = await retriever.aretrieve(query="aab", metadata_filter=MetadataFilter(must_not={"n": 0}))
    assert [c.id for c in filtered.value] == ["abc", "bbb", "ccc"]


async def test_passes_arguments_and_the_stores_list_through():
    hits = [Chunk(id="z", content="", document_id="", score=-3.0), Chunk(id="a", content="", document_id="", score=9.0)]
    store = RecordingStore(Ok(hits))
    retriever = VectorRetriever(LetterEmbedder(), store)
    result = await retriever.aretrieve("abc")
    assert result.value is hits and [c.score for c in result.value] == [-3.0, 9.0]
    f = MetadataFilter(must={"x": 1})
    await retriever.aretrieve("a", 0, f)
    assert store.calls == [([1, 1, 1], 20, None), ([1, 0, 0], 0, f)]
    assert store.calls[1][2] is f


@pytest.mark.parametrize(
    "embedder_result, store_result, message",
    [
        (Err(EmbeddingError("quota")), Ok([]), "Embedding failed: quota"),
        (None, Err(VectorStoreError("down")), "Vector search failed: down"),
        ([0.1, 0.2], Ok([]), "Embedding failed: embed_query returned list, not Ok or Err"),
        (None, [], "Vector search failed: asimilarity_search returned list, not Ok or Err"),
    ],
)
async def test_port_failures_become_retrieval_errors(embedder_result, store_result, message):
    embedder, store = LetterEmbedder(fail=embedder_result), RecordingStore(store_result)
    result = await VectorRetriever(embedder, store).aretrieve("q")
    assert isinstance(result, Err) and type(result.error) is RetrievalError and str(result.error) == message
    assert (store.calls == []) == (embedder_result is not None)


async def test_exceptions_from_the_ports_pass_through():
    class Broken(LetterEmbedder):
        async def embed_query(self, text):
            raise ConnectionError("boom")

    with pytest.raises(ConnectionError):
        await VectorRetriever(Broken(), RecordingStore(Ok([]))).aretrieve("q")

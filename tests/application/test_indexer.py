"""Indexer: chunk, embed in batches, write batch after batch; the first Err ends the call."""
import inspect

import pytest

from quenlo.application.indexer import Indexer
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.document import Document
from quenlo.domain.interfaces.embedder import BaseEmbedder
from quenlo.infrastructure.chunkers.text_chunker import TextChunker
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore
from quenlo.shared.errors import ChunkingError, EmbeddingError, VectorStoreError
from quenlo.shared.result import Err, Ok

NO_CHUNKER = ("Indexer.index() requires a chunker. Pass chunker= at construction, or call index_chunks() "
              "with pre-made chunks.")


def chunks(n, prefix="c"):
    return [Chunk(id=f"{prefix}{i}", content=f"text {prefix}{i}", document_id="d") for i in range(n)]


class Embedder:
    """One vector per text; call `fail_on` (1-based) answers with `failure` (an Err, or an exception
    to raise); `drop` removes that many vectors from every answer."""

    def __init__(self, fail_on=None, failure=None, drop=0):
        self.calls, self.fail_on, self.failure, self.drop = [], fail_on, failure, drop
        self.log = None

    async def embed_documents(self, texts):
        self.calls.append(texts)
        if self.log is not None:
            self.log.append(("embed", len(texts)))
        if len(self.calls) == self.fail_on:
            if isinstance(self.failure, BaseException):
                raise self.failure
            return self.failure
        vectors = [[float(len(t)), 1.0] for t in texts]
        return Ok(vectors[: len(vectors) - self.drop])


class Store:
    """Records each write and reports ids of its own ("s0", "s1", ...)."""

    def __init__(self, fail_on=None, failure=None):
        self.calls, self.fail_on, self.failure, self.next_id = [], fail_on, failure, 0
        self.log = None

    async def aadd_chunks(self, batch, embeddings):
        self.calls.append((batch, embeddings))
        if self.log is not None:
            self.log.append(("write", len(batch)))
        if len(self.calls) == self.fail_on:
            if isinstance(self.failure, BaseException):
                raise self.failure
            return self.failure
        ids = [f"s{self.next_id + i}" for i in range(len(batch))]
        self.next_id += len(batch)
        return Ok(ids)


class Chunker:
    """Chunks a document into `sizes[document.id]` chunks, or answers with a set result."""

    def __init__(self, sizes=None, result=None):
        self.sizes, self.result, self.calls = sizes or {}, result, []

    def chunk(self, document):
        self.calls.append(document.id)
        if self.result is not None:
            return self.result
        return Ok(chunks(self.sizes[document.id], prefix=document.id))


def test_class_surface():
    assert Indexer.__doc__.splitlines() == [
        "Wires chunker → embedder → vector store for indexing.",
        "SRP: orchestrate the write path only. Does NOT query or rerank.",
        "Two entry points:",
        "index(document)       — full pipeline: chunk → embed → store",
        "index_chunks(chunks)  — bypass chunker, go straight to embed → store",
    ]
    params = inspect.signature(Indexer).parameters
    assert list(params) == ["embedder", "store", "chunker", "batch_size"]
    assert params["chunker"].default is None and params["batch_size"].default == 64
    e, s, c = Embedder(), Store(), Chunker()
    ix = Indexer(e, s, c, 5)
    assert (ix._embedder, ix._store, ix._chunker, ix._batch_size) == (e, s, c, 5)
    assert Indexer.index_chunks.__doc__.splitlines()[0] == "Embed and store pre-made chunks directly."


@pytest.mark.parametrize(
    "batch_size, error, message",
    [
        (0, ValueError, "batch_size must be >= 1, got 0."),
        (-3, ValueError, "batch_size must be >= 1, got -3."),
        (2.5, TypeError, "'float' object cannot be interpreted as an integer"),
        ("64", TypeError, "'str' object cannot be interpreted as an integer"),
        (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_batch_size_is_checked_at_construction(batch_size, error, message):
    with pytest.raises(error) as info:
        Indexer(Embedder(), Store(), batch_size=batch_size)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "count, batch_size, expected",
    [(64, 64, [64]), (65, 64, [64, 1]), (130, 64, [64, 64, 2]), (25, 10, [10, 10, 5]), (1, 1, [1])],
)
async def test_batches_alternate_embed_and_write(count, batch_size, expected):
    log = []
    e, s = Embedder(), Store()
    e.log = s.log = log
    given = chunks(count)
    result = await Indexer(e, s, batch_size=batch_size).index_chunks(given)
    assert log == [step for n in expected for step in (("embed", n), ("write", n))]
    assert result == Ok([f"s{i}" for i in range(count)])
    # the embedder sees the texts in order; the store the caller's own chunk objects and the vectors
    assert [t for call in e.calls for t in call] == [c.content for c in given]
    written = [c for batch, _ in s.calls for c in batch]
    assert all(a is b for a, b in zip(written, given)) and len(written) == count
    assert all(type(batch) is list for batch, _ in s.calls)


async def test_store_gets_the_embedder_vector_list_itself():
    vectors = [[1.0], [2.0]]

    class Fixed(Embedder):
        async def embed_documents(self, texts):
            return Ok(vectors)

    s = Store()
    await Indexer(Fixed(), s).index_chunks(chunks(2))
    assert s.calls[0][1] is vectors


async def test_empty_input_calls_no_port():
    e, s = Embedder(), Store()
    assert await Indexer(e, s).index_chunks([]) == Ok([])
    assert await Indexer(e, s).index_many([]) == Ok([])  # no chunker needed either
    assert e.calls == [] and s.calls == []


async def test_embedder_err_on_second_batch():
    error = EmbeddingError("quota")
    e, s = Embedder(fail_on=2, failure=Err(error)), Store()
    result = await Indexer(e, s, batch_size=2).index_chunks(chunks(6))
    assert type(result) is Err and result.error is error
    assert len(e.calls) == 2 and len(s.calls) == 1


async def test_store_err_on_second_batch():
    error = VectorStoreError("disk")
    e, s = Embedder(), Store(fail_on=2, failure=Err(error))
    result = await Indexer(e, s, batch_size=2).index_chunks(chunks(6))
    assert result.error is error and len(e.calls) == 2 and len(s.calls) == 2


@pytest.mark.parametrize("drop", [1, -1], ids=["fewer", "more"])
async def test_vector_count_mismatch_fails_before_the_batch_is_written(drop):
    class Miscount(Embedder):
        async def embed_documents(self, texts):
            self.calls.append(texts)
            n = len(texts) - drop if len(self.calls) == 2 else len(texts)
            return Ok([[0.0]] * n)

    e, s = Miscount(), Store()
    result = await Indexer(e, s, batch_size=3).index_chunks(chunks(9))
    assert type(result) is Err and type(result.error) is EmbeddingError
    assert str(result.error) == f"embed_documents returned {3 - drop} vectors for 3 texts"
    assert len(s.calls) == 1  # the first batch stays written, the second never is


@pytest.mark.parametrize(
    "port, answer, error_class, message",
    [
        ("embedder", None, EmbeddingError, "embed_documents returned NoneType, not Ok or Err"),
        ("embedder", Ok(None), EmbeddingError, "embed_documents returned NoneType for 2 texts, not a list of vectors"),
        ("store", "ids", VectorStoreError, "aadd_chunks returned str, not Ok or Err"),
        ("chunker", [], ChunkingError, "chunk returned list, not Ok or Err"),
    ],
)
async def test_port_answering_neither_ok_nor_err(port, answer, error_class, message):
    e = Embedder(fail_on=1, failure=answer) if port == "embedder" else Embedder()
    s = Store(fail_on=1, failure=answer) if port == "store" else Store()
    c = Chunker(result=answer) if port == "chunker" else Chunker(sizes={"d": 2})
    result = await Indexer(e, s, c).index(Document(id="d", content="x"))
    assert type(result) is Err and type(result.error) is error_class and str(result.error) == message


async def test_vector_list_whose_length_fails_is_not_swallowed():
    class Vectors(list):
        def __len__(self):
            raise RuntimeError("length unavailable")

    s = Store()
    with pytest.raises(RuntimeError, match="length unavailable"):
        await Indexer(Embedder(fail_on=1, failure=Ok(Vectors())), s).index_chunks(chunks(1))
    assert s.calls == []


@pytest.mark.parametrize("port", ["embedder", "store"])
async def test_exceptions_pass_through_every_entry_point(port):
    boom = RuntimeError("boom")
    for entry in ("index_chunks", "index", "index_many"):
        e = Embedder(fail_on=1, failure=boom) if port == "embedder" else Embedder()
        s = Store(fail_on=1, failure=boom) if port == "store" else Store()
        ix = Indexer(e, s, Chunker(sizes={"d": 1}))
        arg = {"index_chunks": chunks(1), "index": Document(id="d", content=""),
               "index_many": [Document(id="d", content="")]}[entry]
        with pytest.raises(RuntimeError) as info:
            await getattr(ix, entry)(arg)
        assert info.value is boom


async def test_index_without_chunker_raises_only_when_awaited():
    ix = Indexer(Embedder(), Store())
    pending = ix.index(Document(id="d", content="x"))  # calling alone raises nothing
    with pytest.raises(ValueError) as info:
        await pending
    assert str(info.value) == NO_CHUNKER
    with pytest.raises(ValueError, match="requires a chunker"):
        await ix.index_many([Document(id="d", content="x")])


@pytest.mark.parametrize(
    "chunker_result, expected",
    [(Ok([]), Ok([])), ("err", "err")],
    ids=["no-chunks", "chunker-err"],
)
async def test_index_chunker_outcomes(chunker_result, expected):
    error = ChunkingError("bad document")
    result_in = Err(error) if chunker_result == "err" else chunker_result
    e, s = Embedder(), Store()
    result = await Indexer(e, s, Chunker(result=result_in)).index(Document(id="d", content="x"))
    assert result == (Err(error) if expected == "err" else expected)
    if expected == "err":
        assert result.error is error
    assert e.calls == [] and s.calls == []


async def test_index_many_flat_ids_in_document_order():
    s = Store()
    c = Chunker(sizes={"a": 3, "b": 2})
    result = await Indexer(Embedder(), s, c, batch_size=2).index_many([Document(id="a", content=""),
                                                                       Document(id="b", content="")])
    assert result == Ok(["s0", "s1", "s2", "s3", "s4"])
    assert [[ch.id for ch in batch] for batch, _ in s.calls] == [["a0", "a1"], ["a2"], ["b0", "b1"]]


async def test_index_many_stops_at_the_first_err():
    error = EmbeddingError("down")

    class FailOnB(Embedder):
        async def embed_documents(self, texts):
            if any("b0" in t for t in texts):
                return Err(error)
            return await super().embed_documents(texts)

    c, s = Chunker(sizes={"a": 1, "b": 1, "c": 1}), Store()
    docs = [Document(id=i, content="") for i in "abc"]
    result = await Indexer(FailOnB(), s, c).index_many(docs)
    assert result.error is error and c.calls == ["a", "b"] and len(s.calls) == 1


async def test_operations_go_through_the_instance():
    calls = []

    class Traced(Indexer):
        async def index(self, document):
            calls.append(("index", document.id))
            return await super().index(document)

        async def index_chunks(self, chunks):
            calls.append(("index_chunks", len(chunks)))
            return await super().index_chunks(chunks)

        def _batched(self, items, size=None):
            calls.append(("_batched", size))
            return [items]  # one batch, whatever the size

    ix = Traced(Embedder(), Store(), Chunker(sizes={"a": 70}))
    result = await ix.index_many([Document(id="a", content="")])
    assert calls == [("index", "a"), ("index_chunks", 70), ("_batched", None)]
    assert len(result.value) == 70


@pytest.mark.parametrize(
    "count, size, expected",
    [(0, None, []), (5, None, [3, 2]), (5, 0, [3, 2]), (5, 2, [2, 2, 1]), (5, 5, [5]), (5, 9, [5]), (5, -1, []),
     (5, 10**30, [5])],
)
def test_batched(count, size, expected):
    items = list(range(count))
    batches = Indexer(Embedder(), Store(), batch_size=3)._batched(items, size)
    assert [len(b) for b in batches] == expected
    assert [x for b in batches for x in b] == (items if expected else [])


class WordEmbedder(BaseEmbedder):
    """A tiny deterministic embedder: letter counts of a few vowels."""

    async def embed_query(self, text):
        return Ok(self._vector(text))

    async def embed_documents(self, texts):
        return Ok([self._vector(t) for t in texts])

    @staticmethod
    def _vector(text):
        return [float(text.count(ch)) + 0.1 for ch in "aeiou"]


async def test_end_to_end_into_the_in_memory_store():
    store = InMemoryVectorStore()
    ix = Indexer(WordEmbedder(), store, TextChunker(chunk_size=8), batch_size=2)
    docs = [Document(id="d1", content="aaaa bbbb cccc dddd eeee"), Document(id="d2", content="oooo uuuu")]
    result = await ix.index_many(docs)
    assert type(result) is Ok and len(result.value) == 5  # 3 windows of d1, 2 of d2
    found = await store.asimilarity_search(WordEmbedder._vector("oooo"), top_k=1)
    assert [c.document_id for c in found.value] == ["d2"]

"""The abstract ports that adapters implement: model ports (LLM, embedder, reranker) and
retrieval/storage ports (retriever, vector store, chunker)."""
import asyncio
import importlib
import inspect
import typing

import pytest

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.document import Document
from quenlo.domain.entities.query import MetadataFilter
from quenlo.domain.interfaces.chunker import BaseChunker
from quenlo.domain.interfaces.embedder import BaseEmbedder
from quenlo.domain.interfaces.retriever import BaseRetriever
from quenlo.domain.interfaces.vector_store import VectorStoreAdapter
from quenlo.shared.errors import EmbeddingError
from quenlo.shared.result import Err, Ok

# module, class, documentation lines, operations as (name, signature text, docstring, is coroutine)
PORTS = [
    ("llm", "BaseLLMProvider",
     ["Contract for all LLM providers.",
      "SRP: generate text from a message list. Does NOT manage prompts or memory.", "Pattern: Strategy."],
     [("ainvoke", "(self, messages: 'list[dict[str, Any]]', **kwargs: 'Any') -> 'Result[str, GenerationError]'",
       "Generate a completion. Returns Ok(text) or Err(GenerationError).", True),
      ("astream", "(self, messages: 'list[dict[str, Any]]', **kwargs: 'Any') -> 'AsyncIterator[str]'",
       "Stream tokens. Yields str chunks until exhausted.", True)]),
    ("embedder", "BaseEmbedder",
     ["Contract for all embedding providers.", "SRP: converts text to dense vectors. Does NOT store or retrieve.",
      "Pattern: Strategy."],
     [("embed_query", "(self, text: 'str') -> 'Result[list[float], EmbeddingError]'",
       "Embed a single query string.", True),
      ("embed_documents", "(self, texts: 'list[str]') -> 'Result[list[list[float]], EmbeddingError]'",
       "Embed a batch of document strings.", True)]),
    ("reranker", "BaseReranker",
     ["Contract for reranking providers.",
      "SRP: score and re-order chunks by relevance to a query. Does NOT retrieve.", "Pattern: Strategy."],
     [("arerank", "(self, query: 'str', chunks: 'list[Chunk]', top_n: 'int', score_threshold: 'float' = 0.0)"
       " -> 'Result[list[Chunk], RerankError]'",
       "Return up to top_n chunks, filtered by score_threshold, best-first.", True)]),
    ("retriever", "BaseRetriever",
     ["Contract for retrievers.", "SRP: retrieve ranked chunks for a query. May embed internally.",
      "Pattern: Strategy."],
     [("aretrieve", "(self, query: 'str', top_k: 'int' = 20, metadata_filter: 'Optional[MetadataFilter]' = None)"
       " -> 'Result[list[Chunk], RetrievalError]'", "Return up to top_k chunks relevant to query.", True)]),
    ("vector_store", "VectorStoreAdapter",
     ["Contract for all vector stores.",
      "SRP: store and retrieve dense-vector-indexed chunks. Does NOT embed or rerank.", "Pattern: Adapter."],
     [("asimilarity_search",
       "(self, embedding: 'list[float]', top_k: 'int' = 20, metadata_filter: 'Optional[MetadataFilter]' = None)"
       " -> 'Result[list[Chunk], VectorStoreError]'", "Return up to top_k chunks closest to the query embedding.", True),
      ("aadd_chunks", "(self, chunks: 'list[Chunk]', embeddings: 'list[list[float]]')"
       " -> 'Result[list[str], VectorStoreError]'", "Upsert chunks with pre-computed embeddings. Returns stored IDs.",
       True),
      ("adelete", "(self, ids: 'list[str]') -> 'Result[None, VectorStoreError]'", "Remove chunks by ID.", True)]),
    ("chunker", "BaseChunker",
     ["Contract for text chunkers.", "SRP: split a Document into Chunks. Does NOT embed or store.",
      "Pattern: Strategy."],
     [("chunk", "(self, document: 'Document') -> 'Result[list[Chunk], ChunkingError]'",
       "Split document into chunks synchronously.", False)]),
]
IDS = [p[1] for p in PORTS]


def port_class(module, name):
    return getattr(importlib.import_module(f"quenlo.domain.interfaces.{module}"), name)


def implement(port, names, cls_name="Impl"):
    def make(op):
        async def coroutine(self, *args, **kwargs):
            return (op, args, kwargs)

        return coroutine

    return type(cls_name, (port,), {n: make(n) for n in names})


@pytest.mark.parametrize("module,name,doc,ops", PORTS, ids=IDS)
def test_port_is_an_abc_with_exactly_its_operations_abstract(module, name, doc, ops):
    import abc

    port = port_class(module, name)
    assert port.__bases__ == (abc.ABC,) and type(port) is abc.ABCMeta
    assert port.__module__ == f"quenlo.domain.interfaces.{module}"
    assert port.__abstractmethods__ == frozenset(op for op, *_ in ops)
    assert [k for k in vars(port) if not k.startswith("_")] == [op for op, *_ in ops]
    assert inspect.getdoc(port).splitlines() == doc


@pytest.mark.parametrize("module,name,doc,ops", PORTS, ids=IDS)
def test_instantiation_needs_every_operation_overridden(module, name, doc, ops):
    port = port_class(module, name)
    names = [op for op, *_ in ops]
    with pytest.raises(TypeError, match=rf"Can't instantiate abstract class {name}"):
        port()
    for missing in names:
        partial = implement(port, [n for n in names if n != missing], "Partial")
        with pytest.raises(TypeError, match=rf"abstract class Partial.*{missing}"):
            partial()
    whole = implement(port, names)()
    assert isinstance(whole, port)


@pytest.mark.parametrize("module,name,doc,ops", PORTS, ids=IDS)
def test_operation_signatures_and_documentation(module, name, doc, ops):
    port = port_class(module, name)
    for op, text, op_doc, is_coroutine in ops:
        fn = getattr(port, op)
        assert str(inspect.signature(fn)) == text
        assert fn.__doc__ == op_doc
        assert fn.__qualname__ == f"{name}.{op}"
        assert asyncio.iscoroutinefunction(fn) is is_coroutine
        hints = typing.get_type_hints(fn)  # the names the texts use are imported by the module
        assert "return" in hints


@pytest.mark.parametrize("module,name,doc,ops", PORTS, ids=IDS)
async def test_port_bodies_ignore_arguments_and_give_none(module, name, doc, ops):
    port = port_class(module, name)
    impl = implement(port, [op for op, *_ in ops])()
    for op, _, _, is_coroutine in ops:
        params = list(inspect.signature(getattr(port, op)).parameters.values())[1:]
        args = [object() for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
        result = getattr(port, op)(impl, *args)
        if is_coroutine:
            assert inspect.isawaitable(result)
            assert await result is None
        else:
            assert result is None


async def test_port_astream_gives_an_awaitable_not_an_iterator():
    from quenlo.domain.interfaces.llm import BaseLLMProvider

    result = BaseLLMProvider.astream(None, [{"role": "user", "content": "hi"}], temperature=0.1)
    assert not hasattr(result, "__aiter__")
    with pytest.raises(TypeError):
        async for _ in result:
            pass
    assert await result is None


async def test_llm_operations_accept_any_further_keywords():
    from quenlo.domain.interfaces.llm import BaseLLMProvider

    class Echo(BaseLLMProvider):
        async def ainvoke(self, messages, **kwargs):
            base = await super().ainvoke(messages, **kwargs)
            return Ok((messages[-1]["content"], kwargs, base))

        async def astream(self, messages, **kwargs):
            for word in messages[-1]["content"].split():
                yield word

    llm = Echo()
    messages = [{"role": "user", "content": "hello there"}]
    assert (await llm.ainvoke(messages, temperature=0.2, max_tokens=5)).value == (
        "hello there", {"temperature": 0.2, "max_tokens": 5}, None)
    assert [piece async for piece in llm.astream(messages)] == ["hello", "there"]
    assert await BaseLLMProvider.ainvoke(llm, messages=messages, model="x", stream=True) is None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'messages'"):
        BaseLLMProvider.ainvoke(llm)


@pytest.mark.parametrize(
    "module,name,op,args,kwargs,bound",
    [
        ("reranker", "BaseReranker", "arerank", ["q", ["c"], 3], {},
         {"query": "q", "chunks": ["c"], "top_n": 3, "score_threshold": 0.0}),
        ("reranker", "BaseReranker", "arerank", ["q", ["c"], 3, 0.5], {},
         {"query": "q", "chunks": ["c"], "top_n": 3, "score_threshold": 0.5}),
        ("retriever", "BaseRetriever", "aretrieve", ["q"], {},
         {"query": "q", "top_k": 20, "metadata_filter": None}),
        ("retriever", "BaseRetriever", "aretrieve", ["q", 4], {},
         {"query": "q", "top_k": 4, "metadata_filter": None}),
        ("retriever", "BaseRetriever", "aretrieve", ["q"], {"metadata_filter": "f"},
         {"query": "q", "top_k": 20, "metadata_filter": "f"}),
        ("vector_store", "VectorStoreAdapter", "asimilarity_search", [[0.1]], {},
         {"embedding": [0.1], "top_k": 20, "metadata_filter": None}),
    ],
)
async def test_defaults_and_positional_binding(module, name, op, args, kwargs, bound):
    fn = getattr(port_class(module, name), op)
    binding = inspect.signature(fn).bind(None, *args, **kwargs)
    binding.apply_defaults()
    assert dict(list(binding.arguments.items())[1:]) == bound
    assert await fn(None, *args, **kwargs) is None  # the call itself binds the same way
    assert await fn(None, **bound) is None  # callers pass the names by keyword


@pytest.mark.parametrize(
    "module,name,op,args",
    [
        ("reranker", "BaseReranker", "arerank", ["q", []]),
        ("retriever", "BaseRetriever", "aretrieve", []),
        ("vector_store", "VectorStoreAdapter", "asimilarity_search", []),
        ("vector_store", "VectorStoreAdapter", "aadd_chunks", [[]]),
        ("vector_store", "VectorStoreAdapter", "adelete", []),
        ("chunker", "BaseChunker", "chunk", []),
        ("embedder", "BaseEmbedder", "embed_documents", []),
    ],
)
def test_missing_required_argument_is_the_hosts_type_error(module, name, op, args):
    fn = getattr(port_class(module, name), op)
    missing = [p for p in list(inspect.signature(fn).parameters)[1 + len(args):]
               if inspect.signature(fn).parameters[p].default is inspect.Parameter.empty]
    with pytest.raises(TypeError, match=rf"{name}\.{op}\(\) missing 1 required positional argument: '{missing[0]}'"):
        fn(None, *args)
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        fn(None, *args, extra=1)


@pytest.mark.parametrize(
    "module,names",
    [
        ("llm", {"ABC": "abc", "abstractmethod": "abc", "Any": "typing", "AsyncIterator": "typing",
                 "Result": "quenlo.shared.result", "GenerationError": "quenlo.shared.errors"}),
        ("embedder", {"ABC": "abc", "abstractmethod": "abc", "Result": "quenlo.shared.result",
                      "EmbeddingError": "quenlo.shared.errors"}),
        ("reranker", {"Chunk": "quenlo.domain.entities.chunk", "RerankError": "quenlo.shared.errors"}),
        ("retriever", {"Optional": "typing", "Chunk": "quenlo.domain.entities.chunk",
                       "MetadataFilter": "quenlo.domain.entities.query", "RetrievalError": "quenlo.shared.errors"}),
        ("vector_store", {"Optional": "typing", "MetadataFilter": "quenlo.domain.entities.query",
                          "VectorStoreError": "quenlo.shared.errors"}),
        ("chunker", {"Document": "quenlo.domain.entities.document", "ChunkingError": "quenlo.shared.errors"}),
    ],
)
def test_modules_import_the_names_their_annotations_use(module, names):
    mod = importlib.import_module(f"quenlo.domain.interfaces.{module}")
    assert mod.__doc__ is None
    for name, source in names.items():
        assert getattr(mod, name) is getattr(importlib.import_module(source), name), name


# -- user classes stand in for the ports, as the application layer uses them ----------------

class HashEmbedder(BaseEmbedder):
    async def embed_query(self, text):
        if not text:
            return Err(EmbeddingError("empty text"))
        return Ok([float(len(text)), float(text.count("a"))])

    async def embed_documents(self, texts):
        return Ok([(await self.embed_query(t)).value for t in texts])


class ListStore(VectorStoreAdapter):
    def __init__(self):
        self.rows = {}

    async def asimilarity_search(self, embedding, top_k=20, metadata_filter=None):
        def passes(chunk):
            f = metadata_filter or MetadataFilter()
            return all(chunk.metadata.get(k) == v for k, v in f.must.items())

        scored = [c.with_score(-abs(v[0] - embedding[0])) for c, v in self.rows.values() if passes(c)]
        return Ok(sorted(scored, key=lambda c: c.score, reverse=True)[:top_k])

    async def aadd_chunks(self, chunks, embeddings):
        for chunk, vector in zip(chunks, embeddings):
            self.rows[chunk.id] = (chunk, vector)
        return Ok([c.id for c in chunks])

    async def adelete(self, ids):
        for i in ids:
            self.rows.pop(i, None)
        return Ok(None)


class WordChunker(BaseChunker):
    def chunk(self, document):
        words = document.content.split()
        return Ok([Chunk(f"{document.id}-{i}", w, document.id, metadata=dict(document.metadata))
                   for i, w in enumerate(words)])


class VectorRetriever(BaseRetriever):
    def __init__(self, embedder, store):
        self.embedder, self.store = embedder, store

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        vector = await self.embedder.embed_query(query)
        return await self.store.asimilarity_search(embedding=vector.value, top_k=top_k,
                                                   metadata_filter=metadata_filter)


async def test_user_written_adapters_work_together_through_the_ports():
    embedder, store, chunker = HashEmbedder(), ListStore(), WordChunker()
    assert isinstance(embedder, BaseEmbedder) and isinstance(store, VectorStoreAdapter)
    assert isinstance(chunker, BaseChunker)
    chunks = chunker.chunk(Document("d", "a bb cccc", {"lang": "en"})).value
    vectors = (await embedder.embed_documents([c.content for c in chunks])).value
    assert (await store.aadd_chunks(chunks, vectors)).value == ["d-0", "d-1", "d-2"]
    retriever = VectorRetriever(embedder, store)
    assert isinstance(retriever, BaseRetriever)
    found = await retriever.aretrieve("xxxx", top_k=2, metadata_filter=MetadataFilter(must={"lang": "en"}))
    assert [c.content for c in found.value] == ["cccc", "bb"]
    assert found.value[0].metadata is chunks[2].metadata
    assert (await retriever.aretrieve("xxx", metadata_filter=MetadataFilter(must={"lang": "fr"}))).value == []
    assert isinstance((await embedder.embed_query("")).error, EmbeddingError)
    assert (await store.adelete(["d-0"])).value is None and list(store.rows) == ["d-1", "d-2"]

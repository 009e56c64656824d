"""Small implementations of the ports for the stage, pipeline and routing tests: a scripted LLM,
a fixed retriever, a scripted reranker, a dictionary prompt registry and stub sub-agents, each
recording how it was called."""
import asyncio

from quenlo.application.graph.state import RAGState
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig, OutputConfig, RetrievalConfig
from quenlo.domain.entities.prompt import PromptTemplate
from quenlo.domain.entities.query import Query, QueryContext
from quenlo.domain.entities.response import AgentResponse
from quenlo.domain.interfaces.llm import BaseLLMProvider
from quenlo.domain.interfaces.reranker import BaseReranker
from quenlo.domain.interfaces.retriever import BaseRetriever
from quenlo.shared.errors import PromptError
from quenlo.shared.result import Err, Ok


def chunk(cid, content=None, score=0.0):
    return Chunk(id=cid, content=cid if content is None else content, document_id="doc", score=score)


def make_state(text="What is Q?", *, history=None, stream=False, output=None, retrieval=None, prompt_name="rag",
               metadata_filter=None, chunks=None):
    config = AgentConfig(name="agent", prompt_name=prompt_name, stream=stream,
                         output=output or OutputConfig(), retrieval=retrieval or RetrievalConfig())
    state = RAGState(query_context=QueryContext(query=Query(text=text), history=list(history or [])),
                     agent_config=config, metadata_filter=metadata_filter)
    if chunks is not None:
        state.chunks = chunks
    return state


def outcome(item):
    """What a port hands back: an exception is raised, anything else returned as it is."""
    if isinstance(item, BaseException):
        raise item
    return item


class ScriptedLLM(BaseLLMProvider):
    """Answers each ainvoke with the next scripted reply (the last one repeats): text as Ok(text),
    an exception raised, anything else returned as it is. astream yields `pieces` and records
    whether anyone started it."""

    def __init__(self, *replies, pieces=("a", "b")):
        self.replies = list(replies) or ["answer"]
        self.pieces = pieces
        self.calls = []
        self.stream_calls = []
        self.stream_started = False

    async def ainvoke(self, messages, /, **kwargs):  # messages by keyword would land in kwargs
        self.calls.append((messages, kwargs))
        reply = self.replies[min(len(self.calls), len(self.replies)) - 1]
        return Ok(reply) if isinstance(reply, str) else outcome(reply)

    def astream(self, messages, /, **kwargs):
        self.stream_calls.append((messages, kwargs))
        return self._stream()

    async def _stream(self):
        self.stream_started = True
        for p in self.pieces:
            yield p


class FixedRetriever(BaseRetriever):
    def __init__(self, result):
        self.result = result
        self.calls = []

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        self.calls.append({"query": query, "top_k": top_k, "metadata_filter": metadata_filter})
        return outcome(self.result)


class ScriptedReranker(BaseReranker):
    """Returns `result`, or without one Ok of the chunks it was given, best score first."""

    def __init__(self, result=...):
        self.result = result
        self.calls = []

    async def arerank(self, query, chunks, top_n, score_threshold=0.0):
        self.calls.append({"query": query, "chunks": chunks, "top_n": top_n, "score_threshold": score_threshold})
        if self.result is ...:
            return Ok(sorted(chunks, key=lambda c: c.score, reverse=True)[:top_n])
        return outcome(self.result)


class DictRegistry:
    """A prompt registry over a dict of name -> template text; unknown names give Err."""

    def __init__(self, **templates):
        self.templates = templates
        self.calls = []

    def get(self, name):
        self.calls.append(name)
        if name not in self.templates:
            return Err(PromptError(f"Prompt '{name}' not found"))
        return Ok(PromptTemplate(name=name, template=self.templates[name]))

    def register(self, template):
        self.templates[template.name] = template.template


class StubAgent:
    """A sub-agent: answers `output` after `delay` seconds (or raises it when it is an exception),
    noting the order in which sub-agents finish."""

    def __init__(self, output, delay=0.0, finished=None):
        self.output = output
        self.delay = delay
        self.finished = finished if finished is not None else []
        self.calls = []

    async def ainvoke(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        await asyncio.sleep(self.delay)
        self.finished.append(self)
        if isinstance(self.output, BaseException):
            raise self.output
        return AgentResponse(output=self.output)

"""Building blocks for the agent tests: small nodes that answer from the state, a scripted LLM with
a real async-generator stream, a stand-in graph that records how it was called, and checkpointers
that keep the state object itself or a pickled copy of it."""
import asyncio
import pickle

from quenlo.application.agents import RAGAgent
from quenlo.application.graph import END, START, GraphBuilder
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig
from quenlo.domain.interfaces.graph import BaseNode
from quenlo.domain.interfaces.llm import BaseLLMProvider
from quenlo.shared.errors import GenerationError
from quenlo.shared.events import PipelineWarning
from quenlo.shared.result import Ok


def config(**kw):
    return AgentConfig(name="agent", prompt_name="prompt", **kw)


class Retrieve(BaseNode):
    """One chunk per run, named after the question; yields to the loop first so runs interleave."""

    async def run(self, state):
        await asyncio.sleep(0)
        text = state.query_context.query.text
        state.chunks = [Chunk(id=f"c-{text}", content=f"about {text}", document_id="d")]
        return state


class Answer(BaseNode):
    """Answers the question it finds in the state, with the history's length and the filter it saw."""

    async def run(self, state):
        await asyncio.sleep(0)
        ctx = state.query_context
        state.answer = f"A({ctx.query.text}|{len(ctx.history)}|{state.metadata_filter})"
        state.warnings.append(PipelineWarning(message=f"w-{ctx.query.text}", stage="Answer"))
        return state


class Stream(BaseNode):
    """Generates as the generator stage does: the provider's un-started stream in stream mode."""

    def __init__(self, llm):
        self.llm = llm

    async def run(self, state):
        messages = [{"role": "user", "content": state.query_context.query.text}]
        if state.agent_config.stream:
            state.stream_gen = self.llm.astream(messages)
        else:
            state.answer = (await self.llm.ainvoke(messages)).value
        return state


class Raise(BaseNode):
    def __init__(self, exc):
        self.exc = exc

    async def run(self, state):
        raise self.exc


class ScriptedLLM(BaseLLMProvider):
    """Answers with the question's words; its stream yields them one by one and can fail after
    `fail_after` pieces."""

    def __init__(self, fail_after=None):
        self.fail_after = fail_after
        self.streams = 0

    async def ainvoke(self, messages, **kwargs):
        return Ok("".join(self._pieces(messages)))

    async def astream(self, messages, **kwargs):
        self.streams += 1
        for i, piece in enumerate(self._pieces(messages)):
            if self.fail_after is not None and i == self.fail_after:
                raise GenerationError("connection dropped")
            await asyncio.sleep(0)
            yield piece

    @staticmethod
    def _pieces(messages):
        return [w + " " for w in messages[-1]["content"].split()]


def graph(*nodes, **compile_kw):
    """START -> n0 -> n1 ... -> END over (name, node) pairs, compiled."""
    b = GraphBuilder()
    previous = START
    for name, node in nodes:
        b.add_node(name, node)
        b.add_edge(previous, name)
        previous = name
    b.add_edge(previous, END)
    return b.compile(**compile_kw)


def agent(*nodes, cfg=None, **compile_kw):
    return RAGAgent(graph=graph(*nodes, **compile_kw), config=cfg or config())


class MemoryCheckpointer:
    """Keeps the state object itself per thread."""

    def __init__(self):
        self.stored = {}
        self.gets = []
        self.puts = []

    async def aget(self, thread_id):
        self.gets.append(thread_id)
        return self.stored.get(thread_id)

    async def aput(self, thread_id, state):
        self.puts.append(thread_id)
        self.stored[thread_id] = state

    async def adelete(self, thread_id):
        self.stored.pop(thread_id, None)


class PickleCheckpointer(MemoryCheckpointer):
    """Keeps a pickled copy per thread, as storage-backed checkpointers do."""

    async def aget(self, thread_id):
        self.gets.append(thread_id)
        blob = self.stored.get(thread_id)
        return None if blob is None else pickle.loads(blob)

    async def aput(self, thread_id, state):
        self.puts.append(thread_id)
        self.stored[thread_id] = pickle.dumps(state)


class FakeGraph:
    """Anything with ainvoke/astream serves as the agent's graph: records each call and answers with
    what it was told to."""

    def __init__(self, result=None, items=()):
        self.result = result
        self.items = list(items)
        self.calls = []

    async def ainvoke(self, state, *, thread_id=None):
        self.calls.append(("ainvoke", state, thread_id))
        return Ok(state) if self.result is None else self.result

    def astream(self, state, *, thread_id=None):
        self.calls.append(("astream", state, thread_id))
        return self._stream()

    async def _stream(self):
        for item in self.items:
            if isinstance(item, BaseException):
                raise item
            yield item

"""Questions end to end through the real stages: RetrieverStage over VectorRetriever over the
in-memory store, GeneratorStage with a scripted LLM, assembled by PipelineBuilder and
RAGAgentBuilder."""
import asyncio

import pytest

from agent_helpers import MemoryCheckpointer, PickleCheckpointer
from quenlo.application import PipelineBuilder, RAGAgentBuilder
from quenlo.application.stages import GeneratorStage, RetrieverStage
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import RetrievalConfig
from quenlo.domain.entities.query import MetadataFilter, Query
from quenlo.domain.interfaces.embedder import BaseEmbedder
from quenlo.domain.interfaces.llm import BaseLLMProvider
from quenlo.infrastructure.retrievers.vector_retriever import VectorRetriever
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore
from quenlo.shared.errors import EmbeddingError
from quenlo.shared.events import CheckpointSaveFailedWarning, PipelineEventBus
from quenlo.shared.result import Err, Ok

TOPICS = ["apple", "banana", "cherry", "grape", "lemon", "mango", "peach", "plum"]


class TopicEmbedder(BaseEmbedder):
    """A tiny deterministic embedder: one axis per known topic word."""

    def __init__(self, fail=False):
        self.fail = fail

    async def embed_query(self, text):
        if self.fail:
            return Err(EmbeddingError("embedder offline"))
        return Ok(self.vector(text))

    async def embed_documents(self, texts):
        return Ok([self.vector(t) for t in texts])

    @staticmethod
    def vector(text):
        return [1.0 if topic in text else 0.01 for topic in TOPICS]


class EchoLLM(BaseLLMProvider):
    """Answers with the question and the first line of context it was given; streams the answer
    in words. Yields to the loop on every call, so concurrent runs interleave."""

    def __init__(self):
        self.calls = []

    def answer(self, messages):
        user = messages[-1]["content"]
        context, question = user[len("Context:\n"):].split("\n\nQuestion: ")
        return f"{question} <- {context.split(chr(10))[0]} ({len(messages) - 2} turns)"

    async def ainvoke(self, messages, **kwargs):
        self.calls.append(messages)
        await asyncio.sleep(0)
        return Ok(self.answer(messages))

    async def astream(self, messages, **kwargs):
        self.calls.append(messages)
        for word in self.answer(messages).split(" "):
            await asyncio.sleep(0)
            yield word + " "


async def make_agent(stream=False, checkpointer=None, event_bus=None, embedder=None):
    store = InMemoryVectorStore()
    chunks = [Chunk(id=f"c-{t}", content=f"{t} facts", document_id=f"d-{t}", metadata={"topic": t})
              for t in TOPICS]
    await store.aadd_chunks(chunks, [TopicEmbedder.vector(c.content) for c in chunks])
    llm = EchoLLM()
    graph = (PipelineBuilder()
             .add_stage(RetrieverStage(VectorRetriever(embedder or TopicEmbedder(), store)), "retrieve")
             .add_stage(GeneratorStage(llm), "generate")
             .build(checkpointer=checkpointer, event_bus=event_bus))
    agent = (RAGAgentBuilder().name("fruit").prompt("fruit-prompt").pipeline(graph)
             .retrieval(RetrievalConfig(top_k=2)).stream(stream).build())
    return agent, llm


async def test_question_is_answered_from_the_store():
    agent, llm = await make_agent()
    response = await agent.ainvoke(Query(text="tell me about mango"))
    assert response.output == "tell me about mango <- mango facts (0 turns)"
    assert [c.id for c in response.chunks][0] == "c-mango" and len(response.chunks) == 2
    assert response.warnings == [] and response.metadata == {}
    assert llm.calls[0][0]["role"] == "system"


async def test_filter_and_history_reach_the_stages():
    agent, llm = await make_agent()
    history = [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}]
    response = await agent.ainvoke(Query(text="which fruit is yellow, lemon?",
                                         metadata_filter=MetadataFilter(must={"topic": "banana"})),
                                   history=history)
    assert [c.id for c in response.chunks] == ["c-banana"]
    assert response.output.endswith("<- banana facts (2 turns)")
    assert llm.calls[0][1] is history[0] and llm.calls[0][2] is history[1]


async def test_port_failure_is_a_warning_not_an_error_response():
    agent, _ = await make_agent(embedder=TopicEmbedder(fail=True))
    response = await agent.ainvoke(Query(text="plum"))
    assert response.chunks == [] and response.metadata == {}
    assert [(w.stage, w.message) for w in response.warnings] == [
        ("RetrieverStage", "Retrieval failed: Embedding failed: embedder offline")]
    assert response.output == "plum <-  (0 turns)"


@pytest.mark.parametrize("checkpointer_class", [MemoryCheckpointer, PickleCheckpointer])
async def test_conversation_on_a_thread(checkpointer_class):
    cp = checkpointer_class()
    agent, _ = await make_agent(checkpointer=cp)
    first = await agent.ainvoke(Query(text="apple?"), thread_id="chat")
    history = [{"role": "user", "content": "apple?"}, {"role": "assistant", "content": first.output}]
    second = await agent.ainvoke(Query(text="and cherry?"), thread_id="chat", history=history)
    assert first.output == "apple? <- apple facts (0 turns)"
    assert second.output == "and cherry? <- cherry facts (2 turns)"
    assert second.chunks[0].id == "c-cherry"
    assert (await cp.aget("chat")).answer == second.output


@pytest.mark.parametrize("checkpointer_class", [None, PickleCheckpointer])
async def test_stream_mode_ainvoke_returns_the_whole_answer(checkpointer_class):
    bus, failed = PipelineEventBus(), []
    bus.subscribe(CheckpointSaveFailedWarning, failed.append)
    cp = checkpointer_class() if checkpointer_class else None
    agent, _ = await make_agent(stream=True, checkpointer=cp, event_bus=bus)
    response = await agent.ainvoke(Query(text="peach please"), thread_id="t")
    assert response.output == "peach please <- peach facts (0 turns) "
    assert failed == []


async def test_stream_mode_astream_hands_over_the_live_stream():
    bus, failed = PipelineEventBus(), []
    bus.subscribe(CheckpointSaveFailedWarning, failed.append)
    cp = PickleCheckpointer()
    agent, _ = await make_agent(stream=True, checkpointer=cp, event_bus=bus)
    pieces, answers = [], []
    async for state in agent.astream(Query(text="grape"), thread_id="t"):
        answers.append(state.answer)
        if state.stream_gen is not None:
            pieces += [p async for p in state.stream_gen]
    assert "".join(pieces) == "grape <- grape facts (0 turns) "
    assert answers == [None, None] and failed == []
    assert (await cp.aget("t")).stream_gen is None


@pytest.mark.parametrize("stream", [False, True])
async def test_thousand_concurrent_questions(stream):
    agent, _ = await make_agent(stream=stream, checkpointer=MemoryCheckpointer())
    for t in range(10):
        await agent.ainvoke(Query(text="earlier apple"), thread_id=f"t{t}")

    async def ask(i):
        topic = TOPICS[i % len(TOPICS)]
        thread = None if i % 2 else f"t{i % 10}"
        return i, topic, await agent.ainvoke(Query(text=f"q{i} {topic}"), thread_id=thread)

    results = await asyncio.wait_for(asyncio.gather(*(ask(i) for i in range(1000))), 60)
    for i, topic, response in results:
        expected = f"q{i} {topic} <- {topic} facts (0 turns)"
        assert response.output == (expected + " " if stream else expected)
        assert response.chunks[0].id == f"c-{topic}" and response.warnings == []

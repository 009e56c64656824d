"""The retrieve, rerank, generate road over the real vector retriever and in-memory store, with a
tiny deterministic embedder; fan-out and merge over sub-agents that run pipelines of their own."""
import asyncio

import pydantic
import pytest
from stage_ports import DictRegistry, ScriptedLLM, make_state

from quenlo.application.graph.state import RAGState
from quenlo.application.pipeline import PipelineBuilder
from quenlo.application.stages import (AggregatorStage, GeneratorStage, ParallelStage, PromptLoaderStage,
                                       RerankerStage, RetrieverStage)
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig, OutputConfig, OutputMode, RetrievalConfig
from quenlo.domain.entities.query import MetadataFilter, QueryContext
from quenlo.domain.entities.response import AgentResponse
from quenlo.domain.interfaces.embedder import BaseEmbedder
from quenlo.infrastructure.rerankers.noop_reranker import NoOpReranker
from quenlo.infrastructure.retrievers.vector_retriever import VectorRetriever
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore
from quenlo.shared.errors import EmbeddingError
from quenlo.shared.result import Err, Ok

WORDS = ("refund", "shipping", "password", "invoice")


class WordEmbedder(BaseEmbedder):
    """One dimension per known word: how often it occurs in the text."""

    def __init__(self, fail=None):
        self.fail = fail

    async def embed_query(self, text):
        return self.fail or Ok(self.vector(text))

    async def embed_documents(self, texts):
        return Ok([self.vector(t) for t in texts])

    @staticmethod
    def vector(text):
        lowered = text.lower()
        return [float(lowered.count(w)) + 0.01 for w in WORDS]


DOCS = {
    "r1": ("Refund requests: a refund is paid within 14 days. Refund to the original card.", "billing"),
    "r2": ("Invoice copies and refund status are in the billing portal.", "billing"),
    "s1": ("Shipping takes 3 days; shipping is free above 50 euros.", "logistics"),
    "p1": ("Reset your password from the login page.", "account"),
}


async def store_with_docs(embedder):
    store = InMemoryVectorStore()
    chunks = [Chunk(id=cid, content=text, document_id="faq", metadata={"topic": topic})
              for cid, (text, topic) in DOCS.items()]
    vectors = (await embedder.embed_documents([c.content for c in chunks])).value
    assert isinstance(await store.aadd_chunks(chunks, vectors), Ok)
    return store


def pipeline(retriever, llm, registry, reranker=True):
    builder = PipelineBuilder().add_stage(PromptLoaderStage(registry), "check-prompt")
    builder.retrieval_preset(RetrieverStage(retriever), RerankerStage(NoOpReranker()) if reranker else None)
    return builder.add_stage(GeneratorStage(llm, registry), "generate").build()


async def test_a_question_is_answered_from_the_best_chunks():
    embedder = WordEmbedder()
    retriever = VectorRetriever(embedder, await store_with_docs(embedder))
    llm = ScriptedLLM("Refunds are paid within 14 days.")
    registry = DictRegistry(rag="Answer from the context only.")
    state = make_state("How long does a refund take?", retrieval=RetrievalConfig(top_k=3, top_n=2, score_threshold=0.5))
    result = await pipeline(retriever, llm, registry).ainvoke(state)
    final = result.value
    assert final is state and final.answer == "Refunds are paid within 14 days." and final.warnings == []
    assert [c.id for c in final.chunks] == ["r1", "r2"]
    assert list(final.reranker_scores) == ["r1", "r2"] and final.reranker_scores["r1"] > final.reranker_scores["r2"]
    (messages, _), = llm.calls
    assert messages[0] == {"role": "system", "content": "Answer from the context only."}
    assert messages[1]["content"] == (f"Context:\n{DOCS['r1'][0]}\n\n{DOCS['r2'][0]}\n\n"
                                      "Question: How long does a refund take?")


async def test_the_metadata_filter_reaches_the_store():
    embedder = WordEmbedder()
    retriever = VectorRetriever(embedder, await store_with_docs(embedder))
    state = make_state("refund or shipping?", metadata_filter=MetadataFilter(must={"topic": "logistics"}))
    result = await pipeline(retriever, ScriptedLLM(), DictRegistry(rag="x"), reranker=False).ainvoke(state)
    assert [c.id for c in result.value.chunks] == ["s1"]


async def test_failures_along_the_road_become_warnings_and_the_run_goes_on():
    embedder = WordEmbedder(fail=Err(EmbeddingError("embedding quota exhausted")))
    retriever = VectorRetriever(embedder, await store_with_docs(WordEmbedder()))
    llm = ScriptedLLM("I could not find that.")
    registry = DictRegistry()  # the agent's prompt is missing
    result = await pipeline(retriever, llm, registry).ainvoke(make_state(prompt_name="rag"))
    final = result.value
    assert [(w.stage, w.message) for w in final.warnings] == [
        ("PromptLoaderStage", "Prompt not found: Prompt 'rag' not found"),
        ("RetrieverStage", "Retrieval failed: Embedding failed: embedding quota exhausted"),
    ]
    assert final.chunks == [] and final.answer == "I could not find that."
    assert llm.calls[0][0][0]["content"].startswith("You are a helpful assistant.")


async def test_a_stored_prompt_with_a_placeholder_does_not_end_the_run():
    embedder = WordEmbedder()
    retriever = VectorRetriever(embedder, await store_with_docs(embedder))
    registry = DictRegistry(rag="Use this context: {context}")
    llm = ScriptedLLM("answered anyway")
    result = await pipeline(retriever, llm, registry).ainvoke(make_state("password?"))
    assert isinstance(result, Ok) and result.value.answer == "answered anyway"
    assert llm.calls[0][0][0]["content"] == "Use this context: {context}"
    assert [w.message.split(":")[0] for w in result.value.warnings] == ["Prompt formatting failed"]


class Ticket(pydantic.BaseModel):
    team: str
    urgent: bool


@pytest.mark.parametrize(
    "reply, structured, warnings",
    [
        ('{"team": "billing", "urgent": true}', Ticket(team="billing", urgent=True), []),
        ("billing, urgent", None, ["Structured parsing failed"]),
    ],
)
async def test_structured_answers_through_the_pipeline(reply, structured, warnings):
    embedder = WordEmbedder()
    retriever = VectorRetriever(embedder, await store_with_docs(embedder))
    state = make_state("refund!", output=OutputConfig(schema=Ticket, mode=OutputMode.ENFORCE))
    result = await pipeline(retriever, ScriptedLLM(reply), DictRegistry(rag="json")).ainvoke(state)
    assert result.value.structured_answer == structured and result.value.answer == reply
    assert [w.message.split(":")[0] for w in result.value.warnings] == warnings


class PipelineAgent:
    """A sub-agent in the shape the parallel stage needs: ainvoke(query) -> AgentResponse."""

    def __init__(self, graph, fail=None):
        self.graph = graph
        self.fail = fail

    async def ainvoke(self, query):
        if self.fail:
            raise self.fail
        state = RAGState(query_context=QueryContext(query=query), agent_config=AgentConfig(name="sub", prompt_name="p"))
        result = await self.graph.ainvoke(state)
        return AgentResponse(output=result.value.answer, warnings=result.value.warnings)


async def test_fan_out_and_merge_over_sub_agents_running_their_own_pipelines():
    embedder = WordEmbedder()
    store = await store_with_docs(embedder)

    def agent(reply, fail=None):
        graph = pipeline(VectorRetriever(embedder, store), ScriptedLLM(reply), DictRegistry(p="x"), reranker=False)
        return PipelineAgent(graph, fail)

    graph = (PipelineBuilder().add_stage(ParallelStage([agent("From billing."), agent("x", RuntimeError("offline")),
                                                        agent("From logistics.")]), "fan-out")
             .add_stage(AggregatorStage(), "merge").build())
    result = await graph.ainvoke(make_state("refund and shipping?"))
    final = result.value
    assert final.answer == "From billing.\n\nFrom logistics."
    assert isinstance(final.parallel_results[1], RuntimeError)
    assert [(w.stage, w.message) for w in final.warnings] == [("ParallelStage", "Sub-agent failed: offline")]


async def test_cancelling_a_graph_run_inside_the_fan_out_leaves_no_task_behind():
    entered = asyncio.Event()

    class Hangs:
        async def ainvoke(self, query):
            entered.set()
            await asyncio.Event().wait()

    graph = PipelineBuilder().add_stage(ParallelStage([Hangs(), Hangs()])).add_stage(AggregatorStage()).build()
    run = asyncio.create_task(graph.ainvoke(make_state()))
    await asyncio.wait_for(entered.wait(), 5)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(run, 5)
    await asyncio.sleep(0)
    assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []

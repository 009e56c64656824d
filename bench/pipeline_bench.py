"""Per-run cost of the retrieve, rerank, generate stages, beside the same three stages written in
plain Python, both run by the same compiled graph over the same ports.

    python bench/pipeline_bench.py [RUNS]

The ports answer at once (a retriever returning 20 fixed chunks, a reranker keeping the first 5
with their scores, an LLM returning a fixed text), so the figures are the stages' own work:
reading the state, building the prompt and messages, branching on the results, writing the state.
Each figure is the wall time of one graph run, best of several repeats.
"""
import asyncio
import sys
import time

from quenlo.application.graph.state import RAGState
from quenlo.application.pipeline import PipelineBuilder
from quenlo.application.stages import GeneratorStage, RerankerStage, RetrieverStage
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig, OutputMode
from quenlo.domain.entities.query import Query, QueryContext
from quenlo.domain.interfaces.graph import BaseNode
from quenlo.domain.interfaces.llm import BaseLLMProvider
from quenlo.domain.interfaces.reranker import BaseReranker
from quenlo.domain.interfaces.retriever import BaseRetriever
from quenlo.shared.events import PipelineWarning
from quenlo.shared.result import Err, Ok

CHUNKS = [Chunk(id=f"c{i}", content=f"Passage number {i} about refunds and invoices.", document_id="d",
                score=1.0 - i / 100) for i in range(20)]


class Retriever(BaseRetriever):
    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        return Ok(CHUNKS[:top_k])


class Reranker(BaseReranker):
    async def arerank(self, query, chunks, top_n, score_threshold=0.0):
        return Ok(chunks[:top_n])


class LLM(BaseLLMProvider):
    async def ainvoke(self, messages, **kwargs):
        return Ok("Refunds take 14 days.")

    async def astream(self, messages, **kwargs):
        yield "x"


# ---- the same stages, written in Python -----------------------------------------------------------

DEFAULT_PROMPT = "You are a helpful assistant. Answer the question using the provided context."


class PyRetrieverStage(BaseNode):
    def __init__(self, retriever):
        self._retriever = retriever

    async def run(self, state):
        result = await self._retriever.aretrieve(query=state.query_context.query.text,
                                                 top_k=state.agent_config.retrieval.top_k,
                                                 metadata_filter=state.metadata_filter)
        match result:
            case Ok(chunks):
                state.chunks = chunks
            case Err(error):
                state.warnings.append(PipelineWarning(message=f"Retrieval failed: {error}", stage="RetrieverStage"))
                state.chunks = []
        return state


class PyRerankerStage(BaseNode):
    def __init__(self, reranker, config=None):
        self._reranker = reranker
        self._config = config

    async def run(self, state):
        if not state.chunks:
            return state
        retrieval = state.agent_config.retrieval
        source = self._config if self._config else retrieval
        result = await self._reranker.arerank(query=state.query_context.query.text, chunks=state.chunks,
                                              top_n=source.top_n, score_threshold=source.score_threshold)
        match result:
            case Ok(kept):
                state.chunks = kept
                state.reranker_scores = {c.id: c.score for c in kept}
            case Err(error):
                state.warnings.append(PipelineWarning(message=f"Reranking failed: {error}", stage="RerankerStage"))
        return state


class PyGeneratorStage(BaseNode):
    def __init__(self, llm, registry=None):
        self._llm = llm
        self._registry = registry

    async def run(self, state):
        system = DEFAULT_PROMPT
        context = "\n\n".join(c.content for c in state.chunks)
        user = f"Context:\n{context}\n\nQuestion: {state.query_context.query.text}"
        messages = [{"role": "system", "content": system}, *state.query_context.history,
                    {"role": "user", "content": user}]
        if state.agent_config.stream:
            state.stream_gen = self._llm.astream(messages)
            return state
        result = await self._llm.ainvoke(messages)
        match result:
            case Ok(text):
                state.answer = text
                output = state.agent_config.output
                if output.schema is not None and output.mode != OutputMode.OFF:
                    pass  # not configured in this benchmark
            case Err(error):
                state.warnings.append(PipelineWarning(message=f"Generation failed: {error}", stage="GeneratorStage"))
        return state


def graph(retriever_stage, reranker_stage, generator_stage):
    return (PipelineBuilder().retrieval_preset(retriever_stage(Retriever()), reranker_stage(Reranker()))
            .add_stage(generator_stage(LLM()), "generate").build())


def fresh_state():
    return RAGState(query_context=QueryContext(query=Query(text="How long do refunds take?")),
                    agent_config=AgentConfig(name="bench", prompt_name="rag"))


async def per_run(g, runs):
    best = float("inf")
    for _ in range(5):
        states = [fresh_state() for _ in range(runs)]
        t0 = time.perf_counter()
        for s in states:
            await g.ainvoke(s)
        best = min(best, (time.perf_counter() - t0) / runs)
    return best


async def main(runs):
    ours = graph(RetrieverStage, RerankerStage, GeneratorStage)
    python = graph(PyRetrieverStage, PyRerankerStage, PyGeneratorStage)
    assert (await ours.ainvoke(fresh_state())).value.answer == (await python.ainvoke(fresh_state())).value.answer
    q, p = await per_run(ours, runs), await per_run(python, runs)
    print(f"retrieve -> rerank -> generate, one run ({runs} runs, best of 5)")
    print(f"  quenlo stages         {q * 1e6:8.2f} us")
    print(f"  Python stages         {p * 1e6:8.2f} us   ({p / q:.2f}x)")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 20000))

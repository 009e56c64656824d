"""One whole question through RAGAgent.ainvoke, beside the same question through a LangChain LCEL
chain, in one run.

    python bench/agent_bench.py [QUESTIONS]

Both sides answer from the same 10,000 chunks of 384 dimensions (random vectors, fixed seed), with
a fixed fake query embedding and an instant fake LLM:
- quenlo: RetrieverStage over VectorRetriever over InMemoryVectorStore, then GeneratorStage,
  assembled by PipelineBuilder and run by RAGAgent.ainvoke (top_k 4).
- LangChain (when langchain-core is importable; it is never a dependency of quenlo or its tests,
  install it in a separate environment): langchain-core's InMemoryVectorStore as retriever (k 4),
  a chat prompt template, its fake chat model and a string output parser, as one LCEL chain.

Figures per question (best of several repeats, each the mean over QUESTIONS questions; the
measurements of one side are interleaved repeat by repeat, so a busy machine slows them alike):
- whole: one question end to end over the 10,000 chunks.
- search: the vector search alone over them (quenlo: InMemoryVectorStore.asimilarity_search;
  LangChain: the vector store's similarity_search_by_vector).
- framework: what the framework adds around the search, measured where the search costs next to
  nothing: the same agent over a store holding only TOP_K chunks, minus that store's search.
- chain, fixed docs (LangChain only): the same chain with a retriever that returns fixed
  documents, so its cost is the chain's own.
"""
import asyncio
import random
import statistics
import sys
import time

DIM = 384
CHUNKS = 10_000
TOP_K = 4
REPEATS = 5


def vectors(seed=7):
    rng = random.Random(seed)
    return [[rng.gauss(0.0, 1.0) for _ in range(DIM)] for _ in range(CHUNKS)]


def texts():
    return [f"Passage {i} about topic {i % 97}: quenlo answers questions from documents." for i in range(CHUNKS)]


QUERY_VECTOR = [((i * 37) % 101) / 101.0 - 0.5 for i in range(DIM)]
QUESTION = "What does quenlo do?"


async def per_call(fns, questions):
    """{name: (best, median) mean seconds per call} over REPEATS rounds; each round runs
    `questions` calls of every function in turn (after a warm-up)."""
    for fn in fns.values():
        for _ in range(min(questions, 50)):
            await fn()
    means = {name: [] for name in fns}
    for _ in range(REPEATS):
        for name, fn in fns.items():
            t0 = time.perf_counter()
            for _ in range(questions):
                await fn()
            means[name].append((time.perf_counter() - t0) / questions)
    return {name: (min(m), statistics.median(m)) for name, m in means.items()}


# ---- quenlo ---------------------------------------------------------------------------------------


async def quenlo_figures(vecs, docs, questions):
    from quenlo.application import PipelineBuilder, RAGAgent
    from quenlo.application.stages import GeneratorStage, RetrieverStage
    from quenlo.domain.entities.chunk import Chunk
    from quenlo.domain.entities.config import AgentConfig, RetrievalConfig
    from quenlo.domain.entities.query import Query
    from quenlo.domain.interfaces.embedder import BaseEmbedder
    from quenlo.domain.interfaces.llm import BaseLLMProvider
    from quenlo.infrastructure.retrievers.vector_retriever import VectorRetriever
    from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore
    from quenlo.shared.result import Ok

    class FixedEmbedder(BaseEmbedder):
        async def embed_query(self, text):
            return Ok(QUERY_VECTOR)

        async def embed_documents(self, texts):
            return Ok([QUERY_VECTOR for _ in texts])

    class InstantLLM(BaseLLMProvider):
        async def ainvoke(self, messages, **kwargs):
            return Ok("quenlo answers questions from your documents.")

        async def astream(self, messages, **kwargs):
            yield "quenlo answers questions from your documents."

    async def make_agent(count):
        store = InMemoryVectorStore()
        chunks = [Chunk(id=f"c{i}", content=docs[i], document_id=f"d{i // 10}") for i in range(count)]
        added = await store.aadd_chunks(chunks, vecs[:count])
        assert type(added) is Ok, added
        graph = (PipelineBuilder()
                 .add_stage(RetrieverStage(VectorRetriever(FixedEmbedder(), store)), "retrieve")
                 .add_stage(GeneratorStage(InstantLLM()), "generate")
                 .build())
        agent = RAGAgent(graph=graph, config=AgentConfig(name="bench", prompt_name="bench",
                                                        retrieval=RetrievalConfig(top_k=TOP_K)))
        return agent, store

    query = Query(text=QUESTION)
    agent, store = await make_agent(CHUNKS)
    small_agent, small_store = await make_agent(TOP_K)
    for a in (agent, small_agent):
        response = await a.ainvoke(query)
        assert response.output and len(response.chunks) == TOP_K and not response.warnings, response

    figures = await per_call({
        "whole": lambda: agent.ainvoke(query),
        "search": lambda: store.asimilarity_search(QUERY_VECTOR, top_k=TOP_K),
    }, questions)
    small = await per_call({
        "whole": lambda: small_agent.ainvoke(query),
        "search": lambda: small_store.asimilarity_search(QUERY_VECTOR, top_k=TOP_K),
    }, questions * 5)
    figures["framework"] = small["whole"][0] - small["search"][0]
    return figures


# ---- LangChain ------------------------------------------------------------------------------------


async def langchain_figures(vecs, docs, questions):
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.language_models.fake_chat_models import FakeListChatModel
    from langchain_core.output_parsers import StrOutputParser
    from langchain_core.prompts import ChatPromptTemplate
    from langchain_core.retrievers import BaseRetriever
    from langchain_core.runnables import RunnablePassthrough
    from langchain_core.vectorstores import InMemoryVectorStore

    class FixedEmbeddings(Embeddings):
        def embed_query(self, text):
            return QUERY_VECTOR

        def embed_documents(self, texts):
            return [QUERY_VECTOR for _ in texts]

    store = InMemoryVectorStore(FixedEmbeddings())
    # the precomputed vectors go straight into the store's table, as add_documents would put them
    for i in range(CHUNKS):
        store.store[f"c{i}"] = {"id": f"c{i}", "vector": vecs[i], "text": docs[i], "metadata": {}}

    prompt = ChatPromptTemplate.from_messages([
        ("system", "You are a helpful assistant. Answer the question using the provided context."),
        ("human", "Context:\n{context}\n\nQuestion: {question}"),
    ])
    llm = FakeListChatModel(responses=["quenlo answers questions from your documents."])

    def format_docs(found):
        return "\n\n".join(d.page_content for d in found)

    def chain_over(retriever):
        return ({"context": retriever | format_docs, "question": RunnablePassthrough()}
                | prompt | llm | StrOutputParser())

    chain = chain_over(store.as_retriever(search_kwargs={"k": TOP_K}))
    fixed = [Document(page_content=docs[i]) for i in range(TOP_K)]

    class FixedRetriever(BaseRetriever):
        def _get_relevant_documents(self, query, *, run_manager=None):
            return fixed

    fixed_chain = chain_over(FixedRetriever())
    assert await chain.ainvoke(QUESTION)

    async def search():
        store.similarity_search_by_vector(QUERY_VECTOR, k=TOP_K)

    figures = await per_call({"whole": lambda: chain.ainvoke(QUESTION), "search": search},
                             max(5, questions // 100))
    figures.update(await per_call({"chain, fixed docs": lambda: fixed_chain.ainvoke(QUESTION)}, questions // 4))
    figures["framework"] = figures["whole"][0] - figures["search"][0]
    return figures


def show(label, figures):
    whole, search = figures["whole"][0], figures["search"][0]
    print(f"{label}")
    print(f"  whole question        {whole * 1e6:12.1f} µs   (median of repeats {figures['whole'][1] * 1e6:.1f} µs)")
    print(f"  vector search alone   {search * 1e6:12.1f} µs")
    print(f"  framework             {figures['framework'] * 1e6:12.1f} µs")
    if "chain, fixed docs" in figures:
        print(f"  chain, fixed docs     {figures['chain, fixed docs'][0] * 1e6:12.1f} µs")


async def main():
    questions = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    print(f"{CHUNKS} chunks x {DIM} dimensions, top_k {TOP_K}, best of {REPEATS} x {questions} questions")
    vecs, docs = vectors(), texts()
    ours = await quenlo_figures(vecs, docs, questions)
    show("quenlo RAGAgent.ainvoke", ours)
    try:
        import langchain_core  # noqa: F401
    except ImportError:
        print("LangChain: langchain-core is not installed here; no comparison")
        return
    theirs = await langchain_figures(vecs, docs, questions)
    show(f"LangChain LCEL chain (langchain-core {langchain_core.__version__})", theirs)
    print(f"whole question: quenlo is {theirs['whole'][0] / ours['whole'][0]:.0f}x faster")


if __name__ == "__main__":
    asyncio.run(main())

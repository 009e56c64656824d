// quenlo: the top package and composition root. It runs first whenever any module of the package
// is imported: it loads the application layer and the adapter packages, whose modules register
// their adapters, so every registry key can be resolved once `import quenlo` has returned.
// Layers that have not landed yet (agents, pipeline, stages, factories, the facade class) join this
// body, in this order, as they do.
#include "runtime/runtime.hpp"

namespace quenlo {
namespace py = nanobind;

QUENLO_PACKAGE("quenlo", [](rt::Module& m) {
    m.set("__doc__", py::str(
        "quenlo: retrieval-augmented generation for asyncio, with a C++ core.\n"
        "\n"
        "    from quenlo import RAG\n"
        "    from quenlo.domain.entities.query import Query\n"
        "    agent = RAG.quickstart(store=\"in-memory\", llm=\"openai\", embedder=\"openai\")\n"
        "    print((await agent.ainvoke(Query(text=\"What is RAG?\"))).output)\n"));
    m.future_annotations();
    m.from("typing", {"Any", "Optional", "Union"});
    m.from("quenlo.application.graph.builder", {"GraphBuilder"});
    m.from("quenlo.application.graph.state", {"RAGState"});
    m.from("quenlo.domain.entities.config", {"AgentConfig", "OutputMode", "RetrievalConfig"});
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.domain.interfaces.reranker", {"BaseReranker"});
    m.from("quenlo.domain.interfaces.vector_store", {"VectorStoreAdapter"});
    m.from("quenlo.infrastructure.checkpointers.memory", {"InMemoryCheckpointer"});
    m.from("quenlo.infrastructure.prompts.in_memory_registry", {"InMemoryPromptRegistry"});
    m.from("quenlo.infrastructure.retrievers.vector_retriever", {"VectorRetriever"});
    // Imported for their registrations only.
    m.import_module("quenlo.infrastructure.llm_providers");
    m.import_module("quenlo.infrastructure.embedders");
    m.import_module("quenlo.infrastructure.vector_stores");
    m.import_module("quenlo.infrastructure.rerankers");
    m.import_module("quenlo.infrastructure.chunkers");
});

}  // namespace quenlo

// quenlo: the top package. It runs first whenever any module of the package is imported.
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
});

}  // namespace quenlo

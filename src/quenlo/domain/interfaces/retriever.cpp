// quenlo.domain.interfaces.retriever: the chunks relevant to a query.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.interfaces.retriever", [](rt::Module& m) {
    m.future_annotations();
    m.from("abc", {"ABC", "abstractmethod"});
    m.from("typing", {"Optional"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.query", {"MetadataFilter"});
    m.from("quenlo.shared.result", {"Result"});
    m.from("quenlo.shared.errors", {"RetrievalError"});
    // Callers pass query, top_k and metadata_filter by keyword, so implementations keep these names.
    m.klass("BaseRetriever")
        .base(m.get("ABC"))
        .doc("Contract for retrievers.\n"
             "SRP: retrieve ranked chunks for a query. May embed internally.\n"
             "Pattern: Strategy.")
        .abstract_async("aretrieve",
                        "(self, query: str, top_k: int = 20, metadata_filter: Optional[MetadataFilter] = None)"
                        " -> Result[list[Chunk], RetrievalError]",
                        "Return up to top_k chunks relevant to query.")
        .build();
});

}  // namespace quenlo::domain

// quenlo.domain.interfaces.chunker: a document cut into chunks, synchronously (the indexer calls
// it inside its own coroutine).
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.interfaces.chunker", [](rt::Module& m) {
    m.future_annotations();
    // abstractmethod marks chunk, so BaseChunker, and any subclass that leaves chunk undefined,
    // cannot be instantiated.
    m.from("abc", {"ABC", "abstractmethod"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.document", {"Document"});
    m.from("quenlo.shared.result", {"Result"});
    m.from("quenlo.shared.errors", {"ChunkingError"});
    // chunk is declared plain, not async: its Result comes back directly rather than through an
    // awaitable, holding a list of chunks on success or a ChunkingError.
    m.klass("BaseChunker")
        .base(m.get("ABC"))
        .doc("Contract for text chunkers.\n"
             "SRP: split a Document into Chunks. Does NOT embed or store.\n"
             "Pattern: Strategy.")
        .abstract("chunk", "(self, document: Document) -> Result[list[Chunk], ChunkingError]",
                  "Split document into chunks synchronously.")
        .build();
});

}  // namespace quenlo::domain

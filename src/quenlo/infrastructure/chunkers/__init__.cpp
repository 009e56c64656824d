// quenlo.infrastructure.chunkers: the chunker classes; importing the module registers "text".
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.chunkers", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.chunkers.text_chunker", {"TextChunker"}}});
});

}  // namespace quenlo::infrastructure

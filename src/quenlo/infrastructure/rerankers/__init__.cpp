// quenlo.infrastructure.rerankers: the model-backed rerankers reached by package; importing it
// registers "cohere" and "cross-encoder". Neither module imports its client library when it is
// imported, so neither library is needed here. The pass-through reranker is left out on purpose:
// "noop" exists only once a caller imports quenlo.infrastructure.rerankers.noop_reranker.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.rerankers", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.rerankers.cohere_reranker", {"CohereReranker"}},
                {"quenlo.infrastructure.rerankers.cross_encoder", {"CrossEncoderReranker"}}});
});

}  // namespace quenlo::infrastructure

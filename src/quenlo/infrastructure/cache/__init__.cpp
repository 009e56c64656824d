// quenlo.infrastructure.cache: the two caching decorators. Neither has a registry key: a caller
// wraps an embedder or a prompt registry it already holds. The top package does not import this
// package.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.cache", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.cache.cached_embedder", {"CachedEmbedder"}},
                {"quenlo.infrastructure.cache.cached_prompt_registry", {"CachedPromptRegistry"}}});
});

}  // namespace quenlo::infrastructure

// quenlo.infrastructure.embedders: the embedder classes. Importing the package imports each
// embedder module, whose body registers its class in the embedder registry, so the order of the
// imports below is the order of the keys. The embedders that have not landed yet take their
// places in this order: OpenAI, Cohere, sentence-transformers, Hugging Face, Ollama.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.embedders", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.embedders.sentence_transformer", {"SentenceTransformerEmbedder"}}});
});

}  // namespace quenlo::infrastructure

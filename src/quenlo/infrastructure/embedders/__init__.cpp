// quenlo.infrastructure.embedders: the embedder classes. Importing the package imports each
// embedder module, whose body registers its class in the embedder registry, so the order of the
// imports below is the order of the keys.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.embedders", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.embedders.openai_embedder", {"OpenAIEmbedder"}},
                {"quenlo.infrastructure.embedders.cohere_embedder", {"CohereEmbedder"}},
                {"quenlo.infrastructure.embedders.sentence_transformer", {"SentenceTransformerEmbedder"}},
                {"quenlo.infrastructure.embedders.huggingface_embedder", {"HuggingFaceEmbedder"}},
                {"quenlo.infrastructure.embedders.ollama_embedder", {"OllamaEmbedder"}}});
});

}  // namespace quenlo::infrastructure

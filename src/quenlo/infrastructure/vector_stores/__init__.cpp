// quenlo.infrastructure.vector_stores: the store classes; importing a store module registers its key.
// The modules are imported in this order (so their keys register in it); __all__ lists the
// classes in an order of its own.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.vector_stores", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.vector_stores.in_memory", {"InMemoryVectorStore"}},
                {"quenlo.infrastructure.vector_stores.qdrant", {"QdrantVectorStore"}},
                {"quenlo.infrastructure.vector_stores.chroma", {"ChromaVectorStore"}},
                {"quenlo.infrastructure.vector_stores.pinecone", {"PineconeVectorStore"}},
                {"quenlo.infrastructure.vector_stores.weaviate", {"WeaviateVectorStore"}},
                {"quenlo.infrastructure.vector_stores.milvus", {"MilvusVectorStore"}},
                {"quenlo.infrastructure.vector_stores.pgvector", {"PgVectorStore"}}},
               {"InMemoryVectorStore", "ChromaVectorStore", "QdrantVectorStore", "MilvusVectorStore", "PgVectorStore",
                "WeaviateVectorStore", "PineconeVectorStore"});
});

}  // namespace quenlo::infrastructure

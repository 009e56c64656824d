// quenlo.infrastructure.vector_stores.chroma: the vector store over one collection of an on-disk
// Chroma database, one PersistentClient per directory for the whole process.
//
// The chromadb client is synchronous: each operation makes its one call on the event loop's
// thread and returns without suspending.
//
// Record layout: the chunk's id is the record id and its content the record's document; the
// record's metadata is {"document_id": chunk.document_id, **chunk.metadata}, so a metadata key
// "document_id" wins, and a search takes "document_id" back out of it.
#include "quenlo/infrastructure/vector_stores/store_records.hpp"
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;

const rt::Library chromadb{"chromadb", "chromadb", "ChromaVectorStore"};

// ---- the client manager -----------------------------------------------------------------------

py::object manager_get(py::object self, py::object path) {
    // Anything but a path is refused before it can name a directory by its printed form.
    if (!PyUnicode_Check(path.ptr())) (void)rt::steal_or_throw(PyOS_FSPath(path.ptr()));
    return stores::made_once(self.attr("_clients"_n), path,
                             [&] { return rt::call(chromadb.load().attr("PersistentClient"_n), rt::kw("path", path)); });
}

// ---- the store --------------------------------------------------------------------------------

py::object store_init(py::object self, py::object collection, py::object path, py::dict) {
    py::object client = globals["_ChromaClientManager"_n]().attr("get"_n)(path);
    self.attr("_collection"_n) = rt::call(client.attr("get_or_create_collection"_n), rt::kw("name", collection));
    return py::none();
}

// MetadataFilter -> a where clause: must as $eq, must_not as $ne, should as one $or of $eq
// (a single should entry stands alone: the database refuses an $or of one), all under $and
// when there is more than one condition.
py::object build_filter(py::object, py::object metadata_filter) {
    if (metadata_filter.is_none()) return py::none();
    py::str eq("$eq"), ne("$ne");
    py::list conditions;
    stores::for_each_condition(metadata_filter, "must"_n,
                               [&](py::handle key, py::handle value) { conditions.append(stores::clause(key, eq, value)); });
    stores::for_each_condition(metadata_filter, "must_not"_n,
                               [&](py::handle key, py::handle value) { conditions.append(stores::clause(key, ne, value)); });
    py::list any_of;
    stores::for_each_condition(metadata_filter, "should"_n,
                               [&](py::handle key, py::handle value) { any_of.append(stores::clause(key, eq, value)); });
    if (any_of.size() == 1) {
        conditions.append(any_of[0]);
    } else if (any_of.size() > 1) {
        py::dict either;
        either["$or"] = any_of;
        conditions.append(either);
    }
    return stores::all_of(conditions);
}

py::object search(py::handle self, py::handle embedding, py::handle top_k, py::handle metadata_filter) {
    py::object where = self.attr("_build_chroma_filter"_n)(metadata_filter);
    py::list queries;
    queries.append(embedding);
    py::list include;
    include.append(py::str("documents"));
    include.append(py::str("metadatas"));
    include.append(py::str("distances"));
    py::object result = rt::call(self.attr("_collection"_n).attr("query"_n), rt::kw("query_embeddings", queries),
                                 rt::kw("n_results", top_k), rt::kw("where", where), rt::kw("include", include));
    py::object zero = py::int_(0);
    py::object ids = py::iter(result["ids"][zero]);
    py::object documents = py::iter(result["documents"][zero]);
    py::object metadatas = py::iter(result["metadatas"][zero]);
    py::object distances = py::iter(result["distances"][zero]);
    py::list chunks;
    py::handle document_key = "document_id"_n;
    py::object chunk_class = globals["Chunk"_n];
    py::object one = py::float_(1.0);
    for (;;) {
        py::object row[4];
        py::handle iters[4] = {ids, documents, metadatas, distances};
        bool done = false;
        for (int i = 0; i < 4 && !done; ++i) {
            PyObject* next = PyIter_Next(iters[i].ptr());
            if (!next) {
                if (PyErr_Occurred()) throw py::python_error();
                done = true;
            } else {
                row[i] = py::steal(next);
            }
        }
        if (done) break;
        py::object meta = row[2];
        py::object document_id = meta.attr("get"_n)(document_key, py::str(""));
        py::dict rest = stores::entries_except(meta, {document_key});
        py::object score = rt::steal_or_throw(PyNumber_Subtract(one.ptr(), row[3].ptr()));
        chunks.append(stores::make_chunk(chunk_class, row[0], row[1], document_id, score, rest));
    }
    return shared::Ok(chunks);
}

py::object add(py::handle self, py::handle chunks, py::handle embeddings) {
    py::list ids, documents, metadatas;
    for (py::handle chunk : chunks) {
        ids.append(chunk.attr("id"_n));
        documents.append(chunk.attr("content"_n));
        py::dict meta;
        meta["document_id"_n] = chunk.attr("document_id"_n);
        stores::merge_metadata(meta, chunk.attr("metadata"_n));
        metadatas.append(meta);
    }
    rt::call(self.attr("_collection"_n).attr("upsert"_n), rt::kw("ids", ids), rt::kw("embeddings", embeddings),
             rt::kw("documents", documents), rt::kw("metadatas", metadatas));
    return shared::Ok(ids);
}

py::object remove(py::handle self, py::handle ids) {
    rt::call(self.attr("_collection"_n).attr("delete"_n), rt::kw("ids", ids));
    return shared::Ok(py::none());
}

using Operations = stores::SyncOperations<search, add, remove>;

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.vector_stores.chroma", globals, [](rt::Module& m) {
    m.future_annotations();
    stores::import_store_names(m);

    m.klass("_ChromaClientManager")
        .meta(m.get("SingletonMeta"))
        .doc("One PersistentClient per path, shared across all store instances.")
        .annotate("_clients", "dict[str, Any]")
        .attr("_clients", py::dict())
        .def("get", "(self, path: str) -> Any", rt::bind(manager_get))
        .build();

    rt::ClassBuilder store = m.klass("ChromaVectorStore");
    store
        .base(m.get("VectorStoreAdapter"))
        .doc("ChromaDB vector store adapter. Pattern: Adapter.")
        .def("__init__", "(self, collection: str, path: str = './chroma_db', **kwargs: Any) -> None", rt::bind(store_init))
        .def("_build_chroma_filter", "(self, metadata_filter: Optional[MetadataFilter])", rt::bind(build_filter),
             "Translate MetadataFilter into a Chroma $and/$or where clause.");
    stores::define_operations<Operations>(store).build();

    shared::register_adapter(m, shared::Category::vector_store, "chroma", m.get("ChromaVectorStore"));
});

}  // namespace quenlo::infrastructure

// quenlo.infrastructure.vector_stores.chroma: the vector store over one collection of an on-disk
// Chroma database, one PersistentClient per directory for the whole process.
//
// The chromadb client is synchronous: each operation makes its one call on the event loop's
// thread and returns without suspending.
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
    py::object clients = self.attr("_clients"_n);
    int found = PySequence_Contains(clients.ptr(), path.ptr());
    if (found < 0) throw py::python_error();
    if (found) return clients[path];
    py::object library = chromadb.load();
    clients[path] = rt::call(library.attr("PersistentClient"_n), rt::kw("path", path));
    return clients[path];
}

// ---- the store --------------------------------------------------------------------------------

py::object store_init(py::object self, py::object collection, py::object path, py::dict) {
    py::object client = globals["_ChromaClientManager"_n]().attr("get"_n)(path);
    self.attr("_collection"_n) = rt::call(client.attr("get_or_create_collection"_n), rt::kw("name", collection));
    return py::none();
}

py::dict condition(py::handle key, const char* op, py::handle value) {
    py::dict inner, outer;
    inner[op] = value;
    outer[key] = inner;
    return outer;
}

// MetadataFilter -> a where clause: must as $eq, must_not as $ne, should as one $or of $eq
// (a single should entry stands alone: the database refuses an $or of one), all under $and
// when there is more than one condition.
py::object build_filter(py::object, py::object metadata_filter) {
    if (metadata_filter.is_none()) return py::none();
    py::list conditions;
    for (py::handle item : metadata_filter.attr("must"_n).attr("items"_n)())
        conditions.append(condition(item[0], "$eq", item[1]));
    for (py::handle item : metadata_filter.attr("must_not"_n).attr("items"_n)())
        conditions.append(condition(item[0], "$ne", item[1]));
    py::list any_of;
    for (py::handle item : metadata_filter.attr("should"_n).attr("items"_n)())
        any_of.append(condition(item[0], "$eq", item[1]));
    if (any_of.size() == 1) {
        conditions.append(any_of[0]);
    } else if (any_of.size() > 1) {
        py::dict either;
        either["$or"] = any_of;
        conditions.append(either);
    }
    if (conditions.size() == 0) return py::none();
    if (conditions.size() == 1) return conditions[0];
    py::dict all;
    all["$and"] = conditions;
    return all;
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
    py::str document_key("document_id");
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
        py::dict rest;
        for (py::handle item : meta.attr("items"_n)()) {
            if (rt::equal(item[0], document_key)) continue;
            rest[item[0]] = item[1];
        }
        py::object score = rt::steal_or_throw(PyNumber_Subtract(one.ptr(), row[3].ptr()));
        chunks.append(rt::call(globals["Chunk"_n], rt::kw("id", row[0]), rt::kw("content", row[1]),
                               rt::kw("document_id", document_id), rt::kw("score", score), rt::kw("metadata", rest)));
    }
    return shared::Ok(chunks);
}

py::object add(py::handle self, py::handle chunks, py::handle embeddings) {
    py::list ids, documents, metadatas;
    for (py::handle chunk : chunks) {
        ids.append(chunk.attr("id"_n));
        documents.append(chunk.attr("content"_n));
        py::dict meta;
        meta["document_id"] = chunk.attr("document_id"_n);
        py::object own = chunk.attr("metadata"_n);
        if (PyDict_Update(meta.ptr(), own.ptr()) < 0) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                rt::raise(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(own.ptr())->tp_name);
            }
            throw py::python_error();
        }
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

rt::Task<py::object> asimilarity_search(py::object self, py::object embedding, py::object top_k, py::object metadata_filter) {
    co_return shared::guard(shared::VectorStoreError, [&] { return search(self, embedding, top_k, metadata_filter); });
}

rt::Task<py::object> aadd_chunks(py::object self, py::object chunks, py::object embeddings) {
    co_return shared::guard(shared::VectorStoreError, [&] { return add(self, chunks, embeddings); });
}

rt::Task<py::object> adelete(py::object self, py::object ids) {
    co_return shared::guard(shared::VectorStoreError, [&] { return remove(self, ids); });
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.vector_stores.chroma", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any", "Optional"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.query", {"MetadataFilter"});
    m.from("quenlo.domain.interfaces.vector_store", {"VectorStoreAdapter"});
    m.from("quenlo.shared.errors", {"VectorStoreError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});
    m.from("quenlo.shared.singleton", {"SingletonMeta"});

    m.klass("_ChromaClientManager")
        .meta(m.get("SingletonMeta"))
        .doc("One PersistentClient per path, shared across all store instances.")
        .annotate("_clients", "dict[str, Any]")
        .attr("_clients", py::dict())
        .def("get", "(self, path: str) -> Any", rt::bind(manager_get))
        .build();

    m.klass("ChromaVectorStore")
        .base(m.get("VectorStoreAdapter"))
        .doc("ChromaDB vector store adapter. Pattern: Adapter.")
        .def("__init__", "(self, collection: str, path: str = './chroma_db', **kwargs: Any) -> None", rt::bind(store_init))
        .def("_build_chroma_filter", "(self, metadata_filter: Optional[MetadataFilter])", rt::bind(build_filter),
             "Translate MetadataFilter into a Chroma $and/$or where clause.")
        .def("asimilarity_search",
             "(self, embedding: list[float], top_k: int = 20, metadata_filter: Optional[MetadataFilter] = None)"
             " -> Result[list[Chunk], VectorStoreError]",
             rt::bind(asimilarity_search))
        .def("aadd_chunks", "(self, chunks: list[Chunk], embeddings: list[list[float]]) -> Result[list[str], VectorStoreError]",
             rt::bind(aadd_chunks))
        .def("adelete", "(self, ids: list[str]) -> Result[None, VectorStoreError]", rt::bind(adelete))
        .build();

    m.from("quenlo.shared.registry", {"AdapterRegistry"});
    m.get("AdapterRegistry").attr("vector_store")().attr("register")("chroma", m.get("ChromaVectorStore"));
});

}  // namespace quenlo::infrastructure

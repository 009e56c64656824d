// quenlo.infrastructure.vector_stores.pinecone: the vector store over one namespace of a hosted
// Pinecone index, through the `pinecone` client's synchronous index handle, one handle per
// (api_key, index_name) for the whole process.
//
// The client is synchronous: each operation makes its one call on the event loop's thread and
// returns without suspending. Every vector carries the chunk's text and document id in its
// metadata beside the chunk's own entries (store_records.hpp), so a search gives whole chunks back.
#include "quenlo/infrastructure/vector_stores/store_records.hpp"
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;

const rt::Library pinecone{"pinecone", "pinecone", "PineconeVectorStore"};

// ---- the filter document ----------------------------------------------------------------------

py::dict clause(py::handle key, py::handle op, py::handle value) {
    py::dict inner, outer;
    inner[op] = value;
    outer[key] = inner;
    return outer;
}

// must as $eq, must_not as $ne, should as one $or of $eq (a group even for one entry), in that
// order; one part stands alone, more go under $and. Keys and values are passed as they are: the
// service compares typed values, so a number stays a number.
py::object build_filter(py::object f) {
    if (f.is_none()) return py::none();
    py::str eq("$eq"), ne("$ne");
    py::list parts;
    for (py::handle item : f.attr("must"_n).attr("items"_n)()) parts.append(clause(item[0], eq, item[1]));
    for (py::handle item : f.attr("must_not"_n).attr("items"_n)()) parts.append(clause(item[0], ne, item[1]));
    py::object should = f.attr("should"_n);
    if (rt::truthy(should)) {
        py::list any_of;
        for (py::handle item : should.attr("items"_n)()) any_of.append(clause(item[0], eq, item[1]));
        py::dict group;
        group["$or"] = any_of;
        parts.append(group);
    }
    if (parts.size() == 0) return py::none();
    if (parts.size() == 1) return parts[0];
    py::dict all;
    all["$and"] = parts;
    return all;
}

// ---- the index manager ------------------------------------------------------------------------

py::object manager_init(py::object self) {
    self.attr("_indexes"_n) = py::dict();
    self.attr("_lock"_n) = globals["threading"_n].attr("Lock"_n)();
    return py::none();
}

bool holds(py::handle indexes, py::handle key) {
    int found = PySequence_Contains(indexes.ptr(), key.ptr());
    if (found < 0) throw py::python_error();
    return found == 1;
}

// The handle of (api_key, index_name), made once: the look-up without the lock finds a complete
// entry or none (an entry is stored whole, under the lock, and never replaced); under the lock
// the key is looked up again so two threads asking at once make one client.
py::object manager_get(py::object self, py::object api_key, py::object index_name) {
    stores::require_text(api_key, "api_key");
    stores::require_text(index_name, "index_name");
    py::object key = py::make_tuple(api_key, index_name);
    if (holds(self.attr("_indexes"_n), key)) return self.attr("_indexes"_n)[key];
    stores::with_lock(self.attr("_lock"_n), [&] {
        py::object indexes = self.attr("_indexes"_n);
        if (!holds(indexes, key)) {
            py::object client_class = pinecone.load("Pinecone");
            // An empty key goes to the client as it is: the library then reads its own setting.
            py::object client = rt::call(client_class, rt::kw("api_key", api_key));
            indexes[key] = client.attr("Index"_n)(index_name);
        }
        return 0;
    });
    return self.attr("_indexes"_n)[key];
}

// ---- the store --------------------------------------------------------------------------------

py::object store_init(py::object self, py::object index_name, py::object api_key, py::object namespace_, py::dict) {
    self.attr("_index"_n) = globals["_PineconeIndexManager"_n]().attr("get"_n)(api_key, index_name);
    self.attr("_namespace"_n) = namespace_;
    return py::none();
}

py::object search(py::handle self, py::handle embedding, py::handle top_k, py::handle metadata_filter) {
    py::object document = globals["_build_pinecone_filter"_n](metadata_filter);
    py::object response = rt::call(self.attr("_index"_n).attr("query"_n), rt::kw("vector", embedding), rt::kw("top_k", top_k),
                                   rt::kw("include_metadata", py::bool_(true)),
                                   rt::kw("namespace", self.attr("_namespace"_n)), rt::kw("filter", document));
    py::object chunk_class = globals["Chunk"_n];
    py::list chunks;
    for (py::handle match : response.attr("matches"_n))
        chunks.append(stores::chunk_from_record(chunk_class, match.attr("id"_n), match.attr("score"_n),
                                                match.attr("metadata"_n)));
    return shared::Ok(chunks);
}

py::object add(py::handle self, py::handle chunks, py::handle embeddings) {
    // The chunks are read once into a list: the pairs come from it, and so do the ids returned,
    // which name every chunk given, paired or not.
    py::list given(chunks);  // list(chunks)
    py::list vectors;
    stores::for_each_pair(given, embeddings, [&](py::handle chunk, py::handle embedding) {
        py::object id = chunk.attr("id"_n);
        vectors.append(py::make_tuple(id, embedding, stores::stored_record(chunk)));
    });
    rt::call(self.attr("_index"_n).attr("upsert"_n), rt::kw("vectors", vectors), rt::kw("namespace", self.attr("_namespace"_n)));
    py::list ids;
    for (py::handle chunk : given) ids.append(chunk.attr("id"_n));
    return shared::Ok(ids);
}

py::object remove(py::handle self, py::handle ids) {
    rt::call(self.attr("_index"_n).attr("delete"_n), rt::kw("ids", ids), rt::kw("namespace", self.attr("_namespace"_n)));
    return shared::Ok(py::none());
}

using Operations = stores::SyncOperations<search, add, remove>;

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.vector_stores.pinecone", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("threading");
    stores::import_store_names(m);

    m.def("_build_pinecone_filter", "(f: Optional[MetadataFilter]) -> Optional[dict]", rt::bind(build_filter),
          "Translate MetadataFilter into Pinecone metadata filter syntax.");

    m.klass("_PineconeIndexManager")
        .meta(m.get("SingletonMeta"))
        .doc("One Index object per (api_key, index_name) pair, shared across all store instances.")
        .def("__init__", "(self) -> None", rt::bind(manager_init))
        .def("get", "(self, api_key: str, index_name: str) -> Any", rt::bind(manager_get))
        .build();

    rt::ClassBuilder store = m.klass("PineconeVectorStore");
    store
        .base(m.get("VectorStoreAdapter"))
        .doc("Pinecone cloud vector store adapter.\n"
             "Deployment: cloud.\n"
             "Supports full MetadataFilter (must / should / must_not).\n"
             "Pattern: Adapter.")
        .def("__init__", "(self, index_name: str, api_key: str, namespace: str = '', **kwargs: Any) -> None",
             rt::bind(store_init));
    stores::define_operations<Operations>(store).build();

    shared::register_adapter(m, shared::Category::vector_store, "pinecone", m.get("PineconeVectorStore"));
});

}  // namespace quenlo::infrastructure

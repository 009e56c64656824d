// quenlo.infrastructure.vector_stores.weaviate: the vector store over one collection of a Weaviate
// server, through weaviate-client's synchronous client, one client per (url, api_key) for the
// whole process, closed when the interpreter exits.
//
// Each chunk is one object: its id is the object's UUID, its embedding the object's vector, and
// its text, document id and metadata the object's properties (store_records.hpp). The store
// declares no schema: it addresses the collection by name. The client is synchronous, so each
// operation runs to its end on the event loop's thread without suspending.
//
// Filters are the client's own filter objects (weaviate.classes.query.Filter): the client sends
// them over gRPC with each value in its own type, so a number or a boolean in a MetadataFilter
// is compared as a number or a boolean, not as its text.
#include "quenlo/infrastructure/vector_stores/store_records.hpp"
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;

const rt::Library weaviate{"weaviate", "weaviate-client", "WeaviateVectorStore"};
const rt::Library weaviate_query{"weaviate.classes.query", "weaviate-client", "WeaviateVectorStore"};

constexpr long kGrpcPort = 50051;

// ---- the filter -------------------------------------------------------------------------------

// One condition on a property. None stands for an absent (null) property, as the in-memory
// store reads it: equality with None is the property's null test, inequality its negation.
py::object condition(py::handle Filter, py::handle key, py::handle value, bool equal) {
    py::object property = Filter.attr("by_property"_n)(key);
    if (value.is_none()) return property.attr("is_none"_n)(py::bool_(equal));
    return property.attr(equal ? "equal"_n : "not_equal"_n)(value);
}

// must as equality, must_not as inequality, should as one any_of group, in that order; one part
// stands alone, more go under all_of. The library is loaded only when there is a condition to
// build, so an empty filter is None without it.
py::object build_filter(py::object f) {
    if (f.is_none()) return py::none();
    py::object Filter;
    auto filter_class = [&]() -> py::handle {
        if (!Filter.is_valid()) Filter = weaviate_query.load("Filter");
        return Filter;
    };
    py::list parts;
    for (py::handle item : f.attr("must"_n).attr("items"_n)()) parts.append(condition(filter_class(), item[0], item[1], true));
    for (py::handle item : f.attr("must_not"_n).attr("items"_n)())
        parts.append(condition(filter_class(), item[0], item[1], false));
    py::object should = f.attr("should"_n);
    if (rt::truthy(should)) {
        py::list any_of;
        for (py::handle item : should.attr("items"_n)()) any_of.append(condition(filter_class(), item[0], item[1], true));
        parts.append(filter_class().attr("any_of"_n)(any_of));
    }
    if (parts.size() == 0) return py::none();
    if (parts.size() == 1) return parts[0];
    return filter_class().attr("all_of"_n)(parts);
}

// ---- the client manager -----------------------------------------------------------------------

py::object manager_init(py::object self) {
    self.attr("_clients"_n) = py::dict();
    self.attr("_lock"_n) = globals["threading"_n].attr("Lock"_n)();
    globals["atexit"_n].attr("register"_n)(self.attr("_close_all"_n));
    return py::none();
}

bool holds(py::handle clients, py::handle key) {
    int found = PySequence_Contains(clients.ptr(), key.ptr());
    if (found < 0) throw py::python_error();
    return found == 1;
}

py::object connect(py::handle url, py::handle api_key) {
    py::object library = weaviate.load();
    py::object auth = rt::truthy(api_key) ? library.attr("auth"_n).attr("AuthApiKey"_n)(api_key) : py::none();
    py::object parsed = globals["urlparse"_n](url);
    py::object host = parsed.attr("hostname"_n);
    if (!rt::truthy(host)) host = py::str("localhost");
    const bool secure = rt::equal(parsed.attr("scheme"_n), py::str("https"));
    py::object port = parsed.attr("port"_n);  // ValueError for a port that cannot be read
    if (!rt::truthy(port)) port = py::int_(secure ? 443 : 80);
    py::object secure_flag = py::bool_(secure);
    return rt::call(library.attr("connect_to_custom"_n), rt::kw("http_host", host), rt::kw("http_port", port),
                    rt::kw("http_secure", secure_flag), rt::kw("grpc_host", host), rt::kw("grpc_port", py::int_(kGrpcPort)),
                    rt::kw("grpc_secure", secure_flag), rt::kw("auth_credentials", auth));
}

// The client of (url, api_key), made once: the look-up without the lock finds a complete entry or
// none (an entry is stored whole, under the lock, and never replaced); under the lock the key is
// looked up again so two threads asking at once connect once.
py::object manager_get(py::object self, py::object url, py::object api_key) {
    stores::require_text(url, "url");
    stores::require_text(api_key, "api_key");
    py::object key = py::make_tuple(url, api_key);
    if (holds(self.attr("_clients"_n), key)) return self.attr("_clients"_n)[key];
    stores::with_lock(self.attr("_lock"_n), [&] {
        py::object clients = self.attr("_clients"_n);
        if (!holds(clients, key)) clients[key] = connect(url, api_key);
        return 0;
    });
    return self.attr("_clients"_n)[key];
}

// At exit: close every client in the order made; one that fails to close does not keep the
// others open. The clients are listed first, so a close() that adds a client cannot upset the walk.
py::object manager_close_all(py::object self) {
    py::list clients(self.attr("_clients"_n).attr("values"_n)());  // list(self._clients.values())
    for (py::handle client : clients) {
        try {
            client.attr("close"_n)();
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::none();
}

// ---- the store --------------------------------------------------------------------------------

py::object store_init(py::object self, py::object collection, py::object url, py::object api_key, py::dict) {
    self.attr("_client"_n) = globals["_WeaviateClientManager"_n]().attr("get"_n)(url, api_key);
    self.attr("_collection_name"_n) = collection;
    return py::none();
}

py::object collection_handle(py::object self) {
    return self.attr("_client"_n).attr("collections"_n).attr("get"_n)(self.attr("_collection_name"_n));
}

py::object search(py::handle self, py::handle embedding, py::handle top_k, py::handle metadata_filter) {
    py::object MetadataQuery = weaviate_query.load("MetadataQuery");
    py::object coll = self.attr("_collection"_n)();
    py::dict options;
    options["near_vector"] = embedding;
    options["limit"] = top_k;
    options["return_metadata"] = rt::call(MetadataQuery, rt::kw("score", py::bool_(true)));
    // Every MetadataFilter tests true, an empty one too: it is sent as filters=None.
    if (rt::truthy(metadata_filter)) options["filters"] = globals["_build_weaviate_filter"_n](metadata_filter);
    py::object response = rt::call(coll.attr("query"_n).attr("near_vector"_n), rt::kwargs(options));
    py::object chunk_class = globals["Chunk"_n];
    py::object zero = py::float_(0.0);
    py::list chunks;
    for (py::handle object : response.attr("objects"_n)) {
        py::object uuid = object.attr("uuid"_n);
        py::object id = py::str(uuid);  // str(uuid): from an object, not an accessor, which would only borrow
        py::object properties = object.attr("properties"_n);
        py::object score = object.attr("metadata"_n).attr("score"_n);
        chunks.append(stores::chunk_from_record(chunk_class, id, rt::truthy(score) ? score : zero, properties));
    }
    return shared::Ok(chunks);
}

py::object add(py::handle self, py::handle chunks, py::handle embeddings) {
    py::object coll = self.attr("_collection"_n)();
    py::object insert = coll.attr("data"_n).attr("insert"_n);
    py::list ids;
    // One insert per chunk, in order: a failure stops the walk, and the objects before it stay.
    stores::for_each_pair(chunks, embeddings, [&](py::handle chunk, py::handle embedding) {
        py::dict properties = stores::stored_record(chunk);
        py::object stored = rt::call(insert, rt::kw("properties", properties), rt::kw("vector", embedding),
                                     rt::kw("uuid", chunk.attr("id"_n)));
        ids.append(py::str(stored));
    });
    return shared::Ok(ids);
}

py::object remove(py::handle self, py::handle ids) {
    py::object coll = self.attr("_collection"_n)();
    py::object delete_by_id = coll.attr("data"_n).attr("delete_by_id"_n);
    for (py::handle id : ids) delete_by_id(id);
    return shared::Ok(py::none());
}

using Operations = stores::SyncOperations<search, add, remove>;

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.vector_stores.weaviate", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("atexit");
    m.import_module("threading");
    stores::import_store_names(m);
    m.from("urllib.parse", {"urlparse"});

    m.def("_build_weaviate_filter", "(f: Optional[MetadataFilter]) -> Any", rt::bind(build_filter),
          "Translate MetadataFilter into a Weaviate where filter (the client's Filter objects).");

    m.klass("_WeaviateClientManager")
        .meta(m.get("SingletonMeta"))
        .doc("One connection per (url, api_key) pair, shared across all store instances.\n"
             "Every client is closed when the interpreter exits.")
        .def("__init__", "(self) -> None", rt::bind(manager_init))
        .def("get", "(self, url: str, api_key: str) -> Any", rt::bind(manager_get))
        .def("_close_all", "(self) -> None", rt::bind(manager_close_all))
        .build();

    rt::ClassBuilder store = m.klass("WeaviateVectorStore");
    store
        .base(m.get("VectorStoreAdapter"))
        .doc("Weaviate vector store adapter.\n\n"
             "Deployments: Weaviate Cloud, or a self-hosted server (Docker / Kubernetes).\n"
             "  local server: url=\"http://localhost:8080\" (gRPC on port 50051)\n"
             "  cloud:        url=\"https://<cluster>.weaviate.network\", api_key=\"...\"\n\n"
             "Pattern: Adapter.")
        .def("__init__", "(self, collection: str, url: str = 'http://localhost:8080', api_key: str = '', **kwargs: Any) -> None",
             rt::bind(store_init))
        .def("_collection", "(self) -> Any", rt::bind(collection_handle));
    stores::define_operations<Operations>(store).build();

    shared::register_adapter(m, shared::Category::vector_store, "weaviate", m.get("WeaviateVectorStore"));
});

}  // namespace quenlo::infrastructure

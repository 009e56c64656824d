// quenlo.infrastructure.vector_stores.qdrant: the vector store over a Qdrant collection, reached
// through a server URL or as an in-process instance (":memory:"), with qdrant-client's
// asynchronous client shared per (url, api_key).
//
// Point ids: Qdrant takes only unsigned integers and UUIDs as point ids and hands UUIDs back
// lower-cased, so a chunk id is stored under a UUID derived from it (uuid5 in a namespace of our
// own; the id itself when it already is a UUID in canonical lower-case form), and the caller's
// id travels in the payload under "_chunk_id". A search returns that id; a delete derives the
// same point ids again. So every text id comes back exactly as it was written. A point that
// another writer stored without that payload entry comes back under its point id's text.
//
// The payload is the shared record layout (store_records.hpp) with "_chunk_id" after it.
#include "quenlo/infrastructure/vector_stores/store_records.hpp"
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;

const rt::Library qdrant{"qdrant_client", "qdrant-client", "QdrantVectorStore"};

constexpr const char* kIdKey = "_chunk_id";
// The uuid5 namespace of point ids derived from chunk ids. Fixed for good: changing it would
// orphan every point already stored.
constexpr const char* kPointNamespace = "479512e0-b4f6-4967-9b8a-7422e1fb79b6";

Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::python_error();
    return n;
}

py::object models() { return rt::import("qdrant_client.models"); }

// ---- the client manager -----------------------------------------------------------------------

// get contains no suspension point, so on one event loop two look-ups never interleave: no lock.
py::object manager_get(py::object self, py::object url, py::object api_key) {
    stores::require_text(url, "url");
    stores::require_text(api_key, "api_key");
    return stores::made_once(self.attr("_clients"_n), py::make_tuple(url, api_key), [&] {
        py::object client_class = qdrant.load("AsyncQdrantClient");
        if (rt::equal(url, py::str(":memory:"))) return rt::call(client_class, rt::kw("location", url));
        return rt::call(client_class, rt::kw("url", url),
                        rt::kw("api_key", rt::truthy(api_key) ? py::object(api_key) : py::none()));
    });
}

// ---- the store --------------------------------------------------------------------------------

py::object store_init(py::object self, py::object collection, py::object url, py::object api_key,
                      py::object distance, py::object vector_size, py::dict) {
    py::object resolved_url = rt::truthy(url) ? url : rt::env("QDRANT_URL", py::str("http://localhost:6333"));
    py::object resolved_key = rt::truthy(api_key) ? api_key : rt::env("QDRANT_API_KEY", py::str(""));
    self.attr("_collection"_n) = collection;
    py::object manager = globals["_QdrantClientManager"_n]();
    self.attr("_client"_n) = manager.attr("get"_n)(resolved_url, resolved_key);
    self.attr("_distance"_n) = distance.attr("lower"_n)();
    self.attr("_vector_size"_n) = vector_size;
    self.attr("_ensured"_n) = py::bool_(false);
    return py::none();
}

// The point id a chunk id is stored under.
py::object point_id(py::handle chunk_id) {
    py::object uuid = rt::import("uuid");
    if (PyUnicode_Check(chunk_id.ptr())) {
        try {
            py::object parsed = uuid.attr("UUID"_n)(chunk_id);
            if (rt::equal(py::str(parsed), chunk_id)) return py::borrow(chunk_id);
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    py::object ns = uuid.attr("UUID"_n)(kPointNamespace);
    return py::str(uuid.attr("uuid5"_n)(ns, py::str(chunk_id)));
}

rt::Task<py::object> ensure_collection(py::object self, py::object vector_size) {
    if (rt::truthy(self.attr("_ensured"_n))) co_return py::none();
    py::object mdl = models();
    py::object client = self.attr("_client"_n);
    py::object name = self.attr("_collection"_n);

    // collection_exists, or a scan of get_collections for a client without it.
    bool scan = false;
    bool exists = false;
    py::object asked;
    try {
        asked = client.attr("collection_exists"_n)(name);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        scan = true;
    }
    if (!scan) {
        rt::Outcome answer = co_await rt::attempt(asked);
        if (answer.failed()) {
            if (!PyErr_GivenExceptionMatches(answer.error().ptr(), PyExc_AttributeError)) answer.raise();
            scan = true;
        } else {
            exists = rt::truthy(answer.value());
        }
    }
    if (scan) {
        py::object listed = co_await client.attr("get_collections"_n)();
        for (py::handle description : listed.attr("collections"_n)) {
            if (rt::equal(description.attr("name"_n), name)) {
                exists = true;
                break;
            }
        }
    }

    if (!exists) {
        py::object Distance = mdl.attr("Distance"_n);
        py::dict by_name;
        by_name["cosine"] = Distance.attr("COSINE"_n);
        by_name["dot"] = Distance.attr("DOT"_n);
        by_name["euclid"] = Distance.attr("EUCLID"_n);
        by_name["manhattan"] = Distance.attr("MANHATTAN"_n);
        py::object member = by_name.attr("get"_n)(self.attr("_distance"_n), Distance.attr("COSINE"_n));
        py::object own_size = self.attr("_vector_size"_n);
        py::object params = rt::call(mdl.attr("VectorParams"_n), rt::kw("size", rt::truthy(own_size) ? own_size : vector_size),
                                     rt::kw("distance", member));
        co_await rt::call(client.attr("create_collection"_n), rt::kw("collection_name", name),
                          rt::kw("vectors_config", params));
    }
    self.attr("_ensured"_n) = py::bool_(true);
    co_return py::none();
}

py::list conditions(py::handle mdl, py::handle metadata_filter, py::handle part) {
    py::list out;
    py::object FieldCondition = mdl.attr("FieldCondition"_n), MatchValue = mdl.attr("MatchValue"_n);
    stores::for_each_condition(metadata_filter, part, [&](py::handle key, py::handle value) {
        py::object match = rt::call(MatchValue, rt::kw("value", value));
        out.append(rt::call(FieldCondition, rt::kw("key", key), rt::kw("match", match)));
    });
    return out;
}

py::object build_filter(py::object, py::object metadata_filter) {
    if (metadata_filter.is_none()) return py::none();
    py::object mdl = models();
    py::list must = conditions(mdl, metadata_filter, "must"_n);
    py::list should = conditions(mdl, metadata_filter, "should"_n);
    py::list must_not = conditions(mdl, metadata_filter, "must_not"_n);
    if (!must.size() && !should.size() && !must_not.size()) return py::none();
    auto or_none = [](py::list& l) { return l.size() ? py::object(l) : py::none(); };
    return rt::call(mdl.attr("Filter"_n), rt::kw("must", or_none(must)), rt::kw("should", or_none(should)),
                    rt::kw("must_not", or_none(must_not)));
}

// The chunk of one hit: the saved chunk id, else the text of the point id (an unsigned integer
// or a UUID) for a point written without it.
py::object hit_to_chunk(py::handle hit) {
    py::object payload = hit.attr("payload"_n);
    py::str id_key(kIdKey);
    py::object stored_id = payload.attr("get"_n)(id_key, py::none());
    py::object id = stored_id.is_none() ? py::object(rt::to_str(hit.attr("id"_n))) : stored_id;
    return stores::chunk_from_record(globals["Chunk"_n], id, hit.attr("score"_n), payload, id_key);
}

rt::Task<py::object> search(py::object self, py::object embedding, py::object top_k, py::object metadata_filter) {
    py::object query_filter = self.attr("_build_qdrant_filter"_n)(metadata_filter);
    py::object response = co_await rt::call(
        self.attr("_client"_n).attr("query_points"_n), rt::kw("collection_name", self.attr("_collection"_n)),
        rt::kw("query", embedding), rt::kw("limit", top_k), rt::kw("query_filter", query_filter),
        rt::kw("with_payload", py::bool_(true)));
    py::list chunks;
    for (py::handle hit : response.attr("points"_n)) chunks.append(hit_to_chunk(hit));
    co_return shared::Ok(chunks);
}

rt::Task<py::object> add(py::object self, py::object chunks, py::object embeddings) {
    if (embeddings.is_none() || !rt::truthy(embeddings)) co_return shared::Ok(py::list());
    py::object first = embeddings[py::int_(0)];
    co_await self.attr("_ensure_collection"_n)(py::int_(length(first)));
    py::object PointStruct = models().attr("PointStruct"_n);
    // Every point is built before anything is sent; only the paired chunks are written.
    py::list points, ids;
    stores::for_each_pair(chunks, embeddings, [&](py::handle chunk, py::handle embedding) {
        py::object id = chunk.attr("id"_n);
        py::dict payload = stores::stored_record(chunk);
        payload[kIdKey] = id;
        points.append(rt::call(PointStruct, rt::kw("id", point_id(id)), rt::kw("vector", embedding),
                               rt::kw("payload", payload)));
        ids.append(id);
    });
    co_await rt::call(self.attr("_client"_n).attr("upsert"_n), rt::kw("collection_name", self.attr("_collection"_n)),
                      rt::kw("points", points));
    co_return shared::Ok(ids);
}

rt::Task<py::object> remove(py::object self, py::object ids) {
    py::object PointIdsList = models().attr("PointIdsList"_n);
    py::list points;
    for (py::handle id : ids) points.append(point_id(id));
    co_await rt::call(self.attr("_client"_n).attr("delete"_n), rt::kw("collection_name", self.attr("_collection"_n)),
                      rt::kw("points_selector", rt::call(PointIdsList, rt::kw("points", points))));
    co_return shared::Ok(py::none());
}

using Operations = stores::AsyncOperations<search, add, remove>;

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.vector_stores.qdrant", globals, [](rt::Module& m) {
    m.future_annotations();
    stores::import_store_names(m);

    m.klass("_QdrantClientManager")
        .meta(m.get("SingletonMeta"))
        .doc("One HTTP connection pool per (url, api_key) pair, shared across all store instances.")
        .annotate("_clients", "dict[tuple, Any]")
        .attr("_clients", py::dict())
        .def("get", "(self, url: str, api_key: str) -> Any", rt::bind(manager_get))
        .build();

    rt::ClassBuilder store = m.klass("QdrantVectorStore");
    store
        .base(m.get("VectorStoreAdapter"))
        .doc("Qdrant vector store adapter. Pattern: Adapter.\n\n"
             "Connection priority (first wins):\n"
             "  1. explicit url / api_key arguments\n"
             "  2. QDRANT_URL / QDRANT_API_KEY environment variables\n"
             "  3. http://localhost:6333, no authentication\n\n"
             "url=\":memory:\" gives a fully in-process instance with no server.")
        .def("__init__",
             "(self, collection: str, url: str = '', api_key: str = '', distance: str = 'cosine', vector_size: int = 0,"
             " **kwargs: Any) -> None",
             rt::bind(store_init))
        .def("_ensure_collection", "(self, vector_size: int) -> None", rt::bind(ensure_collection),
             "Create the collection on first write if it doesn't exist yet.\n\n"
             "Qdrant needs a collection with a fixed vector size and distance metric before any upsert;\n"
             "the size is inferred from the first batch of embeddings or taken from vector_size.")
        .def("_build_qdrant_filter", "(self, metadata_filter: Optional[MetadataFilter])", rt::bind(build_filter));
    stores::define_operations<Operations>(store).build();

    shared::register_adapter(m, shared::Category::vector_store, "qdrant", m.get("QdrantVectorStore"));
});

}  // namespace quenlo::infrastructure

// quenlo.infrastructure.vector_stores.milvus: the vector store over one Milvus collection (a
// server, the hosted service, or a local milvus-lite file as uri), through pymilvus's synchronous
// MilvusClient, one client per (uri, token) for the whole process.
//
// The collection the store creates has a VARCHAR primary key, so text chunk ids are stored as
// they are, and keeps each chunk's metadata twice: as the JSON text `metadata_json` that a search
// reads back, and as the JSON field `metadata` that filter expressions reach. A filter becomes an
// expression over that field in which no caller value can change the expression: keys must be
// identifiers and text values are written as escaped string literals.
#include "quenlo/infrastructure/vector_stores/store_records.hpp"
#include "quenlo/shared/result.hpp"

#include <cmath>
#include <string>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;

const rt::Library pymilvus{"pymilvus", "pymilvus", "MilvusVectorStore"};

// VARCHAR fields hold at most this many bytes.
constexpr int kMaxText = 65535;

using stores::utf8;

// ---- the filter expression --------------------------------------------------------------------

bool is_identifier(const std::string& key) {
    if (key.empty()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!(letter || (digit && i > 0))) return false;
    }
    return true;
}

std::string field(py::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        rt::raise(PyExc_ValueError, "Milvus filter keys must be identifiers, not %.100s", Py_TYPE(key.ptr())->tp_name);
    std::string name = utf8(key);
    if (!is_identifier(name))
        rt::raise(PyExc_ValueError, "Milvus filter keys must be identifiers ([A-Za-z_][A-Za-z0-9_]*): %R", key.ptr());
    return "metadata[\"" + name + "\"]";
}

// A value as an expression literal; None is handled by the callers (absent key).
std::string literal(py::handle value) {
    PyObject* v = value.ptr();
    if (PyBool_Check(v)) return v == Py_True ? "true" : "false";
    if (PyLong_CheckExact(v) || PyLong_Check(v)) return utf8(py::str(rt::steal_or_throw(PyNumber_Index(v))));
    if (PyFloat_Check(v)) {
        const double d = PyFloat_AsDouble(v);
        if (!std::isfinite(d)) rt::raise(PyExc_ValueError, "Milvus filter values must be finite numbers, not %R", v);
        return utf8(py::repr(rt::steal_or_throw(PyFloat_FromDouble(d))));
    }
    if (PyUnicode_Check(v)) {
        // A string literal: backslash, double quote and the line-breaking characters escaped the
        // way the expression parser reads them back; every other character as it is.
        std::string out = "\"";
        for (char c : utf8(value)) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += c;
            }
        }
        return out + "\"";
    }
    rt::raise(PyExc_ValueError, "Milvus filter values must be text, numbers, booleans or None, not %.100s",
              Py_TYPE(v)->tp_name);
}

// key == value, as the in-memory store compares: None stands for an absent key.
std::string equals(py::handle key, py::handle value) {
    if (value.is_none()) return "not exists " + field(key);
    return field(key) + " == " + literal(value);
}

// key != value, keeping the records that lack the key.
std::string differs(py::handle key, py::handle value) {
    if (value.is_none()) return "exists " + field(key);
    const std::string f = field(key);
    return "(not exists " + f + " || " + f + " != " + literal(value) + ")";
}

py::object build_expr(py::object f) {
    if (f.is_none()) return py::str("");
    std::string expr;
    stores::for_each_condition(f, "must"_n,
                               [&](py::handle key, py::handle value) { stores::join(expr, " && ", equals(key, value)); });
    stores::for_each_condition(f, "must_not"_n,
                               [&](py::handle key, py::handle value) { stores::join(expr, " && ", differs(key, value)); });
    if (rt::truthy(f.attr("should"_n))) {
        std::string any;
        stores::for_each_condition(f, "should"_n,
                                   [&](py::handle key, py::handle value) { stores::join(any, " || ", equals(key, value)); });
        stores::join(expr, " && ", "(" + any + ")");
    }
    return stores::text(expr);
}

// ---- the client manager -----------------------------------------------------------------------

py::object manager_init(py::object self) {
    self.attr("_clients"_n) = py::dict();
    self.attr("_lock"_n) = globals["threading"_n].attr("Lock"_n)();
    globals["atexit"_n].attr("register"_n)(self.attr("_close_all"_n));
    return py::none();
}

py::object manager_get(py::object self, py::object uri, py::object token) {
    stores::require_text(uri, "uri");
    stores::require_text(token, "token");
    return stores::made_once_locked(self, "_clients"_n, py::make_tuple(uri, token), [&] {
        py::object client_class = pymilvus.load("MilvusClient");
        return rt::call(client_class, rt::kw("uri", uri), rt::kw("token", rt::truthy(token) ? py::object(token) : py::none()));
    });
}

py::object manager_close_all(py::object self) {
    stores::with_lock(self.attr("_lock"_n), [&] {
        for (py::handle client : self.attr("_clients"_n).attr("values"_n)()) {
            try {
                client.attr("close"_n)();
            } catch (py::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        return 0;
    });
    return py::none();
}

// ---- the store --------------------------------------------------------------------------------

py::object ensure_collection(py::object self) {
    py::object client = self.attr("_client"_n);
    py::object name = self.attr("_collection"_n);
    if (rt::truthy(client.attr("has_collection"_n)(name))) return py::none();
    py::object DataType = pymilvus.load("DataType");
    py::object schema = rt::call(client.attr("create_schema"_n), rt::kw("auto_id", py::bool_(false)),
                                 rt::kw("enable_dynamic_field", py::bool_(false)));
    py::object add_field = schema.attr("add_field"_n);
    py::object varchar = DataType.attr("VARCHAR"_n);
    py::int_ max_text(kMaxText);
    rt::call(add_field, "id", varchar, rt::kw("is_primary", py::bool_(true)), rt::kw("max_length", max_text));
    rt::call(add_field, "vector", DataType.attr("FLOAT_VECTOR"_n), rt::kw("dim", self.attr("_dim"_n)));
    rt::call(add_field, "content", varchar, rt::kw("max_length", max_text));
    rt::call(add_field, "document_id", varchar, rt::kw("max_length", max_text));
    rt::call(add_field, "metadata_json", varchar, rt::kw("max_length", max_text));
    rt::call(add_field, "metadata", DataType.attr("JSON"_n));
    py::object index = client.attr("prepare_index_params"_n)();
    rt::call(index.attr("add_index"_n), rt::kw("field_name", py::str("vector")), rt::kw("index_type", py::str("AUTOINDEX")),
             rt::kw("metric_type", py::str("COSINE")));
    rt::call(client.attr("create_collection"_n), rt::kw("collection_name", name), rt::kw("schema", schema),
             rt::kw("index_params", index));
    return py::none();
}

py::object store_init(py::object self, py::object collection, py::object uri, py::object token, py::object dim, py::dict) {
    self.attr("_client"_n) = globals["_MilvusClientManager"_n]().attr("get"_n)(uri, token);
    self.attr("_collection"_n) = collection;
    self.attr("_dim"_n) = dim;
    self.attr("_ensure_collection"_n)();
    return py::none();
}

py::object search(py::handle self, py::handle embedding, py::handle top_k, py::handle metadata_filter) {
    py::object expr = globals["_build_milvus_expr"_n](metadata_filter);
    py::list data;
    data.append(embedding);
    py::list output;
    output.append(py::str("content"));
    output.append(py::str("document_id"));
    output.append(py::str("metadata_json"));
    py::object result = rt::call(self.attr("_client"_n).attr("search"_n), rt::kw("collection_name", self.attr("_collection"_n)),
                                 rt::kw("data", data), rt::kw("limit", top_k),
                                 rt::kw("filter", rt::truthy(expr) ? expr : py::none()), rt::kw("output_fields", output));
    py::object loads = globals["json"_n].attr("loads"_n);
    py::object chunk_class = globals["Chunk"_n];
    py::str empty("");
    py::list chunks;
    for (py::handle hit : result[py::int_(0)]) {
        py::object meta = loads(hit["entity"].attr("get"_n)("metadata_json", "{}"));
        py::object content = hit["entity"].attr("get"_n)("content", empty);
        py::object document_id = hit["entity"].attr("get"_n)("document_id", empty);
        // The id's text: a collection made elsewhere may key its rows by integers.
        py::object id = rt::to_str(hit["id"]);
        py::object score = hit["distance"];
        chunks.append(stores::make_chunk(chunk_class, id, content, document_id, score, meta));
    }
    return shared::Ok(chunks);
}

py::object add(py::handle self, py::handle chunks, py::handle embeddings) {
    py::object dumps = globals["json"_n].attr("dumps"_n);
    py::list rows, ids;
    stores::for_each_pair(chunks, embeddings, [&](py::handle chunk, py::handle vector) {
        py::object metadata = chunk.attr("metadata"_n);
        py::dict row;
        row["id"] = chunk.attr("id"_n);
        row["vector"] = vector;
        row["content"] = chunk.attr("content"_n);
        row["document_id"] = chunk.attr("document_id"_n);
        row["metadata_json"] = dumps(metadata);
        row["metadata"] = metadata;
        rows.append(row);
        ids.append(row["id"]);
    });
    rt::call(self.attr("_client"_n).attr("insert"_n), rt::kw("collection_name", self.attr("_collection"_n)),
             rt::kw("data", rows));
    return shared::Ok(ids);
}

py::object remove(py::handle self, py::handle ids) {
    rt::call(self.attr("_client"_n).attr("delete"_n), rt::kw("collection_name", self.attr("_collection"_n)), rt::kw("ids", ids));
    return shared::Ok(py::none());
}

using Operations = stores::SyncOperations<search, add, remove>;

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.vector_stores.milvus", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("atexit");
    m.import_module("json");
    m.import_module("threading");
    stores::import_store_names(m);

    m.def("_build_milvus_expr", "(f: Optional[MetadataFilter]) -> str", rt::bind(build_expr),
          "Translate MetadataFilter into a Milvus boolean expression string.");

    m.klass("_MilvusClientManager")
        .meta(m.get("SingletonMeta"))
        .doc("One MilvusClient per (uri, token) pair, shared across all store instances.")
        .def("__init__", "(self) -> None", rt::bind(manager_init))
        .def("get", "(self, uri: str, token: str) -> Any", rt::bind(manager_get))
        .def("_close_all", "(self) -> None", rt::bind(manager_close_all))
        .build();

    rt::ClassBuilder store = m.klass("MilvusVectorStore");
    store
        .base(m.get("VectorStoreAdapter"))
        .doc("Milvus / Zilliz Cloud vector store adapter.\n"
             "Chunks are rows with a text primary key; metadata is kept as JSON, filterable.\n"
             "Pattern: Adapter.")
        .def("__init__",
             "(self, collection: str, uri: str = 'http://localhost:19530', token: str = '', dim: int = 1536,"
             " **kwargs: Any) -> None",
             rt::bind(store_init))
        .def("_ensure_collection", "(self) -> None", rt::bind(ensure_collection));
    stores::define_operations<Operations>(store).build();

    shared::register_adapter(m, shared::Category::vector_store, "milvus", m.get("MilvusVectorStore"));
});

}  // namespace quenlo::infrastructure

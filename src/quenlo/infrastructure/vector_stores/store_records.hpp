// What the database stores share: the checks on connection settings, the client managers'
// look-ups and lock, walking chunks beside their embeddings, building the chunks a search
// returns, the pieces of the filter translations, the guard around an operation, and the record
// layout that the key-value stores (a payload, metadata or property map per chunk) write and
// read back:
//
//     {"content": chunk.content, "document_id": chunk.document_id, **chunk.metadata}
//
// so a metadata key "content" or "document_id" wins over the chunk's own field, and a search
// takes those two keys back out and returns every other entry as the chunk's metadata.
#pragma once

#include "quenlo/shared/result.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>

namespace quenlo::infrastructure::stores {
namespace py = nanobind;

// A connection setting that keys a process-wide client must be text: anything else is refused
// before it can name a server or a key by its printed form.
inline void require_text(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr()))
        rt::raise(PyExc_TypeError, "%s must be a str, not %.100s", what, Py_TYPE(value.ptr())->tp_name);
}

// The UTF-8 bytes of a str (a TypeError for anything else).
inline std::string utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::python_error();
    return std::string(p, static_cast<std::size_t>(n));
}

inline py::str text(const std::string& s) { return py::str(s.c_str(), s.size()); }

// key in container, for a manager's dict of clients.
inline bool holds(py::handle container, py::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::python_error();
    return found == 1;
}

// clients[key], made by `make()` and stored on the first request, for a manager that takes no
// lock: two threads asking at once may both make one, and the one stored last stays.
template <class F>
py::object made_once(py::handle clients, py::handle key, F&& make) {
    if (holds(clients, key)) return clients[key];
    clients[key] = make();
    return clients[key];
}

// Runs `body` holding a manager's threading.Lock (`lock` is the Lock object). acquire() releases
// the GIL while it waits, so a thread holding the lock can finish; the lock is released on every
// exit path.
template <class F>
auto with_lock(py::handle lock, F&& body) {
    lock.attr("acquire"_n)();
    try {
        auto r = body();
        lock.attr("release"_n)();
        return r;
    } catch (...) {
        lock.attr("release"_n)();
        throw;
    }
}

// self.<clients>[key], made by `make()` once: the look-up without the lock finds a complete entry
// or none (an entry is stored whole, under the lock, and never replaced); under self._lock the key
// is looked up again, so two threads asking at once make one client.
template <class F>
py::object made_once_locked(py::handle self, py::handle clients_name, py::handle key, F&& make) {
    if (holds(self.attr(clients_name), key)) return self.attr(clients_name)[key];
    with_lock(self.attr("_lock"_n), [&] {
        py::object clients = self.attr(clients_name);
        if (!holds(clients, key)) clients[key] = make();
        return 0;
    });
    return self.attr(clients_name)[key];
}

// into.update(metadata), with the host's TypeError for metadata that is not a mapping.
inline void merge_metadata(py::dict& into, py::handle metadata) {
    if (PyDict_Update(into.ptr(), metadata.ptr()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            rt::raise(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(metadata.ptr())->tp_name);
        }
        throw py::python_error();
    }
}

// The stored map of one chunk: "content", "document_id", then the chunk's metadata over them.
inline py::dict stored_record(py::handle chunk) {
    py::dict record;
    record["content"_n] = chunk.attr("content"_n);
    record["document_id"_n] = chunk.attr("document_id"_n);
    merge_metadata(record, chunk.attr("metadata"_n));
    return record;
}

// for (chunk, embedding) in zip(chunks, embeddings): body(chunk, embedding). Stops at the end of
// the shorter one, pulling from `chunks` first as zip does.
template <class F>
void for_each_pair(py::handle chunks, py::handle embeddings, F&& body) {
    py::object vectors = py::iter(embeddings);
    for (py::handle chunk : chunks) {
        PyObject* next = PyIter_Next(vectors.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::python_error();
            return;
        }
        py::object embedding = py::steal(next);
        body(chunk, embedding);
    }
}

// Every entry of `record` (any mapping with items) but those under the `skipped` keys, in the
// record's order. An invalid handle among `skipped` stands for no key.
inline py::dict entries_except(py::handle record, std::initializer_list<py::handle> skipped) {
    py::dict kept;
    for (py::handle item : record.attr("items"_n)()) {
        py::object key = item[0];
        bool skip = false;
        for (py::handle k : skipped)
            if (k.is_valid() && rt::equal(key, k)) {
                skip = true;
                break;
            }
        if (!skip) kept[key] = item[1];
    }
    return kept;
}

// Chunk(id=..., content=..., document_id=..., score=..., metadata=...), by keyword.
inline py::object make_chunk(py::handle chunk_class, py::handle id, py::handle content, py::handle document_id,
                             py::handle score, py::handle metadata) {
    return rt::call(chunk_class, rt::kw("id", id), rt::kw("content", content), rt::kw("document_id", document_id),
                    rt::kw("score", score), rt::kw("metadata", metadata));
}

// The chunk of a stored map read back (any mapping with get and items): content and document_id
// default to the empty text, and the metadata is every other entry, in the map's order, but the
// key `hidden` (when given): an entry the store keeps for itself.
inline py::object chunk_from_record(py::handle chunk_class, py::handle id, py::handle score, py::handle record,
                                    py::handle hidden = py::handle()) {
    py::str empty("");
    py::handle content_key = "content"_n, document_key = "document_id"_n;
    py::object get = record.attr("get"_n);
    py::object content = get(content_key, empty);
    py::object document_id = get(document_key, empty);
    py::dict metadata = entries_except(record, {content_key, document_key, hidden});
    return make_chunk(chunk_class, id, content, document_id, score, metadata);
}

// ---- filter translation pieces ------------------------------------------------------------------

// body(key, value) for each entry of one part of a MetadataFilter ("must", "should" or
// "must_not"), in its order; a part that is not a mapping fails on its items().
template <class F>
void for_each_condition(py::handle metadata_filter, py::handle part, F&& body) {
    for (py::handle item : metadata_filter.attr(part).attr("items"_n)()) body(py::object(item[0]), py::object(item[1]));
}

// {key: {op: value}}: one condition of a filter document.
inline py::dict clause(py::handle key, py::handle op, py::handle value) {
    py::dict inner, outer;
    inner[op] = value;
    outer[key] = inner;
    return outer;
}

// The parts of a filter document together: None for none, a single part alone, more under
// {"$and": parts}.
inline py::object all_of(py::list& parts) {
    if (parts.size() == 0) return py::none();
    if (parts.size() == 1) return parts[0];
    py::dict all;
    all["$and"_n] = parts;
    return all;
}

// text += separator + part, without the separator before the first part.
inline void join(std::string& text, const char* separator, const std::string& part) {
    if (!text.empty()) text += separator;
    text += part;
}

// ---- the operations and the module ------------------------------------------------------------

// The result of an operation, or Err(VectorStoreError(str(exc))) for an ordinary failure inside
// it; cancellation and the other BaseExceptions pass through.
inline rt::Task<py::object> guarded(rt::Task<py::object> operation) {
    rt::Outcome r = co_await rt::attempt(std::move(operation));
    if (r.failed()) co_return shared::VectorStoreError.err(r.error());
    co_return r.value();
}

// The three operations of a store over its bodies, each guarded as above. For a client that
// awaits: bodies that are coroutines.
template <rt::Task<py::object> (*Search)(py::object, py::object, py::object, py::object),
          rt::Task<py::object> (*Add)(py::object, py::object, py::object),
          rt::Task<py::object> (*Remove)(py::object, py::object)>
struct AsyncOperations {
    static rt::Task<py::object> asimilarity_search(py::object self, py::object embedding, py::object top_k,
                                                   py::object metadata_filter) {
        return guarded(Search(self, embedding, top_k, metadata_filter));
    }
    static rt::Task<py::object> aadd_chunks(py::object self, py::object chunks, py::object embeddings) {
        return guarded(Add(self, chunks, embeddings));
    }
    static rt::Task<py::object> adelete(py::object self, py::object ids) { return guarded(Remove(self, ids)); }
};

// For a synchronous client: each operation makes its calls on the event loop's thread and
// returns without suspending.
template <py::object (*Search)(py::handle, py::handle, py::handle, py::handle),
          py::object (*Add)(py::handle, py::handle, py::handle), py::object (*Remove)(py::handle, py::handle)>
struct SyncOperations {
    static rt::Task<py::object> asimilarity_search(py::object self, py::object embedding, py::object top_k,
                                                   py::object metadata_filter) {
        co_return shared::guard(shared::VectorStoreError, [&] { return Search(self, embedding, top_k, metadata_filter); });
    }
    static rt::Task<py::object> aadd_chunks(py::object self, py::object chunks, py::object embeddings) {
        co_return shared::guard(shared::VectorStoreError, [&] { return Add(self, chunks, embeddings); });
    }
    static rt::Task<py::object> adelete(py::object self, py::object ids) {
        co_return shared::guard(shared::VectorStoreError, [&] { return Remove(self, ids); });
    }
};

// Defines the operations of `Operations` (AsyncOperations or SyncOperations) on a store class,
// with the port's signatures.
template <class Operations>
rt::ClassBuilder& define_operations(rt::ClassBuilder& store) {
    return store
        .def("asimilarity_search",
             "(self, embedding: list[float], top_k: int = 20, metadata_filter: Optional[MetadataFilter] = None)"
             " -> Result[list[Chunk], VectorStoreError]",
             rt::bind(Operations::asimilarity_search))
        .def("aadd_chunks", "(self, chunks: list[Chunk], embeddings: list[list[float]]) -> Result[list[str], VectorStoreError]",
             rt::bind(Operations::aadd_chunks))
        .def("adelete", "(self, ids: list[str]) -> Result[None, VectorStoreError]", rt::bind(Operations::adelete));
}

// The names a store module imports after its own modules: those its signatures name, the port,
// the results and the managers' metaclass.
inline void import_store_names(rt::Module& m) {
    m.from("typing", {"Any", "Optional"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.query", {"MetadataFilter"});
    m.from("quenlo.domain.interfaces.vector_store", {"VectorStoreAdapter"});
    m.from("quenlo.shared.errors", {"VectorStoreError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});
    m.from("quenlo.shared.singleton", {"SingletonMeta"});
}

}  // namespace quenlo::infrastructure::stores

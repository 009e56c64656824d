// What the database stores share: the checks on connection settings, the lock of a client
// manager, walking chunks beside their embeddings, and the record layout that the key-value
// stores (a payload, metadata or property map per chunk) write and read back:
//
//     {"content": chunk.content, "document_id": chunk.document_id, **chunk.metadata}
//
// so a metadata key "content" or "document_id" wins over the chunk's own field, and a search
// takes those two keys back out and returns every other entry as the chunk's metadata.
#pragma once

#include "runtime/runtime.hpp"

namespace quenlo::infrastructure::stores {
namespace py = nanobind;

// A connection setting that keys a process-wide client must be text: anything else is refused
// before it can name a server or a key by its printed form.
inline void require_text(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr()))
        rt::raise(PyExc_TypeError, "%s must be a str, not %.100s", what, Py_TYPE(value.ptr())->tp_name);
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

// Chunk(id=..., content=..., document_id=..., score=..., metadata=...) from a stored map read
// back (any mapping with get and items): content and document_id default to the empty text, and
// the metadata is every other entry, in the map's order.
inline py::object chunk_from_record(py::handle chunk_class, py::handle id, py::handle score, py::handle record) {
    py::str empty("");
    py::handle content_key = "content"_n, document_key = "document_id"_n;
    py::object get = record.attr("get"_n);
    py::object content = get(content_key, empty);
    py::object document_id = get(document_key, empty);
    py::dict metadata;
    for (py::handle item : record.attr("items"_n)()) {
        py::object key = item[0];
        if (rt::equal(key, content_key) || rt::equal(key, document_key)) continue;
        metadata[key] = item[1];
    }
    return rt::call(chunk_class, rt::kw("id", id), rt::kw("content", content), rt::kw("document_id", document_id),
                    rt::kw("score", score), rt::kw("metadata", metadata));
}

}  // namespace quenlo::infrastructure::stores

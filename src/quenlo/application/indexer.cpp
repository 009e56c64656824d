// quenlo.application.indexer: the write path. Documents are cut into chunks, the chunks embedded in
// batches and each batch written to the store with its vectors, strictly one step after another.
//
// A port's Err ends the call with that very error; nothing is rolled back or retried, so batches
// and documents written before a failure stay written. Two guards keep a bad input from passing
// silently: a batch size below 1 is refused when the indexer is made (the batching could not
// advance), and an embedder that answers with a different number of vectors than it was given
// texts fails the call before that batch is written (the store pairs chunks and vectors by
// position, and would store chunks under the wrong vectors or drop some).
#include "quenlo/shared/result.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

py::object attr(py::handle o, py::handle key) { return rt::steal_or_throw(PyObject_GetAttr(o.ptr(), key.ptr())); }

// A port that answers with something other than Ok or Err broke its contract; say so rather than
// fail on a missing attribute further down.
py::object not_a_result(const shared::ErrorClass& error, const char* operation, py::handle value) {
    py::object text = rt::steal_or_throw(
        PyUnicode_FromFormat("%s returned %s, not Ok or Err", operation, Py_TYPE(value.ptr())->tp_name));
    return error.err(text);
}

void extend(py::handle list, py::handle items) {
    py::object done = rt::steal_or_throw(PyObject_CallMethodOneArg(list.ptr(), "extend"_n.ptr(), items.ptr()));
}

py::object indexer_init(py::object self, py::object embedder, py::object store, py::object chunker,
                        py::object batch_size) {
    // An integer of at least 1 (anything with __index__, as slicing takes it).
    py::object size = rt::steal_or_throw(PyNumber_Index(batch_size.ptr()));
    int below = PyObject_RichCompareBool(size.ptr(), py::int_(1).ptr(), Py_LT);
    if (below < 0) throw py::python_error();
    if (below) rt::raise(PyExc_ValueError, "batch_size must be >= 1, got %S.", size.ptr());
    self.attr("_embedder"_n) = embedder;
    self.attr("_store"_n) = store;
    self.attr("_chunker"_n) = chunker;
    self.attr("_batch_size"_n) = batch_size;
    return py::none();
}

// Consecutive slices of `items`, `size` long (the indexer's batch size when `size` is None or 0),
// the last one holding the rest.
py::object batched(py::object self, py::object items, py::object size) {
    py::object step = rt::truthy(size) ? size : attr(self, "_batch_size"_n);
    // A size past the largest index clips to it: every slice then reaches the end.
    Py_ssize_t n = PyNumber_AsSsize_t(step.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred()) throw py::python_error();
    Py_ssize_t length = PyObject_Length(items.ptr());
    if (length < 0) throw py::python_error();
    py::list out;
    // A negative size gives no slices, as range() with a negative step over 0..len does.
    if (n <= 0) return out;
    for (Py_ssize_t start = 0; start < length; start += n) {
        Py_ssize_t stop = n > PY_SSIZE_T_MAX - start ? PY_SSIZE_T_MAX : start + n;
        py::object slice = rt::steal_or_throw(PySequence_GetSlice(items.ptr(), start, stop));
        if (PyList_Append(out.ptr(), slice.ptr()) < 0) throw py::python_error();
    }
    return out;
}

// The embedder's vectors must pair one to one with the batch: checked before anything is written.
py::object count_mismatch(py::handle embeddings, Py_ssize_t texts) {
    Py_ssize_t vectors = PyObject_Length(embeddings.ptr());
    if (vectors < 0) {
        // Only "has no length" is the port's broken contract; anything else the object raises
        // passes to the caller, as the indexer catches nothing.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::python_error();
        PyErr_Clear();
        py::object text = rt::steal_or_throw(PyUnicode_FromFormat(
            "embed_documents returned %s for %zd texts, not a list of vectors", Py_TYPE(embeddings.ptr())->tp_name,
            texts));
        return shared::EmbeddingError.err(text);
    }
    if (vectors == texts) return py::object();
    py::object text = rt::steal_or_throw(
        PyUnicode_FromFormat("embed_documents returned %zd vectors for %zd texts", vectors, texts));
    return shared::EmbeddingError.err(text);
}

rt::Task<py::object> index_chunks(py::object self, py::object chunks) {
    if (!rt::truthy(chunks)) co_return shared::Ok(py::list());
    py::list ids;
    py::object batches = rt::call(attr(self, "_batched"_n), chunks);
    py::object embedder = attr(self, "_embedder"_n);
    py::object store = attr(self, "_store"_n);
    py::object it = rt::steal_or_throw(PyObject_GetIter(batches.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object batch = py::steal(raw);
        py::list texts;
        py::object chunk_it = rt::steal_or_throw(PyObject_GetIter(batch.ptr()));
        while (PyObject* chunk = PyIter_Next(chunk_it.ptr())) {
            py::object owned = py::steal(chunk);
            if (PyList_Append(texts.ptr(), attr(owned, "content"_n).ptr()) < 0) throw py::python_error();
        }
        if (PyErr_Occurred()) throw py::python_error();

        py::object embedding_pending = rt::call(attr(embedder, "embed_documents"_n), texts);
        py::object embedding = co_await embedding_pending;
        if (shared::is_err(embedding)) co_return shared::Err(attr(embedding, "error"_n));
        if (!shared::is_ok(embedding)) co_return not_a_result(shared::EmbeddingError, "embed_documents", embedding);
        py::object embeddings = attr(embedding, "value"_n);
        if (py::object mismatch = count_mismatch(embeddings, PyList_GET_SIZE(texts.ptr())); mismatch.is_valid())
            co_return mismatch;

        py::object store_pending = rt::call(attr(store, "aadd_chunks"_n), batch, embeddings);
        py::object stored = co_await store_pending;
        if (shared::is_err(stored)) co_return shared::Err(attr(stored, "error"_n));
        if (!shared::is_ok(stored)) co_return not_a_result(shared::VectorStoreError, "aadd_chunks", stored);
        extend(ids, attr(stored, "value"_n));
    }
    if (PyErr_Occurred()) throw py::python_error();
    co_return shared::Ok(ids);
}

rt::Task<py::object> index(py::object self, py::object document) {
    py::object chunker = attr(self, "_chunker"_n);
    if (chunker.is_none())
        rt::raise(PyExc_ValueError,
                  "Indexer.index() requires a chunker. Pass chunker= at construction, or call index_chunks() "
                  "with pre-made chunks.");
    py::object chunked = rt::call(attr(chunker, "chunk"_n), document);
    if (shared::is_err(chunked)) co_return shared::Err(attr(chunked, "error"_n));
    if (!shared::is_ok(chunked)) co_return not_a_result(shared::ChunkingError, "chunk", chunked);
    py::object pending = rt::call(attr(self, "index_chunks"_n), attr(chunked, "value"_n));
    co_return co_await pending;
}

rt::Task<py::object> index_many(py::object self, py::object documents) {
    py::list ids;
    py::object it = rt::steal_or_throw(PyObject_GetIter(documents.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object document = py::steal(raw);
        py::object pending = rt::call(attr(self, "index"_n), document);
        py::object result = co_await pending;
        if (shared::is_err(result)) co_return shared::Err(attr(result, "error"_n));
        if (!shared::is_ok(result))
            rt::raise(PyExc_TypeError, "Indexer.index returned %s, not Ok or Err", Py_TYPE(result.ptr())->tp_name);
        extend(ids, attr(result, "value"_n));
    }
    if (PyErr_Occurred()) throw py::python_error();
    co_return shared::Ok(ids);
}

}  // namespace

QUENLO_MODULE("quenlo.application.indexer", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Optional"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.document", {"Document"});
    m.from("quenlo.domain.interfaces.chunker", {"BaseChunker"});
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.domain.interfaces.vector_store", {"VectorStoreAdapter"});
    m.from("quenlo.shared.errors", {"ChunkingError", "EmbeddingError", "VectorStoreError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("Indexer")
        .doc("Wires chunker → embedder → vector store for indexing.\n"
             "SRP: orchestrate the write path only. Does NOT query or rerank.\n"
             "Two entry points:\n"
             "index(document)       — full pipeline: chunk → embed → store\n"
             "index_chunks(chunks)  — bypass chunker, go straight to embed → store")
        .def("__init__",
             "(self, embedder: BaseEmbedder, store: VectorStoreAdapter, chunker: Optional[BaseChunker] = None, "
             "batch_size: int = 64) -> None",
             rt::bind(indexer_init))
        .def("index_chunks", "(self, chunks: list[Chunk]) -> Result[list[str], EmbeddingError | VectorStoreError]",
             rt::bind(index_chunks),
             "Embed and store pre-made chunks directly.\n"
             "No chunker is invoked — caller owns the chunk content and IDs.\n"
             "Returns stored chunk IDs on success.")
        .def("index",
             "(self, document: Document) -> Result[list[str], ChunkingError | EmbeddingError | VectorStoreError]",
             rt::bind(index),
             "Full pipeline: chunk a Document, then embed and store the chunks.\n"
             "Requires a chunker to have been provided at construction time.")
        .def("index_many",
             "(self, documents: list[Document]) -> Result[list[str], ChunkingError | EmbeddingError | "
             "VectorStoreError]",
             rt::bind(index_many), "Chunk, embed, and store multiple documents sequentially.")
        .def("_batched", "(self, items: list, size: Optional[int] = None) -> list[list]", rt::bind(batched))
        .build();
});

}  // namespace quenlo::application

// quenlo.infrastructure.cache.cached_embedder: a caching layer in front of any embedder. Vectors
// are kept under the SHA-256 of their text, each with the clock reading of its write; a batch
// sends only the texts it holds no fresh vector for, in one call to the wrapped embedder.
//
// Writing into a full cache first removes the entry written longest ago (a hit neither refreshes
// nor moves an entry). Only Ok results are stored; anything else comes back as the wrapped
// embedder gave it. The stored vector is the one handed out: nothing is copied.
#include "native/sha256.hpp"
#include "quenlo/infrastructure/cache/entries.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;

py::object hex_text(const void* data, std::size_t size) {
    const auto hex = native::sha256_hex(data, size);
    return rt::steal_or_throw(PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size())));
}

// _key(text): the digest of the text's strict UTF-8 encoding (a lone surrogate raises
// UnicodeEncodeError, as text.encode("utf-8") does). Anything but a str is encoded by its own
// encode("utf-8"), as the Python expression would be.
py::list new_list(PyObject* list) {
    if (!list) throw py::python_error();
    return py::steal<py::list>(list);
}

py::object text_key(py::handle text) {
    if (PyUnicode_Check(text.ptr())) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(text.ptr()) < 0) throw py::python_error();
#endif
        if (PyUnicode_IS_ASCII(text.ptr())) {  // its own bytes are the encoding
            return hex_text(PyUnicode_DATA(text.ptr()), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
        }
        py::object encoded = rt::steal_or_throw(PyUnicode_AsUTF8String(text.ptr()));
        return hex_text(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    }
    py::object encoded = text.attr("encode"_n)("utf-8");
    Py_buffer view;
    if (PyObject_GetBuffer(encoded.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::python_error();
    py::object key = hex_text(view.buf, static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return key;
}

// The key of the entry written longest ago: the smallest stored_at, the first in the dict's order
// among equals (min() over the keys). An invalid object when the cache is empty.
py::object oldest_key(py::handle cache) {
    if (PyDict_CheckExact(cache.ptr())) {
        // The common case, scanned in place: exact (vector, float) pairs compare without running
        // any Python code, so the dict cannot change under the scan.
        Py_ssize_t pos = 0;
        PyObject *key, *entry;
        PyObject* victim = nullptr;
        double best = 0;
        bool plain = true;
        while (PyDict_Next(cache.ptr(), &pos, &key, &entry)) {
            if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2 || !PyFloat_CheckExact(PyTuple_GET_ITEM(entry, 1))) {
                plain = false;
                break;
            }
            double stored_at = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(entry, 1));
            if (!victim || stored_at < best) {
                victim = key;
                best = stored_at;
            }
        }
        if (plain) return victim ? py::borrow(victim) : py::object();
    }
    // Anything else (a clock giving other numbers, entries a caller put there) by the host's
    // rules, over a snapshot of the items that comparisons running Python code cannot disturb.
    py::object items = rt::steal_or_throw(PySequence_List(cache.attr("items"_n)().ptr()));
    py::object victim, best;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        auto [key, entry] = cache::unpack(PyList_GET_ITEM(items.ptr(), i));
        py::object stored_at = cache::unpack(entry).second;
        if (!victim.is_valid() || cache::compare(stored_at, best, Py_LT)) {
            victim = key;
            best = stored_at;
        }
    }
    return victim;
}

// _evict_if_needed(): before every write, one entry goes when the cache holds max_size or more.
void evict_if_needed(py::handle self) {
    py::object cache = self.attr("_cache"_n);
    if (cache::compare(cache::size_of(cache), self.attr("_max_size"_n), Py_LT)) return;
    py::object victim = oldest_key(cache);
    if (!victim.is_valid())
        rt::raise(PyExc_ValueError, "the cache is full (max_size %R) and holds no entry to evict",
                  self.attr("_max_size"_n).ptr());
    if (PyObject_DelItem(cache.ptr(), victim.ptr()) < 0) throw py::python_error();
}

void write(py::handle self, py::handle key, py::handle vector) {
    evict_if_needed(self);
    cache::store(self.attr("_cache"_n), key, cache::new_entry(globals, vector));
}

py::object embedder_init(py::object self, py::object inner, py::object ttl_seconds, py::object max_size) {
    // Below 1 the first write would find the cache full with nothing to evict, after the inner
    // embedder had already answered: refused here instead.
    if (cache::compare(max_size, py::int_(1), Py_LT))
        rt::raise(PyExc_ValueError, "max_size must be at least 1, got %R", max_size.ptr());
    self.attr("_inner"_n) = inner;
    self.attr("_ttl"_n) = ttl_seconds;
    self.attr("_max_size"_n) = max_size;
    self.attr("_cache"_n) = py::dict();
    return py::none();
}

py::object key_method(py::object self, py::object text) { return text_key(text); }

py::object is_fresh_method(py::object self, py::object stored_at) {
    return py::bool_(cache::is_fresh(globals, self.attr("_ttl"_n), stored_at));
}

py::object evict_method(py::object self) {
    evict_if_needed(self);
    return py::none();
}

rt::Task<py::object> embed_query(py::object self, py::object text) {
    py::object key = text_key(text);
    py::object hit = cache::fresh_value(globals, self.attr("_cache"_n), key, self.attr("_ttl"_n));
    if (hit.is_valid()) co_return shared::Ok(hit);
    py::object result = co_await self.attr("_inner"_n).attr("embed_query"_n)(text);
    if (shared::is_ok(result)) write(self, key, result.attr("value"_n));
    co_return result;
}

rt::Task<py::object> embed_documents(py::object self, py::object texts) {
    // Every key first: a text that cannot be encoded fails before any lookup or inner call.
    py::list items = new_list(PySequence_List(texts.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::list keys;
    for (Py_ssize_t i = 0; i < n; ++i) keys.append(text_key(PyList_GET_ITEM(items.ptr(), i)));

    // Each position judged by itself: a repeated text is looked up, and sent, once per position.
    py::list vectors = new_list(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(vectors.ptr(), i, Py_NewRef(Py_None));
    py::list missing_positions, missing_texts;
    {
        py::object cache = self.attr("_cache"_n);
        py::object ttl = self.attr("_ttl"_n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object hit = cache::fresh_value(globals, cache, PyList_GET_ITEM(keys.ptr(), i), ttl);
            if (hit.is_valid()) {
                if (PyList_SetItem(vectors.ptr(), i, hit.release().ptr()) < 0) throw py::python_error();
            } else {
                missing_positions.append(py::int_(i));
                missing_texts.append(py::borrow(PyList_GET_ITEM(items.ptr(), i)));
            }
        }
    }
    if (PyList_GET_SIZE(missing_positions.ptr()) == 0) co_return shared::Ok(vectors);

    // One inner call for every miss; its Err (or anything but an Ok) stands for the whole batch.
    py::object result = co_await self.attr("_inner"_n).attr("embed_documents"_n)(missing_texts);
    if (!shared::is_ok(result)) co_return result;
    py::object fetched = rt::steal_or_throw(PySequence_List(result.attr("value"_n).ptr()));
    const Py_ssize_t wanted = PyList_GET_SIZE(missing_positions.ptr());
    if (PyList_GET_SIZE(fetched.ptr()) != wanted) {
        // A vector short (or over) would leave a text without its vector, or pair vectors with
        // the wrong texts: nothing is stored and the batch fails as a whole.
        py::object message = rt::steal_or_throw(PyUnicode_FromFormat(
            "The wrapped embedder returned %zd vectors for %zd texts.", PyList_GET_SIZE(fetched.ptr()), wanted));
        co_return shared::EmbeddingError.err(message);
    }
    for (Py_ssize_t j = 0; j < wanted; ++j) {
        py::handle vector = PyList_GET_ITEM(fetched.ptr(), j);
        Py_ssize_t position = PyLong_AsSsize_t(PyList_GET_ITEM(missing_positions.ptr(), j));
        write(self, PyList_GET_ITEM(keys.ptr(), position), vector);
        if (PyList_SetItem(vectors.ptr(), position, py::borrow(vector).release().ptr()) < 0) throw py::python_error();
    }
    co_return shared::Ok(vectors);
}

py::object cache_size(py::object self) { return cache::size_of(self.attr("_cache"_n)); }

py::object clear_cache(py::object self) {
    self.attr("_cache"_n).attr("clear"_n)();
    return py::none();
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.cache.cached_embedder", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("time");
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.shared.errors", {"EmbeddingError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("CachedEmbedder")
        .base(m.get("BaseEmbedder"))
        .doc("Decorator that caches embeddings by text hash to avoid redundant API calls.\n"
             "SRP: caching layer only. Does NOT compute vectors; every text without a fresh vector goes to the "
             "wrapped embedder.\n"
             "Pattern: Decorator.")
        .def("__init__", "(self, inner: BaseEmbedder, ttl_seconds: float = 0, max_size: int = 10000) -> None",
             rt::bind(embedder_init))
        .def("_key", "(self, text: str) -> str", rt::bind(key_method))
        .def("_is_fresh", "(self, stored_at: float) -> bool", rt::bind(is_fresh_method))
        .def("_evict_if_needed", "(self) -> None", rt::bind(evict_method))
        .def("embed_query", "(self, text: str) -> Result[list[float], EmbeddingError]", rt::bind(embed_query))
        .def("embed_documents", "(self, texts: list[str]) -> Result[list[list[float]], EmbeddingError]",
             rt::bind(embed_documents))
        .def("cache_size", "(self) -> int", rt::bind(cache_size))
        .def("clear_cache", "(self) -> None", rt::bind(clear_cache))
        .build();
});

}  // namespace quenlo::infrastructure

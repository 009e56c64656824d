// quenlo.infrastructure.vector_stores.in_memory: the in-process vector store.
//
// The chunks stay Python objects in the list `_chunks`; their embeddings are copied, when added,
// into one native index (`_embeddings`, a _StoredVectors), row i belonging to `_chunks[i]`. A
// search evaluates the metadata filter on the live chunk objects (a caller's later change to a
// chunk's metadata is seen), then scores only the rows that passed, with the GIL released for
// large stores, and turns the few best rows back into chunks.
#include "native/vector_index.hpp"
#include "quenlo/infrastructure/host_values.hpp"
#include "quenlo/shared/result.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <shared_mutex>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

// The native half of a store. Writers (add, delete) hold the GIL and the exclusive lock; a
// search may drop the GIL while it scores, holding the shared lock, so a thread that adds
// meanwhile waits for the scores instead of moving the rows under them.
struct StoredVectors {
    native::VectorIndex index;
    std::shared_mutex mutex;
};

StoredVectors& stored_vectors(py::handle o) {
    if (!py::isinstance<StoredVectors>(o))
        rt::raise(PyExc_TypeError, "_embeddings must be the store's _StoredVectors, not %.100s", Py_TYPE(o.ptr())->tp_name);
    return *py::inst_ptr<StoredVectors>(o);
}

// Below this many components a search keeps the GIL: dropping it costs more than it frees.
constexpr std::size_t kReleaseGilComponents = std::size_t{1} << 16;

py::list row_as_list(const native::VectorIndex& index, std::size_t row) {
    const auto values = index.row(row);
    PyObject* raw = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (!raw) throw py::python_error();
    py::list out = py::steal<py::list>(raw);
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), rt::steal_or_throw(PyFloat_FromDouble(values[i])).release().ptr());
    return out;
}

// ---- metadata filter ---------------------------------------------------------------------

// The host's `a == b` / `a != b`, as a truth value. Exact str and int pairs take the
// interpreter's fast path (their identity implies equality, unlike a float NaN's).
bool host_compare(py::handle a, py::handle b, int op) {
    PyObject *x = a.ptr(), *y = b.ptr();
    const bool plain = (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) ||
                       (PyLong_CheckExact(x) && PyLong_CheckExact(y)) || (x == Py_None && y == Py_None);
    if (plain) {
        const int r = PyObject_RichCompareBool(x, y, op);
        if (r < 0) throw py::python_error();
        return r != 0;
    }
    py::object r = rt::steal_or_throw(PyObject_RichCompare(x, y, op));
    return rt::truthy(r);
}

// One filter applied to many chunks. Each of its mappings is read (`f.must.items()`, ...) the
// first time a chunk needs it, as the per-chunk rule would: a mapping that no chunk reaches is
// never touched, so a broken one only fails a search that gets that far.
class FilterEval {
public:
    explicit FilterEval(py::handle f) : f_(py::borrow(f)) {}

    bool matches(py::handle chunk) {
        if (f_.is_none()) return true;
        static py::handle k_metadata = rt::keep(rt::intern("metadata"));
        py::object meta = rt::steal_or_throw(PyObject_GetAttr(chunk.ptr(), k_metadata.ptr()));
        for (auto& [key, value] : part(must_, "must"))
            if (host_compare(rt::mapping_get(meta, key), value, Py_NE)) return false;
        for (auto& [key, value] : part(must_not_, "must_not"))
            if (host_compare(rt::mapping_get(meta, key), value, Py_EQ)) return false;
        if (should_truthy_ < 0) should_truthy_ = rt::truthy(f_.attr("should")) ? 1 : 0;
        if (should_truthy_ == 0) return true;
        for (auto& [key, value] : part(should_, "should"))
            if (host_compare(rt::mapping_get(meta, key), value, Py_EQ)) return true;
        return false;
    }

private:
    using Pairs = std::vector<std::pair<py::object, py::object>>;
    struct Part {
        bool loaded = false;
        Pairs pairs;
    };

    const Pairs& part(Part& p, const char* name) {
        if (p.loaded) return p.pairs;
        py::object items = f_.attr(name).attr("items")();
        py::object it = rt::steal_or_throw(PyObject_GetIter(items.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object item = py::steal(raw);
            if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
                p.pairs.emplace_back(py::borrow(PyTuple_GET_ITEM(item.ptr(), 0)), py::borrow(PyTuple_GET_ITEM(item.ptr(), 1)));
                continue;
            }
            py::object seq = rt::steal_or_throw(PySequence_Tuple(item.ptr()));
            const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
            if (n < 2) rt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
            if (n > 2) rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
            p.pairs.emplace_back(py::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)), py::borrow(PyTuple_GET_ITEM(seq.ptr(), 1)));
        }
        if (PyErr_Occurred()) throw py::python_error();
        p.loaded = true;
        return p.pairs;
    }

    py::object f_;
    Part must_, must_not_, should_;
    int should_truthy_ = -1;
};

// ---- operations ----------------------------------------------------------------------------

py::object sequence_of(py::handle o, const char* what) {
    PyObject* seq = PySequence_Fast(o.ptr(), "");
    if (seq) return py::steal(seq);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::python_error();
    PyErr_Clear();
    rt::raise(PyExc_TypeError, "%s must be iterable, not %.100s", what, Py_TYPE(o.ptr())->tp_name);
}

py::object search(py::handle self, py::handle embedding, py::handle top_k, py::handle metadata_filter) {
    py::object chunks = sequence_of(self.attr("_chunks"), "_chunks");
    py::object vectors_obj = self.attr("_embeddings");
    StoredVectors& vectors = stored_vectors(vectors_obj);
    // Chunks and rows pair by position; anything beyond the shorter side has no partner.
    const auto pairs = [&] {
        return std::min<std::size_t>(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(chunks.ptr())),
                                     vectors.index.size());
    };

    // 1-2. The filter runs first, on every stored chunk; rejected chunks are never scored.
    const bool every_row = metadata_filter.is_none();
    std::vector<std::size_t> rows;
    if (!every_row) {
        FilterEval filter(metadata_filter);
        for (std::size_t i = 0; i < pairs(); ++i) {
            py::object chunk = py::borrow(PySequence_Fast_GET_ITEM(chunks.ptr(), static_cast<Py_ssize_t>(i)));
            if (filter.matches(chunk)) rows.push_back(i);
        }
    }
    const std::size_t candidates = every_row ? pairs() : rows.size();
    if (candidates == 0) {
        slice_stop_of(top_k);  // an unusable top_k fails even when nothing matched
        return shared::Ok(py::list());
    }

    // 3-6. Score, order and cut in native code.
    std::vector<double> query;
    append_vector(embedding, query, "embedding", -1);
    const native::TopK stop = slice_stop_of(top_k);
    if (every_row && candidates < vectors.index.size()) {
        rows.resize(candidates);
        std::iota(rows.begin(), rows.end(), std::size_t{0});
    }
    const bool use_rows = !every_row || candidates < vectors.index.size();
    const std::size_t avg = vectors.index.components() / std::max<std::size_t>(vectors.index.size(), 1);
    std::vector<native::Scored> hits;
    {
        auto run = [&] {
            std::shared_lock lock(vectors.mutex);
            hits = use_rows ? vectors.index.search_rows(query, stop, rows) : vectors.index.search(query, stop);
        };
        if (candidates * std::max<std::size_t>(std::max(avg, query.size()), 1) >= kReleaseGilComponents) {
            py::gil_scoped_release released;  // only C++ data is touched inside
            run();
        } else {
            run();
        }
    }

    py::list out;
    static py::handle with_score = rt::keep(rt::intern("with_score"));
    for (const native::Scored& hit : hits) {
        if (static_cast<Py_ssize_t>(hit.index) >= PySequence_Fast_GET_SIZE(chunks.ptr()))
            rt::raise(PyExc_RuntimeError, "the store's chunks changed during the search");
        PyObject* chunk = PySequence_Fast_GET_ITEM(chunks.ptr(), static_cast<Py_ssize_t>(hit.index));
        py::object score = rt::steal_or_throw(PyFloat_FromDouble(hit.score));
        out.append(rt::steal_or_throw(PyObject_CallMethodOneArg(chunk, with_score.ptr(), score.ptr())));
    }
    return shared::Ok(out);
}

// Everything is read and checked before anything is stored: a batch is stored whole or not at
// all, so each stored chunk keeps its own embedding.
py::object add(py::handle self, py::handle chunks, py::handle embeddings) {
    py::object chunk_seq = sequence_of(chunks, "chunks");
    py::object vector_seq = sequence_of(embeddings, "embeddings");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(chunk_seq.ptr());
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(vector_seq.ptr());
    if (n != m)
        rt::raise(PyExc_ValueError,
                  "aadd_chunks needs one embedding per chunk: got %zd chunks and %zd embeddings; nothing was stored.", n,
                  m);

    static py::handle id_name = rt::keep(rt::intern("id"));
    py::list ids;
    for (Py_ssize_t i = 0; i < n; ++i)
        ids.append(rt::steal_or_throw(PyObject_GetAttr(PySequence_Fast_GET_ITEM(chunk_seq.ptr(), i), id_name.ptr())));

    std::vector<double> components;
    std::vector<std::size_t> lengths;
    lengths.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < std::min(n, PySequence_Fast_GET_SIZE(vector_seq.ptr())); ++i) {
        py::object row = py::borrow(PySequence_Fast_GET_ITEM(vector_seq.ptr(), i));
        lengths.push_back(append_vector(row, components, "embeddings", i));
    }
    if (static_cast<Py_ssize_t>(lengths.size()) != n)
        rt::raise(PyExc_RuntimeError, "embeddings changed while they were read; nothing was stored.");

    py::object stored_chunks = self.attr("_chunks");
    StoredVectors& vectors = stored_vectors(self.attr("_embeddings"));
    if (!PyList_Check(stored_chunks.ptr())) rt::raise(PyExc_TypeError, "_chunks must be a list, not %.100s", Py_TYPE(stored_chunks.ptr())->tp_name);
    const Py_ssize_t before = PyList_GET_SIZE(stored_chunks.ptr());
    py::object added = rt::steal_or_throw(PySequence_List(chunk_seq.ptr()));
    if (PyList_SetSlice(stored_chunks.ptr(), before, before, added.ptr()) < 0) throw py::python_error();
    try {
        std::unique_lock lock(vectors.mutex);
        vectors.index.append_batch(components, lengths);
    } catch (...) {
        // Out of memory for the rows: take the chunks back out so the two sides stay paired.
        py::error_scope keep_pending_error;
        PyList_SetSlice(stored_chunks.ptr(), before, before + n, nullptr);
        throw;
    }
    return shared::Ok(ids);
}

py::object remove(py::handle self, py::handle ids) {
    py::object wanted = rt::steal_or_throw(PySet_New(ids.ptr()));
    py::object chunks = sequence_of(self.attr("_chunks"), "_chunks");
    StoredVectors& vectors = stored_vectors(self.attr("_embeddings"));
    static py::handle id_name = rt::keep(rt::intern("id"));

    std::vector<std::uint8_t> keep(vectors.index.size(), 0);  // unpaired rows go, as with zip()
    py::list kept;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(chunks.ptr()) && static_cast<std::size_t>(i) < keep.size(); ++i) {
        py::object chunk = py::borrow(PySequence_Fast_GET_ITEM(chunks.ptr(), i));
        py::object id = rt::steal_or_throw(PyObject_GetAttr(chunk.ptr(), id_name.ptr()));
        const int listed = PySet_Contains(wanted.ptr(), id.ptr());
        if (listed < 0) throw py::python_error();
        if (!listed) {
            keep[static_cast<std::size_t>(i)] = 1;
            kept.append(chunk);
        }
    }
    // Nothing has changed until here. The new list goes in first (it is the step that can
    // fail); compacting the rows cannot fail.
    self.attr("_chunks") = kept;
    std::unique_lock lock(vectors.mutex);
    vectors.index.remove_rows(keep);
    return shared::Ok(py::none());
}

// ---- the Python faces ---------------------------------------------------------------------

py::object store_init(py::object self, py::dict kwargs) {
    self.attr("_chunks") = py::list();
    self.attr("_embeddings") = py::type<StoredVectors>()();
    return py::none();
}

rt::Task<py::object> asimilarity_search(py::object self, py::object embedding, py::object top_k,
                                        py::object metadata_filter) {
    co_return shared::guard("VectorStoreError", [&] { return search(self, embedding, top_k, metadata_filter); });
}

rt::Task<py::object> aadd_chunks(py::object self, py::object chunks, py::object embeddings) {
    co_return shared::guard("VectorStoreError", [&] { return add(self, chunks, embeddings); });
}

rt::Task<py::object> adelete(py::object self, py::object ids) {
    co_return shared::guard("VectorStoreError", [&] { return remove(self, ids); });
}

py::object cosine(py::object a, py::object b) {
    std::vector<double> x, y;
    append_vector(a, x, "a", -1);
    append_vector(b, y, "b", -1);
    return py::float_(native::cosine(x, y));
}

py::object matches_filter(py::object chunk, py::object f) { return py::bool_(FilterEval(f).matches(chunk)); }

void bind_stored_vectors(rt::Module& m) {
    // The type is registered once per process; a module body that runs again reuses it.
    py::handle type = py::type<StoredVectors>();
    if (!type.is_valid()) {
        type = py::class_<StoredVectors>(m.obj(), "_StoredVectors",
                                         "Embeddings of an InMemoryVectorStore, copied into one native array.\n"
                                         "Row i is the embedding of the store's _chunks[i]; rows read back as lists.")
                   .def(py::init<>())
                   .def("__len__", [](const StoredVectors& s) { return s.index.size(); })
                   .def("__getitem__",
                        [](const StoredVectors& s, Py_ssize_t i) {
                            const auto n = static_cast<Py_ssize_t>(s.index.size());
                            if (i < 0) i += n;
                            if (i < 0 || i >= n) throw py::index_error("_StoredVectors index out of range");
                            return row_as_list(s.index, static_cast<std::size_t>(i));
                        })
                   // Pickling and copy.deepcopy carry the rows as lists of floats.
                   .def("__getstate__",
                        [](const StoredVectors& s) {
                            py::list rows;
                            for (std::size_t i = 0; i < s.index.size(); ++i) rows.append(row_as_list(s.index, i));
                            return rows;
                        })
                   .def("__setstate__",
                        [](StoredVectors& s, py::handle state) {
                            std::vector<double> components;
                            std::vector<std::size_t> lengths;
                            py::object rows = sequence_of(state, "state");
                            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.ptr()); ++i)
                                lengths.push_back(append_vector(PySequence_Fast_GET_ITEM(rows.ptr(), i), components, "state", i));
                            new (&s) StoredVectors();
                            s.index.append_batch(components, lengths);
                        })
                   .def("memory_bytes", [](const StoredVectors& s) { return s.index.memory_bytes(); },
                        "Bytes reserved by the native storage.")
                   .def_static("simd_path", [] { return native::simd_path(); },
                               "The arithmetic path chosen for this CPU.");
    } else {
        type.attr("__module__") = py::str(m.name().c_str());
    }
    m.set("_StoredVectors", type);
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.vector_stores.in_memory", [](rt::Module& m) {
    m.future_annotations();
    m.import_module("math");
    m.from("typing", {"Any", "Optional"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.query", {"MetadataFilter"});
    m.from("quenlo.domain.interfaces.vector_store", {"VectorStoreAdapter"});
    m.from("quenlo.shared.errors", {"VectorStoreError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});
    bind_stored_vectors(m);

    m.def("_cosine", "(a: list[float], b: list[float]) -> float", rt::bind(cosine));
    m.def("_matches_filter", "(chunk: Chunk, f: Optional[MetadataFilter]) -> bool", rt::bind(matches_filter));

    m.klass("InMemoryVectorStore")
        .base(m.get("VectorStoreAdapter"))
        .doc("In-process vector store backed by a plain list.\n"
             "Supports full MetadataFilter (must / should / must_not).\n"
             "Suitable for testing and small datasets. Not persistent.\n"
             "Pattern: Adapter.")
        .def("__init__", "(self, **kwargs: Any) -> None", rt::bind(store_init))
        .def("asimilarity_search",
             "(self, embedding: list[float], top_k: int = 20, metadata_filter: Optional[MetadataFilter] = None)"
             " -> Result[list[Chunk], VectorStoreError]",
             rt::bind(asimilarity_search))
        .def("aadd_chunks", "(self, chunks: list[Chunk], embeddings: list[list[float]]) -> Result[list[str], VectorStoreError]",
             rt::bind(aadd_chunks))
        .def("adelete", "(self, ids: list[str]) -> Result[None, VectorStoreError]", rt::bind(adelete))
        .build();

    m.from("quenlo.shared.registry", {"AdapterRegistry"});
    m.get("AdapterRegistry").attr("vector_store")().attr("register")("in-memory", m.get("InMemoryVectorStore"));
});

}  // namespace quenlo::infrastructure

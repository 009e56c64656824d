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
#include <optional>
#include <shared_mutex>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

// The native half of a store.
//
// Who touches the rows, and how:
// - A writer (add, delete) changes them holding the GIL and the exclusive lock, and holds the lock
//   only across C++ work: no Python code runs under it, so nothing it does can hand the GIL over.
//   Every write that moves or adds rows bumps `generation`.
// - A search of a small store scores with the GIL held; a search of a large one takes the shared
//   lock with the GIL held, then releases the GIL while it scores, and unlocks before it asks for
//   the GIL again.
// So whoever holds the lock never waits for the GIL, and a thread that holds the GIL may wait for
// the lock: the wait ends when the searches already scoring end (no new one can start while the
// waiter holds the GIL). A search that ran Python code (the filter, the query's numbers) between
// reading the chunks and scoring checks `generation` to learn whether the rows it chose still
// mean the same chunks.
struct StoredVectors {
    native::VectorIndex index;
    std::shared_mutex mutex;
    std::uint64_t generation = 0;
};

StoredVectors& stored_vectors(py::handle o) {
    if (!py::isinstance<StoredVectors>(o))
        rt::raise(PyExc_TypeError, "_embeddings must be the store's _StoredVectors, not %.100s", Py_TYPE(o.ptr())->tp_name);
    return *py::inst_ptr<StoredVectors>(o);
}

// Below this many components a search keeps the GIL: dropping it costs more than it frees.
constexpr std::size_t kReleaseGilComponents = std::size_t{1} << 16;

// How often a search or a delete starts over because the store changed while it ran caller code
// (a filter, an id's __eq__, another thread's write), before it gives up with an error.
constexpr int kAttempts = 8;

py::list row_as_list(const native::VectorIndex& index, std::size_t row) {
    // Copied first: allocating the list can run the garbage collector, and with it a __del__
    // that writes to the store and moves the rows.
    const auto span = index.row(row);
    const std::vector<double> values(span.begin(), span.end());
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
        py::object meta = rt::steal_or_throw(PyObject_GetAttr(chunk.ptr(), "metadata"_n.ptr()));
        for (auto& [key, value] : part(must_, "must"_n))
            if (host_compare(rt::mapping_get(meta, key), value, Py_NE)) return false;
        for (auto& [key, value] : part(must_not_, "must_not"_n))
            if (host_compare(rt::mapping_get(meta, key), value, Py_EQ)) return false;
        if (should_truthy_ < 0) should_truthy_ = rt::truthy(f_.attr("should"_n)) ? 1 : 0;
        if (should_truthy_ == 0) return true;
        for (auto& [key, value] : part(should_, "should"_n))
            if (host_compare(rt::mapping_get(meta, key), value, Py_EQ)) return true;
        return false;
    }

private:
    using Pairs = std::vector<std::pair<py::object, py::object>>;
    struct Part {
        bool loaded = false;
        Pairs pairs;
    };

    const Pairs& part(Part& p, py::handle name) {
        if (p.loaded) return p.pairs;
        py::object items = f_.attr(name).attr("items"_n)();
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

// A tuple of the items as they are now: caller code that later changes the caller's list (an
// id getter, a component's __float__) changes nothing that is being read.
py::object snapshot_of(py::handle o, const char* what) {
    if (PyTuple_CheckExact(o.ptr())) return py::borrow(o);
    py::object seq = sequence_of(o, what);
    return rt::steal_or_throw(PySequence_Tuple(seq.ptr()));
}

Py_ssize_t size_of(py::handle fast_seq) { return PySequence_Fast_GET_SIZE(fast_seq.ptr()); }

// Drops the GIL for the scoring of a large search; the shared lock it was taken under goes
// before the GIL is asked for again, also when the scoring throws.
class ScoreWithoutGil {
public:
    explicit ScoreWithoutGil(std::shared_lock<std::shared_mutex>& lock) : lock_(lock), state_(PyEval_SaveThread()) {}
    ~ScoreWithoutGil() {
        lock_.unlock();
        PyEval_RestoreThread(state_);
    }
    ScoreWithoutGil(const ScoreWithoutGil&) = delete;
    ScoreWithoutGil& operator=(const ScoreWithoutGil&) = delete;

private:
    std::shared_lock<std::shared_mutex>& lock_;
    PyThreadState* state_;
};

// Scores `rows` (every row up to `count` when `rows` is empty) if the rows are still those of
// generation `generation`; false, having scored nothing, when a write came in.
bool score_rows(StoredVectors& vectors, std::uint64_t generation, const std::vector<double>& query,
                native::TopK stop, const std::vector<std::size_t>& rows, std::size_t count,
                std::vector<native::Scored>& hits) {
    if (vectors.generation != generation) return false;
    const std::size_t stored = vectors.index.size();
    const std::size_t avg = vectors.index.components() / std::max<std::size_t>(stored, 1);
    auto run = [&] {
        if (!rows.empty()) {
            hits = vectors.index.search_rows(query, stop, rows);
        } else if (count == stored) {
            hits = vectors.index.search(query, stop);
        } else {
            std::vector<std::size_t> leading(count);
            std::iota(leading.begin(), leading.end(), std::size_t{0});
            hits = vectors.index.search_rows(query, stop, leading);
        }
    };
    const std::size_t candidates = rows.empty() ? count : rows.size();
    if (candidates * std::max<std::size_t>(std::max(avg, query.size()), 1) < kReleaseGilComponents) {
        run();  // the GIL keeps writers out
        return true;
    }
    std::shared_lock lock(vectors.mutex);  // with the GIL held: writers hold the lock only while they hold the GIL
    ScoreWithoutGil released(lock);       // only C++ data is touched inside
    run();
    return true;
}

py::object search(py::handle self, py::handle embedding, py::handle top_k, py::handle metadata_filter) {
    const bool every_row = metadata_filter.is_none();
    std::optional<std::vector<double>> query;  // read once, on the first attempt that gets that far
    native::TopK stop;
    bool snapshot = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        py::object chunks = sequence_of(self.attr("_chunks"_n), "_chunks");
        if (snapshot) chunks = rt::steal_or_throw(PySequence_Tuple(chunks.ptr()));
        py::object vectors_obj = self.attr("_embeddings"_n);  // held: caller code may rebind the attribute
        StoredVectors& vectors = stored_vectors(vectors_obj);
        const std::uint64_t generation = vectors.generation;
        const std::size_t stored = vectors.index.size();
        const Py_ssize_t listed = size_of(chunks);

        // 1-2. The filter runs first, on every stored chunk; rejected chunks are never scored. The
        // chunks that pass are held with their rows: the filter is caller code and may change the
        // list it came from.
        std::vector<std::size_t> rows;
        std::vector<py::object> picked;
        if (!every_row) {
            FilterEval filter(metadata_filter);
            for (Py_ssize_t i = 0; i < size_of(chunks) && static_cast<std::size_t>(i) < stored; ++i) {
                py::object chunk = py::borrow(PySequence_Fast_GET_ITEM(chunks.ptr(), i));
                if (filter.matches(chunk)) {
                    rows.push_back(static_cast<std::size_t>(i));
                    picked.push_back(std::move(chunk));
                }
            }
        }
        const std::size_t paired = std::min(static_cast<std::size_t>(listed), stored);
        if ((every_row ? paired : rows.size()) == 0) {
            slice_stop_of(top_k);  // an unusable top_k fails even when nothing matched
            return shared::Ok(py::list());
        }
        if (!query) {
            std::vector<double> q;
            append_vector(embedding, q, "embedding", -1);
            stop = slice_stop_of(top_k);
            query = std::move(q);
        }

        // 3-6. Score, order and cut in native code, if the rows still are the ones read above. No
        // caller code runs from this check to the end of the scoring.
        if (vectors.generation != generation || size_of(chunks) != listed) continue;
        std::vector<native::Scored> hits;
        if (!score_rows(vectors, generation, *query, stop, rows, paired, hits)) continue;

        // The chunk of each hit, all taken before with_score runs (it is caller code too).
        std::vector<py::object> found;
        found.reserve(hits.size());
        if (every_row) {
            // A large store was scored without the GIL: another thread may have written since,
            // and the list read above may have changed with it (a copy cannot).
            if (!snapshot && (vectors.generation != generation || size_of(chunks) != listed)) {
                snapshot = true;  // the next attempt pairs against a copy and cannot miss
                continue;
            }
            for (const native::Scored& hit : hits)
                found.push_back(py::borrow(PySequence_Fast_GET_ITEM(chunks.ptr(), static_cast<Py_ssize_t>(hit.index))));
        } else {
            for (const native::Scored& hit : hits) {
                const auto at = std::lower_bound(rows.begin(), rows.end(), hit.index) - rows.begin();
                found.push_back(picked[static_cast<std::size_t>(at)]);
            }
        }

        py::list out;
        for (std::size_t i = 0; i < hits.size(); ++i) {
            py::object score = rt::steal_or_throw(PyFloat_FromDouble(hits[i].score));
            out.append(rt::steal_or_throw(PyObject_CallMethodOneArg(found[i].ptr(), "with_score"_n.ptr(), score.ptr())));
        }
        return shared::Ok(out);
    }
    rt::raise(PyExc_RuntimeError,
              "the store was written to while the search read it, %d times in a row (by the filter's "
              "own code or another thread); nothing was returned",
              kAttempts);
}

// Everything is read and checked before anything is stored: a batch is stored whole or not at
// all, so each stored chunk keeps its own embedding. Both inputs are copied first, and the store
// is read only after the last caller code (ids, components) has run.
py::object add(py::handle self, py::handle chunks, py::handle embeddings) {
    py::object chunk_seq = snapshot_of(chunks, "chunks");
    py::object vector_seq = snapshot_of(embeddings, "embeddings");
    const Py_ssize_t n = PyTuple_GET_SIZE(chunk_seq.ptr());
    const Py_ssize_t m = PyTuple_GET_SIZE(vector_seq.ptr());
    if (n != m)
        rt::raise(PyExc_ValueError,
                  "aadd_chunks needs one embedding per chunk: got %zd chunks and %zd embeddings; nothing was stored.", n,
                  m);

    py::list ids;
    for (Py_ssize_t i = 0; i < n; ++i)
        ids.append(rt::steal_or_throw(PyObject_GetAttr(PyTuple_GET_ITEM(chunk_seq.ptr(), i), "id"_n.ptr())));

    std::vector<double> components;
    std::vector<std::size_t> lengths;
    lengths.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        lengths.push_back(append_vector(PyTuple_GET_ITEM(vector_seq.ptr(), i), components, "embeddings", i));

    py::object stored_chunks = self.attr("_chunks"_n);
    py::object vectors_obj = self.attr("_embeddings"_n);
    StoredVectors& vectors = stored_vectors(vectors_obj);
    if (!PyList_Check(stored_chunks.ptr())) rt::raise(PyExc_TypeError, "_chunks must be a list, not %.100s", Py_TYPE(stored_chunks.ptr())->tp_name);
    const Py_ssize_t before = PyList_GET_SIZE(stored_chunks.ptr());
    if (static_cast<std::size_t>(before) != vectors.index.size())
        rt::raise(PyExc_RuntimeError,
                  "the store's _chunks (%zd) and _embeddings (%zu rows) are out of step; nothing was stored.", before,
                  vectors.index.size());
    if (n == 0) return shared::Ok(ids);
    // From here to the end of the write no Python code runs: the list only grows (no object is
    // released), and the rows go in under the lock.
    if (PyList_SetSlice(stored_chunks.ptr(), before, before, chunk_seq.ptr()) < 0) throw py::python_error();
    try {
        std::unique_lock lock(vectors.mutex);
        vectors.index.append_batch(components, lengths);
        ++vectors.generation;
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
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        py::object listed = self.attr("_chunks"_n);
        py::object chunks = snapshot_of(listed, "_chunks");
        py::object vectors_obj = self.attr("_embeddings"_n);
        StoredVectors& vectors = stored_vectors(vectors_obj);
        const std::uint64_t generation = vectors.generation;
        const std::size_t rows = vectors.index.size();

        std::vector<std::uint8_t> keep(rows, 0);  // unpaired rows go, as with zip()
        std::vector<PyObject*> kept;              // borrowed from the snapshot
        const Py_ssize_t pairs = std::min<Py_ssize_t>(PyTuple_GET_SIZE(chunks.ptr()), static_cast<Py_ssize_t>(rows));
        for (Py_ssize_t i = 0; i < pairs; ++i) {
            PyObject* chunk = PyTuple_GET_ITEM(chunks.ptr(), i);
            py::object id = rt::steal_or_throw(PyObject_GetAttr(chunk, "id"_n.ptr()));
            const int hit = PySet_Contains(wanted.ptr(), id.ptr());
            if (hit < 0) throw py::python_error();
            if (!hit) {
                keep[static_cast<std::size_t>(i)] = 1;
                kept.push_back(chunk);
            }
        }

        py::object kept_list = rt::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(kept.size())));
        for (std::size_t i = 0; i < kept.size(); ++i)
            PyList_SET_ITEM(kept_list.ptr(), static_cast<Py_ssize_t>(i), py::borrow(kept[i]).release().ptr());

        // The ids, their hashes and __eq__ were caller code (and allocating the list may have run
        // a __del__): start over if it, or another thread, wrote to the store meanwhile, so that
        // the new list and the kept rows still pair up.
        py::object listed_now = self.attr("_chunks"_n);
        py::object vectors_now = self.attr("_embeddings"_n);
        bool unchanged = listed_now.is(listed) && vectors_now.is(vectors_obj) && vectors.generation == generation;
        if (unchanged && PyList_Check(listed.ptr())) {
            const Py_ssize_t n = PyTuple_GET_SIZE(chunks.ptr());
            unchanged = PyList_GET_SIZE(listed.ptr()) == n;
            for (Py_ssize_t i = 0; unchanged && i < n; ++i)
                unchanged = PyList_GET_ITEM(listed.ptr(), i) == PyTuple_GET_ITEM(chunks.ptr(), i);
        }
        if (!unchanged) continue;

        // The new list goes in first: it is the step that can fail, and then nothing has changed.
        // The old list stays referenced here, so replacing it releases no chunk and runs no
        // __del__ before the rows follow.
        if (PyObject_SetAttr(self.ptr(), "_chunks"_n.ptr(), kept_list.ptr()) < 0) throw py::python_error();
        if (kept.size() != rows) {
            std::unique_lock lock(vectors.mutex);
            vectors.index.remove_rows(keep);  // cannot fail: the mask has one entry per row
            ++vectors.generation;
        }
        return shared::Ok(py::none());
    }
    rt::raise(PyExc_RuntimeError,
              "the store was written to while adelete read it, %d times in a row (by the ids' own code or "
              "another thread); nothing was deleted",
              kAttempts);
}

// ---- the Python faces ---------------------------------------------------------------------

py::object store_init(py::object self, py::dict kwargs) {
    self.attr("_chunks"_n) = py::list();
    self.attr("_embeddings"_n) = py::type<StoredVectors>()();
    return py::none();
}

rt::Task<py::object> asimilarity_search(py::object self, py::object embedding, py::object top_k,
                                        py::object metadata_filter) {
    co_return shared::guard(shared::VectorStoreError, [&] { return search(self, embedding, top_k, metadata_filter); });
}

rt::Task<py::object> aadd_chunks(py::object self, py::object chunks, py::object embeddings) {
    co_return shared::guard(shared::VectorStoreError, [&] { return add(self, chunks, embeddings); });
}

rt::Task<py::object> adelete(py::object self, py::object ids) {
    co_return shared::guard(shared::VectorStoreError, [&] { return remove(self, ids); });
}

py::object cosine(py::object a, py::object b) {
    std::vector<double> x, y;
    append_vector(a, x, "a", -1);
    append_vector(b, y, "b", -1);
    return py::float_(native::cosine(x, y));
}

py::object matches_filter(py::object chunk, py::object f) { return py::bool_(FilterEval(f).matches(chunk)); }

py::tuple search_hook(StoredVectors& s, py::handle query, py::handle top_k, py::handle rows, bool exact) {
    std::vector<double> q;
    append_vector(query, q, "query", -1);
    const native::TopK stop = slice_stop_of(top_k);
    std::vector<std::size_t> picked;
    if (!rows.is_none()) {
        py::object seq = snapshot_of(rows, "rows");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.ptr()); ++i) {
            const Py_ssize_t r = PyNumber_AsSsize_t(PyTuple_GET_ITEM(seq.ptr(), i), PyExc_OverflowError);
            if (r == -1 && PyErr_Occurred()) throw py::python_error();
            if (r < 0) rt::raise(PyExc_ValueError, "rows must not be negative");
            picked.push_back(static_cast<std::size_t>(r));
        }
    }
    // With the GIL held throughout: no writer can run meanwhile.
    const native::Scoring scoring = exact ? native::Scoring::exact : native::Scoring::automatic;
    native::SearchStats stats;
    const std::vector<native::Scored> hits = rows.is_none() ? s.index.search(q, stop, scoring, &stats)
                                                            : s.index.search_rows(q, stop, picked, scoring, &stats);
    py::list out;
    for (const native::Scored& h : hits) out.append(py::make_tuple(h.index, h.score));
    return py::make_tuple(out, stats.screened);
}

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
                            py::object rows = snapshot_of(state, "state");
                            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows.ptr()); ++i)
                                lengths.push_back(append_vector(PyTuple_GET_ITEM(rows.ptr(), i), components, "state", i));
                            // The instance is raw memory until this call succeeds.
                            new (&s) StoredVectors();
                            try {
                                s.index.append_batch(components, lengths);
                            } catch (...) {
                                s.~StoredVectors();
                                throw;
                            }
                        })
                   .def("memory_bytes", [](const StoredVectors& s) { return s.index.memory_bytes(); },
                        "Bytes reserved by the native storage.")
                   .def("_search", &search_hook, py::arg("query"), py::arg("top_k"), py::arg("rows") = py::none(), py::arg("exact") = false,
                        "([(row, score), ...], screened): the index's ranking of the rows (all, or the given\n"
                        "increasing rows), scored by the int8 screen and exact rescoring, or with exact=True\n"
                        "by scoring every row exactly. For checking the two against each other.")
                   .def_static("simd_path", [] { return native::simd_path(); },
                               "The arithmetic path chosen for this CPU.");
    } else {
        type.attr("__module__"_n) = py::str(m.name().c_str());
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

    shared::register_adapter(m, shared::Category::vector_store, "in-memory", m.get("InMemoryVectorStore"));
});

}  // namespace quenlo::infrastructure

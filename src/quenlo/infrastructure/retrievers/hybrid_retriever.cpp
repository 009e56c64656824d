// quenlo.infrastructure.retrievers.hybrid_retriever: several retrievers made into one by
// reciprocal rank fusion.
//
// The sub-retrievers run concurrently through the host's asyncio.gather; the fusion itself (the
// per-id sums, the stable best-first order, the cut) is the native kernel's, over dense integer
// keys that stand for the chunk ids.
#include "native/rank_fusion.hpp"
#include "quenlo/infrastructure/host_values.hpp"
#include "quenlo/shared/result.hpp"

#include <string>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;  // `asyncio` is read from the module per call

py::object hybrid_init(py::object self, py::object retrievers, py::object k) {
    self.attr("_retrievers"_n) = retrievers;
    self.attr("_k"_n) = k;
    return py::none();
}

// Coroutines made before a later retriever failed to make its own never run; closing them
// spares the caller a "never awaited" warning for each.
void close_all(py::handle coroutines) noexcept {
    py::error_scope keep_pending_error;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coroutines.ptr()); ++i) {
        PyObject* r = PyObject_CallMethod(PyList_GET_ITEM(coroutines.ptr(), i), "close", nullptr);
        if (r) Py_DECREF(r);
        else PyErr_Clear();
    }
}

// isinstance(o, cls): it reads o.__class__, which an object may compute, and that may raise.
bool is_instance(py::handle o, PyObject* cls) {
    const int r = PyObject_IsInstance(o.ptr(), cls);
    if (r < 0) throw py::python_error();
    return r != 0;
}

// The result checks answer False when that lookup fails, leaving its error set.
bool checked(bool answer) {
    if (PyErr_Occurred()) throw py::python_error();
    return answer;
}

// One line of the message of a total outage.
std::string describe_failure(py::handle retriever, py::handle outcome) {
    const std::string who = Py_TYPE(retriever.ptr())->tp_name;
    if (is_instance(outcome, PyExc_BaseException))
        return who + " raised " + Py_TYPE(outcome.ptr())->tp_name + ": " + rt::str_of(outcome);
    if (checked(shared::is_err(outcome))) return who + ": " + rt::str_of(outcome.attr("error"_n));
    return who + " returned " + Py_TYPE(outcome.ptr())->tp_name + ", not Ok or Err";
}

std::vector<native::FusedKey> run_fusion(py::handle k, const std::vector<std::int64_t>& keys,
                                         const std::vector<std::size_t>& lengths, native::TopK stop) {
    try {
        // An integer k is added to the rank exactly and converted once, a float k in floats,
        // as the host's own arithmetic would.
        if (PyLong_Check(k.ptr()) || (!PyFloat_Check(k.ptr()) && PyIndex_Check(k.ptr()))) {
            py::object index = rt::steal_or_throw(PyNumber_Index(k.ptr()));
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::python_error();
            if (!overflow) return native::reciprocal_rank_fusion(keys, lengths, static_cast<std::int64_t>(v), stop);
            const double big = PyLong_AsDouble(index.ptr());  // OverflowError beyond float range
            if (big == -1.0 && PyErr_Occurred()) throw py::python_error();
            return native::reciprocal_rank_fusion_float_k(keys, lengths, big, stop);
        }
        const double f = PyFloat_AsDouble(k.ptr());  // TypeError for what is not a number
        if (f == -1.0 && PyErr_Occurred()) throw py::python_error();
        return native::reciprocal_rank_fusion_float_k(keys, lengths, f, stop);
    } catch (const native::division_by_zero& e) {
        rt::raise(PyExc_ZeroDivisionError, "%s", e.what());
    }
}

py::object fuse(py::handle self, py::handle retrievers, py::handle all_results, py::handle top_k) {
    // A copy: the chunks' ids and the results' iterators are caller code, and may change the
    // list that gather returned while it is walked.
    py::object results = rt::steal_or_throw(PySequence_Fast(all_results.ptr(), "gather did not return a sequence"));
    results = rt::steal_or_throw(PySequence_Tuple(results.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(results.ptr());

    py::dict key_of;  // chunk id -> dense key, in first-seen order
    std::vector<std::int64_t> keys;
    std::vector<std::size_t> lengths;
    // Every chunk in walk order; keys[i] belongs to seen[i]. Held in C++, where no caller code
    // can reach it to change it under the walk.
    std::vector<py::object> seen;
    std::vector<std::string> failures;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object outcome = py::borrow(PyTuple_GET_ITEM(results.ptr(), i));
        if (!is_instance(outcome, PyExc_Exception) && checked(shared::is_ok(outcome))) {
            py::object value = outcome.attr("value"_n);
            py::object it = rt::steal_or_throw(PyObject_GetIter(value.ptr()));
            std::size_t count = 0;
            while (PyObject* raw = PyIter_Next(it.ptr())) {
                py::object chunk = py::steal(raw);
                py::object id = rt::steal_or_throw(PyObject_GetAttr(chunk.ptr(), "id"_n.ptr()));
                py::object fresh = py::int_(static_cast<Py_ssize_t>(PyDict_GET_SIZE(key_of.ptr())));
                PyObject* key = PyDict_SetDefault(key_of.ptr(), id.ptr(), fresh.ptr());  // borrowed
                if (!key) throw py::python_error();
                const long long dense = PyLong_AsLongLong(key);  // the dict can be reached, and changed, by caller code
                if (dense == -1 && PyErr_Occurred()) throw py::python_error();
                keys.push_back(dense);
                seen.push_back(std::move(chunk));
                ++count;
            }
            if (PyErr_Occurred()) throw py::python_error();
            lengths.push_back(count);
        } else {
            const Py_ssize_t known = PyList_GET_SIZE(retrievers.ptr());
            py::object who = i < known ? py::borrow(PyList_GET_ITEM(retrievers.ptr(), i)) : py::none();
            failures.push_back("[" + std::to_string(i) + "] " + describe_failure(who, outcome));
        }
    }

    if (keys.empty()) {
        // Every retriever failing is an outage, not "no documents".
        if (n > 0 && static_cast<Py_ssize_t>(failures.size()) == n) {
            std::string message = "All " + std::to_string(n) + (n == 1 ? " retriever" : " retrievers") + " failed: ";
            for (std::size_t i = 0; i < failures.size(); ++i) message += (i ? "; " : "") + failures[i];
            py::object text = rt::steal_or_throw(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
            return shared::RetrievalError.err(text);
        }
        return shared::Ok(py::list());
    }

    const native::TopK stop = slice_stop_of(top_k);
    const std::vector<native::FusedKey> fused = run_fusion(self.attr("_k"_n), keys, lengths, stop);
    py::list out;
    for (const native::FusedKey& f : fused) {
        // The object seen last for an id carries the fused score.
        PyObject* chunk = seen[f.last_position].ptr();
        py::object score = rt::steal_or_throw(PyFloat_FromDouble(f.score));
        out.append(rt::steal_or_throw(PyObject_CallMethodOneArg(chunk, "with_score"_n.ptr(), score.ptr())));
    }
    return shared::Ok(out);
}

rt::Task<py::object> aretrieve(py::object self, py::object query, py::object top_k, py::object metadata_filter) {
    // 1. One coroutine per sub-retriever, each asked for the caller's own top_k and filter.
    py::list retrievers, coroutines;
    try {
        py::object it = rt::steal_or_throw(PyObject_GetIter(self.attr("_retrievers"_n).ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object retriever = py::steal(raw);
            retrievers.append(retriever);
            coroutines.append(rt::call(retriever.attr("aretrieve"_n), query, rt::kw("top_k", top_k),
                                       rt::kw("metadata_filter", metadata_filter)));
        }
        if (PyErr_Occurred()) throw py::python_error();
    } catch (...) {
        close_all(coroutines);
        throw;
    }

    // 2. All at once; an exception comes back as a value in its retriever's place.
    py::object gather = globals["asyncio"_n].attr("gather"_n);
    py::object gathered = rt::call(gather, rt::star(coroutines), rt::kw("return_exceptions", py::handle(Py_True)));
    py::object all_results = co_await gathered;

    // 3-7. Fusion, order, cut, re-scored copies.
    co_return fuse(self, retrievers, all_results, top_k);
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.retrievers.hybrid_retriever", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("asyncio");
    m.from("typing", {"Optional"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.query", {"MetadataFilter"});
    m.from("quenlo.domain.interfaces.retriever", {"BaseRetriever"});
    m.from("quenlo.shared.errors", {"RetrievalError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("HybridRetriever")
        .base(m.get("BaseRetriever"))
        .doc("Combines multiple retrievers via Reciprocal Rank Fusion (RRF).\n"
             "SRP: merge and deduplicate results from N retrievers. Does NOT embed or store.\n"
             "Pattern: Composite.")
        .def("__init__", "(self, retrievers: list[BaseRetriever], k: int = 60) -> None", rt::bind(hybrid_init))
        .def("aretrieve",
             "(self, query: str, top_k: int = 20, metadata_filter: Optional[MetadataFilter] = None)"
             " -> Result[list[Chunk], RetrievalError]",
             rt::bind(aretrieve))
        .build();

    shared::register_adapter(m, shared::Category::retriever, "hybrid", m.get("HybridRetriever"));
});

}  // namespace quenlo::infrastructure

// What the two caches share: entries are (value, stored_at) pairs in a plain dict, stored_at being
// the monotonic clock's reading, in seconds, when the entry was written. The clock is read through
// the cache module's own `time` at every use, so a caller that replaces it is honoured. A time to
// live of zero or less means entries never go stale; otherwise an entry is fresh while its age is
// strictly below the time to live. All arithmetic and comparisons are the host's, so whatever
// numbers a caller passes behave as they would in Python.
#pragma once

#include "quenlo/shared/result.hpp"

#include <utility>

namespace quenlo::infrastructure::cache {
namespace py = nanobind;

inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::python_error();
    return r == 1;
}

// time.monotonic(), through the module's binding of `time`.
inline py::object clock(const rt::Globals& globals) { return globals["time"_n].attr("monotonic"_n)(); }

// `value, stored_at = entry`, with the host's unpacking errors for anything but a pair.
inline std::pair<py::object, py::object> unpack(py::handle entry) {
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2)
        return {py::borrow(PyTuple_GET_ITEM(entry.ptr(), 0)), py::borrow(PyTuple_GET_ITEM(entry.ptr(), 1))};
    py::object items = rt::steal_or_throw(PySequence_Tuple(entry.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n > 2) rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) rt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    return {py::borrow(PyTuple_GET_ITEM(items.ptr(), 0)), py::borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

// (value, clock now): the entry a write stores.
inline py::object new_entry(const rt::Globals& globals, py::handle value) {
    py::object now = clock(globals);
    return py::make_tuple(value, now);
}

// _is_fresh(stored_at) against the time to live `ttl`.
inline bool is_fresh(const rt::Globals& globals, py::handle ttl, py::handle stored_at) {
    if (compare(ttl, py::int_(0), Py_LE)) return true;
    py::object now = clock(globals);
    py::object age = rt::steal_or_throw(PyNumber_Subtract(now.ptr(), stored_at.ptr()));
    return compare(age, ttl, Py_LT);
}

// cache.get(key) for the entry of a key: an invalid object when there is none.
inline py::object lookup(py::handle cache, py::handle key) {
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject* found = PyDict_GetItemWithError(cache.ptr(), key.ptr());  // borrowed
        if (!found && PyErr_Occurred()) throw py::python_error();
        return found ? py::borrow(found) : py::object();
    }
    py::object found = rt::mapping_get(cache, key);
    return found.is_none() ? py::object() : found;
}

// The value of a fresh entry under `key`, or an invalid object for no entry or a stale one.
inline py::object fresh_value(const rt::Globals& globals, py::handle cache, py::handle key, py::handle ttl) {
    py::object entry = lookup(cache, key);
    if (!entry.is_valid()) return entry;
    auto [value, stored_at] = unpack(entry);
    return is_fresh(globals, ttl, stored_at) ? value : py::object();
}

inline void store(py::handle cache, py::handle key, py::handle entry) {
    if (PyObject_SetItem(cache.ptr(), key.ptr(), entry.ptr()) < 0) throw py::python_error();
}

inline py::object size_of(py::handle cache) {
    Py_ssize_t n = PyObject_Size(cache.ptr());
    if (n < 0) throw py::python_error();
    return py::int_(n);
}

}  // namespace quenlo::infrastructure::cache

// Reading host values into the native kernels' types, with the host's own rules and error
// types, for the adapters that hand work to src/native.
#pragma once

#include "native/ranking.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quenlo::infrastructure {
namespace py = nanobind;

// The stop of a prefix slice `items[:top_k]`: None keeps all, anything with __index__ counts
// (bool and numpy integers included), anything else is the host's slice TypeError. Integers
// beyond the machine range saturate, which cuts the same way for any list that fits in memory.
inline native::TopK slice_stop_of(py::handle top_k) {
    if (top_k.is_none()) return std::nullopt;
    if (!PyIndex_Check(top_k.ptr()))
        rt::raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    py::object index = rt::steal_or_throw(PyNumber_Index(top_k.ptr()));
    const Py_ssize_t stop = PyNumber_AsSsize_t(index.ptr(), nullptr);  // saturates
    if (stop == -1 && PyErr_Occurred()) throw py::python_error();
    return static_cast<std::int64_t>(stop);
}

// A vector component as a double. Numbers the host can multiply as reals are accepted (int,
// float, bool, numpy scalars, anything with __float__ or __index__); anything else is a TypeError
// naming where the component sits, e.g. "embeddings[3][7]".
inline double component_of(py::handle item, const char* where, Py_ssize_t row, Py_ssize_t col) {
    PyObject* o = item.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (!PyUnicode_Check(o) && !PyBytes_Check(o)) {
        const double v = PyFloat_AsDouble(o);  // OverflowError for ints beyond float range
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::python_error();
        PyErr_Clear();
    }
    const std::string shown = rt::repr_of(item);
    if (row < 0)
        rt::raise(PyExc_TypeError, "%s[%zd] is not a number: %.200s", where, col, shown.c_str());
    rt::raise(PyExc_TypeError, "%s[%zd][%zd] is not a number: %.200s", where, row, col, shown.c_str());
}

// Appends the components of one vector to `out`; returns how many. Lists and tuples are read
// in place, one-dimensional float buffers (numpy arrays, array.array) are copied directly, any
// other iterable is walked once.
inline std::size_t append_vector(py::handle vector, std::vector<double>& out, const char* where, Py_ssize_t row) {
    PyObject* o = vector.ptr();
    if (!PyList_Check(o) && !PyTuple_Check(o) && PyObject_CheckBuffer(o)) {
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            const char* fmt = view.format ? view.format : "B";
            if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
            const bool is_double = std::strcmp(fmt, "d") == 0, is_float = std::strcmp(fmt, "f") == 0;
            if (view.ndim == 1 && (is_double || is_float)) {
                const std::size_t n = static_cast<std::size_t>(view.shape ? view.shape[0] : view.len / view.itemsize);
                const std::size_t before = out.size();
                try {
                    if (is_double) {
                        const auto* p = static_cast<const double*>(view.buf);
                        out.insert(out.end(), p, p + n);
                    } else {
                        const auto* p = static_cast<const float*>(view.buf);
                        out.insert(out.end(), p, p + n);
                    }
                } catch (...) {
                    PyBuffer_Release(&view);
                    throw;
                }
                PyBuffer_Release(&view);
                return out.size() - before;
            }
            PyBuffer_Release(&view);
        } else {
            PyErr_Clear();
        }
    }
    py::object seq = py::steal(PySequence_Fast(o, ""));
    if (!seq.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::python_error();
        PyErr_Clear();
        const char* type_name = Py_TYPE(o)->tp_name;
        if (row < 0) rt::raise(PyExc_TypeError, "%s must be a sequence of numbers, not %.100s", where, type_name);
        rt::raise(PyExc_TypeError, "%s[%zd] must be a sequence of numbers, not %.100s", where, row, type_name);
    }
    // Grow geometrically: reserving the exact size for each vector of a batch would copy the
    // whole buffer once per vector (quadratic in the batch).
    const std::size_t need = out.size() + static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.ptr()));
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    // Size and item are read afresh at each step: a component's __float__ is arbitrary code
    // and may change the list under us.
    Py_ssize_t i = 0;
    for (; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        if (PyFloat_CheckExact(item)) {
            out.push_back(PyFloat_AS_DOUBLE(item));
        } else {
            py::object hold = py::borrow(item);
            out.push_back(component_of(hold, where, row, i));
        }
    }
    return static_cast<std::size_t>(i);
}

}  // namespace quenlo::infrastructure

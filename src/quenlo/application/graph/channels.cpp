// quenlo.application.graph.channels: the reducers a state field's annotation can name, each a pure
// function from a field's old value and a new value to the combined value.
#include "runtime/runtime.hpp"

namespace quenlo::application::graph {
namespace py = nanobind;

namespace {

// list.extend as `[*x]` does it, with the host's message for a value that is not iterable.
void unpack_into(py::handle list, py::handle iterable) {
    PyObject* r = PyObject_CallMethodOneArg(list.ptr(), "extend"_n.ptr(), iterable.ptr());
    if (r) {
        Py_DECREF(r);
        return;
    }
    PyTypeObject* t = Py_TYPE(iterable.ptr());
    if (PyErr_ExceptionMatches(PyExc_TypeError) && t->tp_iter == nullptr && !PySequence_Check(iterable.ptr())) {
        PyErr_Clear();
        rt::raise(PyExc_TypeError, "Value after * must be an iterable, not %.200s", t->tp_name);
    }
    throw py::python_error();
}

// dict.update as `{**x}` does it, with the host's message for a value that is not a mapping.
void unpack_mapping_into(py::handle dict, py::handle mapping) {
    if (PyDict_Update(dict.ptr(), mapping.ptr()) == 0) return;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        rt::raise(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(mapping.ptr())->tp_name);
    }
    throw py::python_error();
}

py::object overwrite(py::object, py::object new_) { return new_; }

py::object append(py::object old, py::object new_) {
    py::list out;
    unpack_into(out, old);
    out.append(new_);
    return out;
}

py::object extend(py::object old, py::object new_) {
    py::list out;
    unpack_into(out, old);
    unpack_into(out, new_);
    return out;
}

py::object merge_dict(py::object old, py::object new_) {
    py::dict out;
    unpack_mapping_into(out, old);
    unpack_mapping_into(out, new_);
    return out;
}

}  // namespace

QUENLO_MODULE("quenlo.application.graph.channels", [](rt::Module& m) {
    m.set("__doc__", py::str("Channel reducers: pure functions (old_value, new_value) -> merged_value.\n"
                             "\n"
                             "Each reducer combines a state field's old value with a new one and returns the\n"
                             "result; none does I/O or has side effects, and none changes its arguments.\n"
                             "``overwrite`` is the default reducer.\n"));
    m.future_annotations();
    m.from("typing", {"Any"});
    m.def("overwrite", "(_old: Any, new: Any) -> Any", rt::bind(overwrite),
          "Default reducer: the new value replaces the old one.");
    m.def("append", "(old: list, new: Any) -> list", rt::bind(append),
          "A new list: the items of old, then new as one more item.");
    m.def("extend", "(old: list, new: list) -> list", rt::bind(extend),
          "A new list: the items of old, then the items of new.");
    m.def("merge_dict", "(old: dict, new: dict) -> dict", rt::bind(merge_dict),
          "A new mapping: old's entries updated by new's (new wins on shared keys).");
    m.def("add_messages", "(old: list, new: list) -> list", rt::bind(extend),
          "Convenience alias for chat-history channels.");
});

}  // namespace quenlo::application::graph

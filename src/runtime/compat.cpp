/*
 * Loads the copy module's internals once per process and, from 3.13, asks the interpreter's
 * private _suggestions helper for a spelling suggestion. copy_internals imports copy and copyreg
 * outside any C++ static guard and keeps every handle for the process. It publishes the result to
 * g_copy only if no other thread did so first. suggestion caches the helper in a Kept and turns
 * every failure into an invalid object.
 */
#include "runtime/compat.hpp"

namespace quenlo::rt::compat {

namespace {
// Loaded under the GIL alone (no C++ static guard: the imports may hand the GIL over).
CopyInternals g_copy;
bool g_copy_loaded = false;
}  // namespace

const CopyInternals& copy_internals() {
    // Fast path once loaded; only the GIL orders readers and the single writer below.
    if (g_copy_loaded) return g_copy;
    // The imports may hand the GIL to another thread, which can then build its own set; the
    // recheck below keeps whichever finished first, and the other's handles simply stay
    // referenced.
    CopyInternals c = [] {
        py::object copy = import("copy");
        py::object dispatch = copy.attr("_deepcopy_dispatch");
        auto entry = [&](PyTypeObject* t) {
            // A borrowed value; null with no error set means the type has no entry, which becomes
            // a SystemError so the caller always sees a raised exception.
            PyObject* v = PyDict_GetItemWithError(dispatch.ptr(), reinterpret_cast<PyObject*>(t));
            if (!v) {
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_SystemError, "copy._deepcopy_dispatch has no entry for %s", t->tp_name);
                throw py::python_error();
            }
            return keep(py::borrow(v));
        };
        CopyInternals out;
        out.deepcopy = keep(copy.attr("deepcopy"));
        out.dispatch = keep(dispatch);
        out.atomic = keep(copy.attr("_deepcopy_atomic"));
        out.copy_list = entry(&PyList_Type);
        out.copy_tuple = entry(&PyTuple_Type);
        out.copy_dict = entry(&PyDict_Type);
        out.reconstruct = keep(copy.attr("_reconstruct"));
        out.error = keep(copy.attr("Error"));
        out.reductors = keep(import_attr("copyreg", "dispatch_table"));
        return out;
    }();
    if (!g_copy_loaded) {
        g_copy = c;
        g_copy_loaded = true;
    }
    return g_copy;
}

py::object suggestion(py::handle candidates, py::handle name) {
#if PY_VERSION_HEX >= 0x030D0000
    static Kept helper;
    py::handle generate = helper.get([] {
        PyObject* f = nullptr;
        if (PyObject* m = PyImport_ImportModule("_suggestions")) {
            f = PyObject_GetAttrString(m, "_generate_suggestions");
            Py_DECREF(m);
        }
        // A missing module or attribute is cleared and None is kept instead, so the import is not
        // retried at every call.
        if (!f) PyErr_Clear();
        return f ? py::steal(f) : py::none();
    });
    if (generate.is_none()) return py::object();
    PyObject* r = PyObject_CallFunctionObjArgs(generate.ptr(), candidates.ptr(), name.ptr(), nullptr);
    if (!r) {
        // A suggestion is a courtesy: failing to compute one leaves the plain message.
        PyErr_Clear();
        return py::object();
    }
    py::object out = py::steal(r);
    // A None from the helper also means no suggestion.
    return out.is_none() ? py::object() : out;
#else
    (void)candidates;
    (void)name;
    return py::object();
#endif
}

}  // namespace quenlo::rt::compat

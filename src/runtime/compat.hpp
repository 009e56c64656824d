// Private CPython entry points and standard-library internals, in one place. Module files use
// these instead of reaching into the interpreter themselves, so a new interpreter version is
// checked here first: each entry says what it stands for and on which versions it was checked
// (by tests/runtime/test_toolkit.py::test_compat_entry_points and the graph and chunker suites).
//
//     #include "runtime/compat.hpp"
//     PyObject* own = rt::compat::type_lookup(type, "emit"_n.ptr());   // borrowed or null
//     const rt::compat::CopyInternals& copy = rt::compat::copy_internals();
#pragma once

#include "runtime/core.hpp"

namespace quenlo::rt::compat {

// _PyType_Lookup: `name` found along the type's MRO in the types' own namespaces, without
// descriptors' __get__ and without raising; a borrowed reference or null.
// Checked: 3.10, 3.11, 3.12, 3.13.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// _PyObject_GetDictPtr: the address of an instance's __dict__ slot, or null for an object without
// one (or with a __dict__ managed elsewhere that cannot be materialised: an error is then
// cleared). From 3.11 an instance's dict may be managed inline; asking for its address
// materialises it. Checked: 3.10, 3.11, 3.12, 3.13.
inline PyObject** instance_dict_ptr(PyObject* o) {
    PyObject** p = _PyObject_GetDictPtr(o);
    if (!p && PyErr_Occurred()) PyErr_Clear();
    return p;
}

// A type's own namespace (tp_dict). Heap types keep it in tp_dict on every version; from 3.12
// static builtin types keep it per interpreter, reached through PyType_GetDict (new reference).
// Checked: 3.10, 3.11 (tp_dict), 3.12, 3.13 (PyType_GetDict).
inline py::object type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return steal_or_throw(PyType_GetDict(type));
#else
    return py::borrow(type->tp_dict);
#endif
}

// A Python function's own attribute dict (func_dict): null when none was ever set.
// Checked: 3.10, 3.11, 3.12, 3.13.
inline PyObject* function_dict(PyObject* python_function) {
    return reinterpret_cast<PyFunctionObject*>(python_function)->func_dict;
}

// Whether a Python function's code is a coroutine's (`async def`), from its code flags.
// Checked: 3.10, 3.11, 3.12, 3.13.
inline bool is_async_def(PyObject* python_function) {
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(python_function));
    return (code->co_flags & CO_COROUTINE) != 0;
}

// getattr(o, name) that tells absence from failure: 1 and a new reference, 0 and null when the
// attribute is absent (AttributeError cleared), -1 on another error.
// _PyObject_LookupAttr before 3.13, PyObject_GetOptionalAttr from 3.13. Checked: 3.10-3.13.
inline int lookup_attr(PyObject* o, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, out);
#else
    return _PyObject_LookupAttr(o, name, out);
#endif
}

// An exception instance that carries nothing but its type and its own fields: no traceback,
// context, cause or __suppress_context__, no notes (3.11+), no instance __dict__, and empty args.
// Read from PyBaseExceptionObject (cpython/pyerrors.h) without materialising anything.
// Checked: 3.10, 3.11, 3.12, 3.13.
inline bool exception_is_bare(PyObject* exc) {
    auto* b = reinterpret_cast<PyBaseExceptionObject*>(exc);
    return !b->traceback && !b->context && !b->cause && !b->suppress_context && !b->dict
#if PY_VERSION_HEX >= 0x030B0000
           && !b->notes
#endif
           && b->args && PyTuple_CheckExact(b->args) && PyTuple_GET_SIZE(b->args) == 0;
}

// The slot behind a StopIteration's `value` (PyStopIterationObject, cpython/pyerrors.h): a strong
// reference, never null for an instance made by calling StopIteration.
// Checked: 3.10, 3.11, 3.12, 3.13.
inline PyObject*& stop_iteration_value(PyObject* stop_iteration) {
    return reinterpret_cast<PyStopIterationObject*>(stop_iteration)->value;
}

#if PY_VERSION_HEX >= 0x030C0000
// PyErr_SetRaisedException for the thread state at hand, without looking it up again (the
// lookup is a call through the thread-local storage of a shared libpython): `exc`, an exception
// instance whose reference is stolen, becomes the pending error, as _PyErr_SetRaisedException
// sets it (PyThreadState.current_exception, cpython/pystate.h).
// Checked: 3.12, 3.13 (before 3.12 the pending error is a type/value/traceback triple).
inline void set_raised_exception(PyThreadState* ts, PyObject* exc) {
    PyObject* old = ts->current_exception;
    ts->current_exception = exc;
    Py_XDECREF(old);
}
#endif

// The name the interpreter suggests for a misspelt one among `candidates` (a list of str), as in
// "got an unexpected keyword argument 'zz'. Did you mean 'z'?"; an invalid object when it has
// none. From 3.13 the interpreter adds such suggestions to call errors, through the C helper the
// private module _suggestions exposes; before 3.13 there is none.
// Checked: 3.10, 3.11, 3.12 (none), 3.13 (_suggestions._generate_suggestions).
py::object suggestion(py::handle candidates, py::handle name);

// The copy module's internals that a native deep copy follows to copy exactly as
// copy.deepcopy does: the per-type table (copy._deepcopy_dispatch, whose entries take
// (x, memo, deepcopy)), the atomic copier, copy._reconstruct(x, memo, *reduce_value) and
// copy.Error, with copyreg.dispatch_table. Loaded once; the module's own objects, so a test that
// replaces copy.deepcopy is told apart by comparing with `deepcopy`.
// Checked: 3.10, 3.11, 3.12, 3.13 (same names and signatures on each).
struct CopyInternals {
    py::handle deepcopy, dispatch, atomic, copy_list, copy_tuple, copy_dict, reconstruct, error, reductors;
};
const CopyInternals& copy_internals();

}  // namespace quenlo::rt::compat

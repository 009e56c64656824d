// The extension's entry point: multi-phase initialisation, so the interpreter creates the module
// object (with its spec and file) and puts it in sys.modules before the exec step runs; the exec
// step registers the module with nanobind (nanobind::register_module, its public entry for a
// module it did not create), makes the module a package, installs the import finder and runs the
// top package body. Errors of that body propagate as they are, as a Python package's would
// (NB_MODULE would wrap them in an ImportError).
#include "runtime/module.hpp"

#ifndef QUENLO_EXTENSION_ID
#define QUENLO_EXTENSION_ID quenlo
#endif
#define QUENLO_STR2(x) #x
#define QUENLO_STR(x) QUENLO_STR2(x)

namespace {

int quenlo_exec(PyObject* m) {
    if (!nanobind::register_module(m)) return -1;
    return quenlo::rt::exec_extension(m, QUENLO_STR(QUENLO_EXTENSION_ID));
}

PyModuleDef_Slot quenlo_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(quenlo_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr}};

PyModuleDef quenlo_def = {PyModuleDef_HEAD_INIT, QUENLO_STR(QUENLO_EXTENSION_ID), nullptr, 0, nullptr,
                          quenlo_slots, nullptr, nullptr, nullptr};

}  // namespace

#define QUENLO_PYINIT2(id) PyInit_##id
#define QUENLO_PYINIT(id) QUENLO_PYINIT2(id)

extern "C" NB_EXPORT PyObject* QUENLO_PYINIT(QUENLO_EXTENSION_ID)(void) { return PyModuleDef_Init(&quenlo_def); }

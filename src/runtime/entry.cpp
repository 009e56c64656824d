// The extension's entry point: multi-phase initialisation, so the interpreter creates the module
// object and then runs the exec step, which installs the import finder and the top package body.
#include "runtime/module.hpp"

#ifndef QUENLO_EXTENSION_ID
#define QUENLO_EXTENSION_ID quenlo
#endif
#define QUENLO_STR2(x) #x
#define QUENLO_STR(x) QUENLO_STR2(x)

namespace {

int quenlo_exec(PyObject* m) {
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
    if (!nanobind::detail::internals) return -1;
    // Errors of the package body propagate as they are (no wrapping), like a Python package's.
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

extern "C" NB_EXPORT PyObject* QUENLO_PYINIT(QUENLO_EXTENSION_ID)(void) {
    nanobind::detail::init_singletons();
    if (!nanobind::detail::nb_backend_init(QUENLO_STR(QUENLO_EXTENSION_ID))) return nullptr;
    return PyModuleDef_Init(&quenlo_def);
}

// quenlo.infrastructure.checkpointers._safe_pickle: reading stored checkpoints back without
// letting the stored bytes choose code to run.
//
// A pickle names every callable it uses by module and name, and the unpickler resolves each name
// through find_class: what a pickle can call is what find_class handed out, plus the methods the
// opcodes themselves use on the objects those calls made (__new__, __setstate__, append,
// __setitem__). So the whole rule is find_class, which admits
//   - the host's plain data types, by exact module and name: containers, numbers, text, bytes,
//     datetime, uuid, decimal, a few collections types, and the copyreg helpers that older
//     protocols name (they only call __new__/__init__ of their arguments, which a pickle can only
//     have obtained through this same rule);
//   - record classes: dataclasses, pydantic models, enums (and enum members pickled by name),
//     named tuples; and exception classes, since a state keeps failures as values;
// and refuses everything else with CheckpointError before it is called: functions (os.system,
// builtins.eval, builtins.getattr), modules, and every other class (subprocess.Popen, type,
// functools.partial, operator.attrgetter, quenlo's own adapters, whose constructors act on the
// world).
//
// Resolving a name runs no code that the bytes chose:
//   - a module other than quenlo's own is taken from sys.modules and never imported: importing
//     runs a module's top-level code, and the bytes would pick the module. A checkpoint of the
//     caller's records loads once the caller has imported the module defining them, as the
//     caller's own code has before it made those records;
//   - quenlo's own modules are imported on demand: their bodies are this extension's own and
//     only define names and register adapters;
//   - names are read from the namespaces themselves (no module __getattr__, no descriptor, no
//     metaclass __getattr__), and the class tests walk the MRO in C rather than calling
//     issubclass or hasattr, which would run __subclasscheck__ or __getattr__ hooks.
#include "quenlo/infrastructure/checkpointers/safe_pickle.hpp"
#include "quenlo/shared/result.hpp"
#include "runtime/compat.hpp"

#include <cstdarg>
#include <string_view>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;  // io, the unpickler and _encode_latin1 are read from the module per call

// _compat_pickle.NAME_MAPPING: older spellings of the host's names. The host's own constant
// table, never rebound, so it is captured at first use.
rt::Kept renamed;
py::handle renamed_names() {
    return renamed.get([] { return rt::import_attr("_compat_pickle", "NAME_MAPPING"); });
}

// Raises CheckpointError("Refusing to load checkpoint: <detail>"), chained to `cause` when given.
[[noreturn]] void refuse(py::handle cause, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyObject* detail = PyUnicode_FromFormatV(format, args);
    va_end(args);
    py::object text = rt::steal_or_throw(detail);
    py::object message = rt::steal_or_throw(PyUnicode_FromFormat("Refusing to load checkpoint: %U", text.ptr()));
    py::object error = shared::CheckpointError(message);
    if (cause.is_valid()) {
        PyException_SetCause(error.ptr(), py::borrow(cause).release().ptr());
        PyException_SetContext(error.ptr(), py::borrow(cause).release().ptr());
    }
    rt::raise_object(error);
}

// A name read from a namespace dictionary without running anything but the keys' own hashing
// and comparison (the keys here are str); an invalid object when it is absent.
py::object dict_item(PyObject* dict, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (v) return py::borrow(v);
    if (PyErr_Occurred()) throw py::python_error();
    return py::object();
}

// An attribute looked up along a class's MRO without invoking descriptors or hooks.
bool type_defines(PyTypeObject* type, py::handle name) {
    return rt::compat::type_lookup(type, name.ptr()) != nullptr;
}

// A class from an already-imported module, read from its namespace: invalid when the module or
// the name is absent.
py::object imported_class(py::handle module, py::handle name) {
    PyObject* modules = PyImport_GetModuleDict();
    py::object mod = dict_item(modules, module.ptr());
    if (!mod.is_valid() || !PyModule_Check(mod.ptr())) return py::object();
    py::object found = dict_item(PyModule_GetDict(mod.ptr()), name.ptr());
    if (found.is_valid() && !PyType_Check(found.ptr())) return py::object();
    return found;
}

bool subclass_of(PyTypeObject* type, py::handle base) {
    return base.is_valid() && PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(base.ptr()));
}

// A record class (dataclass, pydantic model, enum, named tuple) or an exception class.
bool is_record_class(py::handle o) {
    if (!PyType_Check(o.ptr())) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(o.ptr());
    if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) return true;
    if (type_defines(type, "__dataclass_fields__"_n)) return true;
    if (PyType_IsSubtype(type, &PyTuple_Type) && type_defines(type, "_fields"_n)) return true;
    // Looked up afresh: until pydantic is imported no class in the process can be a model.
    if (subclass_of(type, imported_class("enum"_n, "Enum"_n))) return true;
    if (subclass_of(type, imported_class("pydantic.main"_n, "BaseModel"_n))) return true;
    return false;
}

// An enum member that a pickle names directly (module.Class.MEMBER or a module-level alias).
bool is_enum_member(py::handle o) {
    return !PyType_Check(o.ptr()) && subclass_of(Py_TYPE(o.ptr()), imported_class("enum"_n, "Enum"_n));
}

// The host's plain data types, by the exact module and name a pickle uses for them.
struct PlainName {
    const char* module;
    const char* name;
};
constexpr PlainName k_plain[] = {
    {"builtins", "dict"},          {"builtins", "list"},           {"builtins", "tuple"},
    {"builtins", "set"},           {"builtins", "frozenset"},      {"builtins", "bytes"},
    {"builtins", "bytearray"},     {"builtins", "str"},            {"builtins", "int"},
    {"builtins", "float"},         {"builtins", "complex"},        {"builtins", "bool"},
    {"builtins", "object"},        {"builtins", "range"},          {"builtins", "slice"},
    {"builtins", "Ellipsis"},      {"builtins", "NotImplemented"}, {"datetime", "date"},
    {"datetime", "time"},          {"datetime", "datetime"},       {"datetime", "timedelta"},
    {"datetime", "timezone"},      {"uuid", "UUID"},               {"uuid", "SafeUUID"},
    {"decimal", "Decimal"},        {"collections", "OrderedDict"}, {"collections", "defaultdict"},
    {"collections", "deque"},      {"collections", "Counter"},     {"copyreg", "_reconstructor"},
    {"copyreg", "__newobj__"},     {"copyreg", "__newobj_ex__"},
};

// The standard-library object for a plain name, or invalid. These modules are the host's own
// and are imported by name here (never by a name the bytes supplied).
py::object plain_global(std::string_view module, std::string_view name) {
    for (const PlainName& p : k_plain)
        if (module == p.module && name == p.name) return rt::import_attr(p.module, p.name);
    // Protocols up to 2 write bytes as _codecs.encode(text, "latin1"); only that use is served.
    if (module == "_codecs" && name == "encode") return globals["_encode_latin1"_n];
    return py::object();
}

// The UTF-8 text of a name the bytes supplied (alive as long as `text`); a name that is not
// valid text (lone surrogates) names nothing that could be admitted.
std::string_view view_of(py::handle text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) {
        py::python_error failure;
        if (!failure.matches(PyExc_Exception)) throw failure;
        refuse(failure.value(), "global name %R is not valid text.", text.ptr());
    }
    return std::string_view(s, static_cast<std::size_t>(n));
}

// The module a pickle names: quenlo's own are imported, any other must be imported already.
py::object module_named(py::handle module, std::string_view text, py::handle name) {
    const bool own = text == "quenlo" || text.substr(0, 7) == "quenlo.";
    if (own) {
        PyObject* mod = PyImport_Import(module.ptr());
        if (mod) return py::steal(mod);
        py::python_error failure;
        if (!failure.matches(PyExc_Exception)) throw failure;
        refuse(failure.value(), "module '%U' (for '%U') cannot be imported.", module.ptr(), name.ptr());
    }
    py::object mod = dict_item(PyImport_GetModuleDict(), module.ptr());
    if (!mod.is_valid())
        refuse(py::handle(), "module '%U' (for '%U') is not imported; import it before loading the checkpoint.",
               module.ptr(), name.ptr());
    if (!PyModule_Check(mod.ptr()))
        refuse(py::handle(), "'%U' in sys.modules is not a module.", module.ptr());
    return mod;
}

// module.Qual.Name: the first part from the module's namespace, each further part from the
// namespace of the class before it (a nested class, or an enum member).
py::object resolve(py::handle module, py::handle module_text, py::handle name) {
    py::object parts = rt::steal_or_throw(PyUnicode_Split(name.ptr(), "."_n.ptr(), -1));
    py::object current;
    const Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = PyList_GET_ITEM(parts.ptr(), i);
        py::object ns;
        if (i == 0) {
            ns = py::borrow(PyModule_GetDict(module.ptr()));
        } else if (PyType_Check(current.ptr()) &&
                   PyType_HasFeature(reinterpret_cast<PyTypeObject*>(current.ptr()), Py_TPFLAGS_HEAPTYPE)) {
            ns = rt::compat::type_dict(reinterpret_cast<PyTypeObject*>(current.ptr()));
        }
        py::object next = ns.is_valid() ? dict_item(ns.ptr(), part) : py::object();
        if (!next.is_valid())
            refuse(py::handle(), "'%U.%U' does not exist.", module_text.ptr(), name.ptr());
        current = next;
    }
    return current;
}

py::object find_class(py::object self, py::object module, py::object name) {
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr()))
        refuse(py::handle(), "global %R.%R is not a name.", module.ptr(), name.ptr());
    // Protocols 0-2 write some of the host's names as their older spellings
    // ("exceptions.ValueError", "__builtin__.set"); they are read under today's names, by the
    // host's own table, as the default unpickler reads them.
    py::object today = rt::mapping_get(renamed_names(), py::make_tuple(module, name));
    if (PyTuple_Check(today.ptr()) && PyTuple_GET_SIZE(today.ptr()) == 2 &&
        PyUnicode_Check(PyTuple_GET_ITEM(today.ptr(), 0)) && PyUnicode_Check(PyTuple_GET_ITEM(today.ptr(), 1))) {
        module = py::borrow(PyTuple_GET_ITEM(today.ptr(), 0));
        name = py::borrow(PyTuple_GET_ITEM(today.ptr(), 1));
    } else if (PyUnicode_CompareWithASCIIString(module.ptr(), "__builtin__") == 0) {
        module = py::borrow("builtins"_n);
    } else if (PyUnicode_CompareWithASCIIString(module.ptr(), "copy_reg") == 0) {
        module = py::borrow("copyreg"_n);
    }
    const std::string_view mod_text = view_of(module), name_text = view_of(name);
    py::object plain = plain_global(mod_text, name_text);
    if (plain.is_valid()) return plain;

    py::object mod = module_named(module, mod_text, name);
    py::object found = resolve(mod, module, name);
    if (is_record_class(found) || is_enum_member(found)) return found;
    refuse(py::handle(), "'%U.%U' is not a plain data type, record class or exception class.", module.ptr(),
           name.ptr());
}

py::object encode_latin1(py::object text, py::object encoding) {
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(encoding.ptr()) ||
        (PyUnicode_CompareWithASCIIString(encoding.ptr(), "latin1") != 0 &&
         PyUnicode_CompareWithASCIIString(encoding.ptr(), "latin-1") != 0))
        refuse(py::handle(), "_codecs.encode is only read back for latin-1 text.");
    return rt::steal_or_throw(PyUnicode_AsLatin1String(text.ptr()));
}

py::object loads(py::object data) {
    // As pickle.loads: bytes-like input only (a BytesIO would take None as empty input).
    if (!PyObject_CheckBuffer(data.ptr()))
        rt::raise(PyExc_TypeError, "a bytes-like object is required, not '%.200s'", Py_TYPE(data.ptr())->tp_name);
    py::object buffer = globals["io"_n].attr("BytesIO"_n)(data);
    return globals["RestrictedUnpickler"_n](buffer).attr("load"_n)();
}

}  // namespace

py::object restricted_loads(py::handle data) {
    py::object fn = rt::import_attr("quenlo.infrastructure.checkpointers._safe_pickle", "loads");
    return fn(data);
}

QUENLO_MODULE("quenlo.infrastructure.checkpointers._safe_pickle", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("io");
    m.import_module("pickle");
    m.from("quenlo.shared.errors", {"CheckpointError"});

    m.klass("RestrictedUnpickler")
        .base(m.get("pickle").attr("Unpickler"))
        .doc("Unpickler for stored checkpoints: rebuilds the host's plain data types, record classes\n"
             "(dataclasses, pydantic models, enums, named tuples) and exception classes; any other\n"
             "global raises CheckpointError before it is called. Modules outside quenlo are never\n"
             "imported: they must already be in sys.modules.")
        .def("find_class", "(self, module: str, name: str) -> Any", rt::bind(find_class))
        .build();
    m.def("_encode_latin1", "(text: str, encoding: str) -> bytes", rt::bind(encode_latin1),
          "_codecs.encode as protocols 0-2 use it for bytes: latin-1 text only.");
    m.def("loads", "(data: bytes) -> Any", rt::bind(loads),
          "pickle.loads through RestrictedUnpickler.");
});

}  // namespace quenlo::infrastructure

#include "runtime/function.hpp"

#include <array>
#include <stdexcept>

namespace quenlo::rt {

enum class Kind : unsigned char { PositionalOnly = 0, PositionalOrKeyword = 1, VarPositional = 2, KeywordOnly = 3, VarKeyword = 4 };

struct Param {
    PyObject* name;     // interned, owned
    PyObject* default_; // owned, or null when required
    Kind kind;
};

struct FunctionData {
    Binding binding;
    std::vector<Param> params;
    Py_ssize_t n_positional = 0;  // positional-only + positional-or-keyword
    Py_ssize_t n_pos_defaults = 0;
    int var_pos = -1;
    int var_kw = -1;
    PyObject* qualname = nullptr;
};

namespace detail {
PyObject* qualname_of(FunctionData* f) { return f->qualname; }
void* target_of(FunctionData* f) { return f->binding.target; }
}  // namespace detail

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    FunctionData* data;  // lives as long as the process: functions are module-level definitions
};

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    return PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0;
}

// Python's wording for missing arguments: 'a', 'a' and 'b', 'a', 'b', and 'c'.
PyObject* missing_error(FunctionData* f, const std::vector<PyObject*>& names, bool keyword_only) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        list += "'";
        list += PyUnicode_AsUTF8(names[i]);
        list += "'";
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %s", f->qualname, names.size(),
                 keyword_only ? "keyword-only" : "positional", names.size() == 1 ? "" : "s", list.c_str());
    return nullptr;
}

PyObject* too_many_positional(FunctionData* f, Py_ssize_t given) {
    Py_ssize_t max = f->n_positional, min = f->n_positional - f->n_pos_defaults;
    if (min == max)
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname, max,
                     max == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    else
        PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given", f->qualname,
                     min, max, given, given == 1 ? "was" : "were");
    return nullptr;
}

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionData* f = as_fn(self)->data;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t nparams = f->params.size();
    std::array<PyObject*, 12> small{};
    std::vector<PyObject*> big;
    PyObject** slots = small.data();
    if (nparams > small.size()) {
        big.assign(nparams, nullptr);
        slots = big.data();
    }
    py::object varargs, varkw;

    Py_ssize_t npos = nargs < f->n_positional ? nargs : f->n_positional;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
    if (nargs > f->n_positional) {
        if (f->var_pos < 0) return too_many_positional(f, nargs);
        varargs = py::steal(PyTuple_New(nargs - f->n_positional));
        if (!varargs.is_valid()) return nullptr;
        for (Py_ssize_t i = f->n_positional; i < nargs; ++i)
            PyTuple_SET_ITEM(varargs.ptr(), i - f->n_positional, Py_NewRef(args[i]));
    }

    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            size_t j = 0;
            bool positional_only_clash = false;
            for (; j < nparams; ++j) {
                const Param& p = f->params[j];
                if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword) continue;
                if (!same_name(p.name, key)) continue;
                if (p.kind == Kind::PositionalOnly) {
                    positional_only_clash = true;
                    continue;
                }
                break;
            }
            if (j < nparams) {
                if (slots[j]) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname, key);
                    return nullptr;
                }
                slots[j] = value;
                continue;
            }
            if (f->var_kw >= 0) {
                if (!varkw.is_valid()) varkw = py::steal(PyDict_New());
                if (!varkw.is_valid() || PyDict_SetItem(varkw.ptr(), key, value) < 0) return nullptr;
                continue;
            }
            if (positional_only_clash)
                PyErr_Format(PyExc_TypeError,
                             "%U() got some positional-only arguments passed as keyword arguments: '%U'", f->qualname,
                             key);
            else
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, key);
            return nullptr;
        }
    }

    std::vector<PyObject*> missing_pos, missing_kw;
    for (size_t j = 0; j < nparams; ++j) {
        const Param& p = f->params[j];
        if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword || slots[j]) continue;
        if (p.default_)
            slots[j] = p.default_;
        else if (p.kind == Kind::KeywordOnly)
            missing_kw.push_back(p.name);
        else
            missing_pos.push_back(p.name);
    }
    if (!missing_pos.empty()) return missing_error(f, missing_pos, false);
    if (!missing_kw.empty()) return missing_error(f, missing_kw, true);
    if (f->var_pos >= 0) {
        if (!varargs.is_valid()) varargs = py::steal(PyTuple_New(0));
        slots[f->var_pos] = varargs.ptr();
    }
    if (f->var_kw >= 0) {
        if (!varkw.is_valid()) varkw = py::steal(PyDict_New());
        if (!varkw.is_valid()) return nullptr;
        slots[f->var_kw] = varkw.ptr();
    }
    return f->binding.trampoline(f, slots);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->data->qualname, self);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_fn(self)->dict);
    return 0;
}

int fn_clear(PyObject* self) {
    Py_CLEAR(as_fn(self)->dict);
    return 0;
}

void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_fn(self)->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(as_fn(self)->dict);
    Py_TYPE(self)->tp_free(self);
}

// Functions pickle and copy by reference, as Python functions do: by module and qualified name.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    PyObject* name = PyDict_GetItemString(as_fn(self)->dict, "__qualname__");
    return Py_NewRef(name ? name : as_fn(self)->data->qualname);
}

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyGetSetDef fn_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Process-lifetime references (never released: static destructors run after the interpreter).
py::handle g_compile_flags;

// Compiles "def _(<sig>): pass" so the host parses the signature and evaluates the defaults.
py::object signature_function(const char* sig, py::handle globals) {
    if (!g_compile_flags.is_valid())
        g_compile_flags = keep(import_attr("__future__", "annotations").attr("compiler_flag"));
    std::string src = std::string("def _quenlo_signature") + sig + ":\n    pass\n";
    PyCompilerFlags flags{static_cast<int>(PyLong_AsLong(g_compile_flags.ptr())), PY_MINOR_VERSION};
    py::object code = steal_or_throw(Py_CompileStringFlags(src.c_str(), "<signature>", Py_file_input, &flags));
    py::dict locals;
    py::object g = globals.is_valid() && !globals.is_none() ? py::borrow(globals) : py::object(py::dict());
    if (PyDict_GetItemString(g.ptr(), "__builtins__") == nullptr)
        PyDict_SetItemString(g.ptr(), "__builtins__", PyEval_GetBuiltins());
    steal_or_throw(PyEval_EvalCode(code.ptr(), g.ptr(), locals.ptr()));
    return py::borrow(locals["_quenlo_signature"]);
}

py::handle g_inspect_signature;

}  // namespace

py::object make_function(const FunctionOptions& opts, Binding binding) {
    init_function_type();
    py::object proto = signature_function(opts.signature, opts.globals);
    if (!g_inspect_signature.is_valid()) g_inspect_signature = import_attr("inspect", "signature").release();
    py::object sig = g_inspect_signature(proto);

    auto* data = new FunctionData();
    data->binding = binding;
    std::string qualname = opts.qualname.empty() ? std::string(opts.name) : opts.qualname;
    data->qualname = PyUnicode_InternFromString(qualname.c_str());
    py::object empty = sig.attr("empty");
    py::object params = sig.attr("parameters").attr("values")();
    for (py::handle p : params) {
        Param param{};
        param.name = PyUnicode_InternFromString(str_of(p.attr("name")).c_str());
        param.kind = static_cast<Kind>(py::cast<int>(p.attr("kind")));
        py::object d = p.attr("default");
        param.default_ = d.is(empty) ? nullptr : d.release().ptr();
        if (param.kind == Kind::PositionalOnly || param.kind == Kind::PositionalOrKeyword) {
            ++data->n_positional;
            if (param.default_) ++data->n_pos_defaults;
        }
        if (param.kind == Kind::VarPositional) data->var_pos = static_cast<int>(data->params.size());
        if (param.kind == Kind::VarKeyword) data->var_kw = static_cast<int>(data->params.size());
        data->params.push_back(param);
    }
    if (data->params.size() != binding.arity)
        throw std::logic_error(qualname + ": the C++ body takes " + std::to_string(binding.arity) +
                               " parameters but the signature declares " + std::to_string(data->params.size()));

    auto* fo = reinterpret_cast<FunctionObject*>(PyType_GenericAlloc(&FunctionType, 0));
    if (!fo) throw py::python_error();
    fo->vectorcall = fn_vectorcall;
    fo->data = data;
    fo->weakrefs = nullptr;
    fo->dict = PyDict_New();
    py::object fn = py::steal(reinterpret_cast<PyObject*>(fo));
    py::handle dict(fo->dict);
    dict["__name__"] = py::str(opts.name);
    dict["__qualname__"] = py::handle(data->qualname);
    dict["__module__"] = opts.module_name.is_valid() ? py::borrow(opts.module_name) : py::object(py::none());
    dict["__doc__"] = opts.doc ? py::object(py::str(opts.doc)) : py::object(py::none());
    dict["__signature__"] = sig;
    dict["__annotations__"] = proto.attr("__annotations__");
    dict["__defaults__"] = proto.attr("__defaults__");
    dict["__kwdefaults__"] = proto.attr("__kwdefaults__");
    // typing.get_type_hints resolves a function's annotation texts in its __globals__, as for a
    // function written in Python: the namespace of the module that defines it.
    if (opts.globals.is_valid() && !opts.globals.is_none()) dict["__globals__"] = opts.globals;
    if (binding.is_async) {
        // Let asyncio.iscoroutinefunction / inspect.iscoroutinefunction recognise it.
        py::object coroutines = import("asyncio.coroutines");
        if (PyObject_HasAttrString(coroutines.ptr(), "_is_coroutine"))
            dict["_is_coroutine"] = coroutines.attr("_is_coroutine");
        py::object inspect = import("inspect");
        if (PyObject_HasAttrString(inspect.ptr(), "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(fn);
    }
    return fn;
}

void mark_abstract(py::handle fn) {
    if (PyObject_SetAttrString(fn.ptr(), "__isabstractmethod__", Py_True) < 0) throw py::python_error();
}

bool is_function(py::handle o) { return Py_TYPE(o.ptr()) == &FunctionType; }

void init_function_type() {
    static bool done = false;
    if (done) return;
    FunctionType.tp_name = "function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = fn_descr_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    FunctionType.tp_traverse = fn_traverse;
    FunctionType.tp_clear = fn_clear;
    FunctionType.tp_dealloc = fn_dealloc;
    FunctionType.tp_repr = fn_repr;
    FunctionType.tp_getset = fn_getset;
    FunctionType.tp_methods = fn_methods;
    if (PyType_Ready(&FunctionType) < 0) throw py::python_error();
    done = true;
}

}  // namespace quenlo::rt

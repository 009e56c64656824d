#include "runtime/function.hpp"

#include "runtime/compat.hpp"

#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace quenlo::rt {

enum class Kind : unsigned char { PositionalOnly = 0, PositionalOrKeyword = 1, VarPositional = 2, KeywordOnly = 3, VarKeyword = 4 };

struct Param {
    py::object name;      // interned
    py::object default_;  // invalid when required
    Kind kind;
};

struct FunctionData {
    Binding binding;
    std::vector<Param> params;
    Py_ssize_t n_positional = 0;  // positional-only + positional-or-keyword
    Py_ssize_t n_pos_defaults = 0;
    int var_pos = -1;
    int var_kw = -1;
    py::object qualname;
    std::string signature;  // the declared text, compiled by the host on demand
    py::object globals;     // where the host compiles it: the defining module's namespace
    bool compiled = false;  // __signature__ and its companions are in the function's __dict__
    bool plain = false;     // positional parameters only: a call with that many positional
                            // arguments and no keywords binds them as they come
};

namespace detail {
PyObject* qualname_of(FunctionData* f) { return f->qualname.ptr(); }
void* target_of(FunctionData* f) { return f->binding.target; }
PyObject* data_of(FunctionData* f) { return f->binding.data.is_valid() ? f->binding.data.ptr() : Py_None; }
}  // namespace detail

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    FunctionData* data;  // owned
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
        const char* text = PyUnicode_AsUTF8(names[i]);
        if (!text) return nullptr;
        list += "'";
        list += text;
        list += "'";
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %s", f->qualname.ptr(), names.size(),
                 keyword_only ? "keyword-only" : "positional", names.size() == 1 ? "" : "s", list.c_str());
    return nullptr;
}

// The host's wording, keyword-only arguments given included: "f() takes 1 positional argument
// but 2 positional arguments (and 1 keyword-only argument) were given".
PyObject* too_many_positional(FunctionData* f, Py_ssize_t given, PyObject* const* slots) {
    Py_ssize_t kwonly_given = 0;
    for (size_t j = 0; j < f->params.size(); ++j)
        if (f->params[j].kind == Kind::KeywordOnly && slots[j]) ++kwonly_given;
    const Py_ssize_t max = f->n_positional, min = f->n_positional - f->n_pos_defaults;
    py::object sig = py::steal(f->n_pos_defaults ? PyUnicode_FromFormat("from %zd to %zd", min, max)
                                                 : PyUnicode_FromFormat("%zd", max));
    if (!sig.is_valid()) return nullptr;
    const bool plural = f->n_pos_defaults || max != 1;
    py::object kwonly = py::steal(
        kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                            given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "")
                     : PyUnicode_FromString(""));
    if (!kwonly.is_valid()) return nullptr;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname.ptr(),
                 sig.ptr(), plural ? "s" : "", given, kwonly.ptr(), given == 1 && !kwonly_given ? "was" : "were");
    return nullptr;
}

// Every positional-only parameter named by a keyword, in parameter order, as the host lists them.
PyObject* positional_only_as_keyword(FunctionData* f, PyObject* kwnames) {
    py::list names;
    for (const Param& p : f->params) {
        if (p.kind != Kind::PositionalOnly) continue;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (same_name(p.name.ptr(), PyTuple_GET_ITEM(kwnames, k)) && PyList_Append(names.ptr(), p.name.ptr()) < 0)
                return nullptr;
    }
    py::object joined = py::steal(PyUnicode_Join(interned<", ">().ptr(), names.ptr()));
    if (!joined.is_valid()) return nullptr;
    PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 f->qualname.ptr(), joined.ptr());
    return nullptr;
}

// "f() got an unexpected keyword argument 'x'", with the interpreter's suggestion among the
// names a keyword may take where it makes one.
PyObject* unexpected_keyword(FunctionData* f, PyObject* key) {
    py::object suggested;
    py::list names;
    for (const Param& p : f->params)
        if (p.kind == Kind::PositionalOrKeyword || p.kind == Kind::KeywordOnly)
            if (PyList_Append(names.ptr(), p.name.ptr()) < 0) return nullptr;
    if (PyList_GET_SIZE(names.ptr()) > 0 && PyUnicode_Check(key)) suggested = compat::suggestion(names, key);
    if (suggested.is_valid())
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->qualname.ptr(), key, suggested.ptr());
    else
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname.ptr(), key);
    return nullptr;
}

// Binds as the host binds a Python function's arguments, with its checks in its order: keywords
// (multiple values, unknown names), then too many positionals, then missing ones.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionData* f = as_fn(self)->data;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (f->plain && !kwnames && nargs == f->n_positional) [[likely]] {
        // The body may run code that drops the last other reference to this function (a method
        // replaced on its class while it runs): the function, and so its data, stays alive
        // until the body returns.
        Py_INCREF(self);
        PyObject* r = f->binding.trampoline(f, args);
        Py_DECREF(self);
        return r;
    }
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
    if (nargs > f->n_positional && f->var_pos >= 0) {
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
            for (; j < nparams; ++j) {
                const Param& p = f->params[j];
                if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword || p.kind == Kind::PositionalOnly)
                    continue;
                if (same_name(p.name.ptr(), key)) break;
            }
            if (j < nparams) {
                if (slots[j]) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname.ptr(),
                                 key);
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
            bool posonly_named = false;
            for (const Param& p : f->params)
                if (p.kind == Kind::PositionalOnly)
                    for (Py_ssize_t k2 = 0; k2 < nkw && !posonly_named; ++k2)
                        posonly_named = same_name(p.name.ptr(), PyTuple_GET_ITEM(kwnames, k2));
            if (posonly_named) return positional_only_as_keyword(f, kwnames);
            return unexpected_keyword(f, key);
        }
    }
    if (nargs > f->n_positional && f->var_pos < 0) return too_many_positional(f, nargs, slots);

    std::vector<PyObject*> missing_pos, missing_kw;
    for (size_t j = 0; j < nparams; ++j) {
        const Param& p = f->params[j];
        if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword || slots[j]) continue;
        if (p.default_.is_valid())
            slots[j] = p.default_.ptr();
        else if (p.kind == Kind::KeywordOnly)
            missing_kw.push_back(p.name.ptr());
        else
            missing_pos.push_back(p.name.ptr());
    }
    if (!missing_pos.empty()) return missing_error(f, missing_pos, false);
    if (!missing_kw.empty()) return missing_error(f, missing_kw, true);
    if (f->var_pos >= 0) {
        if (!varargs.is_valid()) varargs = py::steal(PyTuple_New(0));
        if (!varargs.is_valid()) return nullptr;
        slots[f->var_pos] = varargs.ptr();
    }
    if (f->var_kw >= 0) {
        if (!varkw.is_valid()) varkw = py::steal(PyDict_New());
        if (!varkw.is_valid()) return nullptr;
        slots[f->var_kw] = varkw.ptr();
    }
    // The body may run code that drops the last other reference to this function (a method
    // replaced on its class while it runs): the function, and so its data, stays alive until
    // the body returns.
    py::object keep_alive = py::borrow(self);
    return f->binding.trampoline(f, slots);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->data->qualname.ptr(), self);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* fo = as_fn(self);
    Py_VISIT(fo->dict);
    if (FunctionData* f = fo->data) {
        Py_VISIT(f->binding.data.ptr());
        Py_VISIT(f->globals.ptr());
        for (const Param& p : f->params) Py_VISIT(p.default_.ptr());
    }
    return 0;
}

// Breaks cycles through the function. It may still be called afterwards (by a finalizer of the
// same garbage), so the binder keeps working: defaults become None rather than disappearing.
int fn_clear(PyObject* self) {
    FunctionObject* fo = as_fn(self);
    Py_CLEAR(fo->dict);
    if (FunctionData* f = fo->data) {
        py::object data = std::move(f->binding.data);
        py::object globals = std::move(f->globals);
        for (Param& p : f->params)
            if (p.default_.is_valid()) p.default_ = py::none();
    }
    return 0;
}

void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    FunctionObject* fo = as_fn(self);
    if (fo->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(fo->dict);
    delete std::exchange(fo->data, nullptr);
    Py_TYPE(self)->tp_free(self);
}

// Functions pickle and copy by reference, as Python functions do: by module and qualified name.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    FunctionObject* fo = as_fn(self);
    PyObject* name = fo->dict ? PyDict_GetItemWithError(fo->dict, interned<"__qualname__">().ptr()) : nullptr;
    if (!name && PyErr_Occurred()) return nullptr;
    return Py_NewRef(name ? name : fo->data->qualname.ptr());
}

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

// ---- the host's reading of a signature ---------------------------------------------------------

// Process-lifetime references (never released: static destructors run after the interpreter).
py::handle g_compile_flags;
py::handle g_inspect_signature;

// Compiles "def _quenlo_signature<sig>: pass" so the host parses the signature and evaluates the
// defaults, in `globals` (the defining module's namespace) as a def statement there would.
py::object signature_function(const std::string& sig, py::handle globals) {
    if (!g_compile_flags.is_valid())
        g_compile_flags = keep(import_attr("__future__", "annotations").attr("compiler_flag"));
    std::string src = "def _quenlo_signature" + sig + ":\n    pass\n";
    const long flag = PyLong_AsLong(g_compile_flags.ptr());
    if (flag == -1 && PyErr_Occurred()) throw py::python_error();
    PyCompilerFlags flags{static_cast<int>(flag), PY_MINOR_VERSION};
    py::object code = steal_or_throw(Py_CompileStringFlags(src.c_str(), "<signature>", Py_file_input, &flags));
    py::dict locals;
    py::object g = globals.is_valid() && !globals.is_none() ? py::borrow(globals) : py::object(py::dict());
    int has_builtins = PyDict_Contains(g.ptr(), interned<"__builtins__">().ptr());
    if (has_builtins < 0) throw py::python_error();
    if (!has_builtins && PyDict_SetItem(g.ptr(), interned<"__builtins__">().ptr(), PyEval_GetBuiltins()) < 0)
        throw py::python_error();
    steal_or_throw(PyEval_EvalCode(code.ptr(), g.ptr(), locals.ptr()));
    return py::borrow(locals["_quenlo_signature"]);
}

struct HostSignature {
    py::object proto;      // the compiled prototype function
    py::object signature;  // inspect.signature(proto)
    std::vector<Param> params;
};

HostSignature host_signature(const std::string& sig, py::handle globals) {
    HostSignature out;
    out.proto = signature_function(sig, globals);
    if (!g_inspect_signature.is_valid()) g_inspect_signature = keep(import_attr("inspect", "signature"));
    out.signature = g_inspect_signature(out.proto);
    py::object empty = out.signature.attr("empty");
    py::object params = out.signature.attr("parameters").attr("values")();
    for (py::handle p : params) {
        Param param{};
        py::object name = p.attr("name");
        PyObject* interned_name = Py_NewRef(name.ptr());
        PyUnicode_InternInPlace(&interned_name);
        param.name = py::steal(interned_name);
        param.kind = static_cast<Kind>(py::cast<int>(p.attr("kind")));
        py::object d = p.attr("default");
        if (!d.is(empty)) param.default_ = d;
        out.params.push_back(std::move(param));
    }
    return out;
}

// ---- this runtime's reading of a signature -----------------------------------------------------
//
// Enough of the grammar for the binder: parameter names and kinds, where defaults are, and
// defaults that are plain literals. Anything else (or anything that looks wrong) is left to the
// host, which then reads the signature when the function is made and raises its own SyntaxError.

struct Scanned {
    std::string name;
    Kind kind;
    std::string default_text;  // empty: required
};

bool is_identifier(std::string_view s) {
    static constexpr std::string_view keywords[] = {
        "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
        "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda",
        "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield"};
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    for (std::string_view k : keywords)
        if (s == k) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The index of the last character of the string literal opening at s[i] (a quote, possibly
// tripled); npos when it does not close.
size_t string_end(std::string_view s, size_t i) {
    const char q = s[i];
    const size_t width = s.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''") ? 3 : 1;
    for (size_t j = i + width; j < s.size(); ++j) {
        if (s[j] == '\\') {
            ++j;
            continue;
        }
        if (s[j] == q && s.substr(j, width) == s.substr(i, width)) return j + width - 1;
    }
    return std::string_view::npos;
}

// Positions of `sep` outside brackets and string literals; false on unbalanced text. With
// `stop_at_close`, scanning ends at the bracket that closes an opening one at depth 0, whose
// position is then the last entry.
bool top_level(std::string_view s, char sep, std::vector<size_t>& at, bool stop_at_close = false) {
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\'' || c == '"') {
            i = string_end(s, i);
            if (i == std::string_view::npos) return false;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth < 0) return false;
            if (stop_at_close && depth == 0) {
                at.push_back(i);
                return true;
            }
        } else if (c == sep && depth == 0) {
            at.push_back(i);
        }
    }
    return depth == 0 && !stop_at_close;
}

// The first top-level '=' that is an assignment (not ==, <=, >=, !=, :=).
size_t default_sign(std::string_view s) {
    std::vector<size_t> at;
    if (!top_level(s, '=', at)) return std::string_view::npos;
    for (size_t i : at) {
        const char before = i > 0 ? s[i - 1] : ' ', after = i + 1 < s.size() ? s[i + 1] : ' ';
        if (after == '=' || before == '=' || before == '<' || before == '>' || before == '!' || before == ':') continue;
        return i;
    }
    return std::string_view::npos;
}

bool scan_signature(std::string_view text, std::vector<Scanned>& out) {
    text = trim(text);
    if (text.empty() || text.front() != '(') return false;
    // The parameter list ends at the ')' that balances the first '('.
    std::vector<size_t> close;
    if (!top_level(text, '\0', close, true) || text[close.back()] != ')') return false;
    const size_t end = close.back();
    std::string_view rest = trim(text.substr(end + 1));
    if (!rest.empty() && rest.substr(0, 2) != "->") return false;
    std::string_view inner = text.substr(1, end - 1);

    std::vector<size_t> commas;
    if (!top_level(inner, ',', commas)) return false;
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (size_t c : commas) {
        pieces.push_back(trim(inner.substr(from, c - from)));
        from = c + 1;
    }
    pieces.push_back(trim(inner.substr(from)));
    if (pieces.back().empty()) pieces.pop_back();  // a trailing comma

    bool keyword_only = false, seen_default = false, bare_star_pending = false;
    for (std::string_view piece : pieces) {
        if (piece.empty()) return false;
        if (piece == "/") {
            if (out.empty() || keyword_only) return false;
            for (Scanned& s : out) {
                if (s.kind != Kind::PositionalOrKeyword) return false;
                s.kind = Kind::PositionalOnly;
            }
            continue;
        }
        if (piece == "*") {
            if (keyword_only) return false;
            keyword_only = bare_star_pending = true;
            continue;
        }
        Scanned s;
        std::string_view head = piece;
        const size_t eq = default_sign(piece);
        if (eq != std::string_view::npos) {
            s.default_text = std::string(trim(piece.substr(eq + 1)));
            if (s.default_text.empty()) return false;
            head = trim(piece.substr(0, eq));
        }
        std::vector<size_t> colons;
        if (!top_level(head, ':', colons)) return false;
        std::string_view name = trim(colons.empty() ? head : head.substr(0, colons.front()));
        if (name.substr(0, 2) == "**") {
            if (!s.default_text.empty()) return false;
            s.kind = Kind::VarKeyword;
            name.remove_prefix(2);
        } else if (name.substr(0, 1) == "*") {
            if (!s.default_text.empty() || keyword_only) return false;
            s.kind = Kind::VarPositional;
            keyword_only = true;
            name.remove_prefix(1);
        } else if (keyword_only) {
            s.kind = Kind::KeywordOnly;
            bare_star_pending = false;
        } else {
            s.kind = Kind::PositionalOrKeyword;
            if (!s.default_text.empty())
                seen_default = true;
            else if (seen_default)
                return false;  // the host's "parameter without a default follows ..."
        }
        name = trim(name);
        if (!is_identifier(name)) return false;
        if (!out.empty() && out.back().kind == Kind::VarKeyword) return false;  // nothing follows **kw
        for (const Scanned& o : out)
            if (o.name == name) return false;
        s.name = std::string(name);
        out.push_back(std::move(s));
    }
    return !bare_star_pending;
}

// A default that is a plain literal, made as the host's compiler would make it; invalid otherwise.
py::object literal(std::string_view t) {
    if (t == "None") return py::none();
    if (t == "True") return py::bool_(true);
    if (t == "False") return py::bool_(false);
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
        std::string_view body = t.substr(1, t.size() - 2);
        if (body.find(t.front()) != std::string_view::npos || body.find('\\') != std::string_view::npos) return {};
        return steal_or_throw(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "strict"));
    }
    std::string_view digits = t.front() == '-' ? t.substr(1) : t;
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return {};
    bool is_float = false;
    for (size_t i = 0; i < digits.size(); ++i) {
        char c = digits[i];
        if (std::isdigit(static_cast<unsigned char>(c))) continue;
        if (c == '.' || c == 'e' || c == 'E') {
            is_float = true;
            continue;
        }
        if ((c == '+' || c == '-') && i > 0 && (digits[i - 1] == 'e' || digits[i - 1] == 'E')) continue;
        return {};
    }
    std::string text(t);
    if (!is_float) {
        if (digits.size() > 1 && digits.front() == '0') return {};  // the host's rules for leading zeros
        return steal_or_throw(PyLong_FromString(text.c_str(), nullptr, 10));
    }
    py::object s = steal_or_throw(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    PyObject* f = PyFloat_FromString(s.ptr());
    if (!f) {
        PyErr_Clear();
        return {};
    }
    return py::steal(f);
}

// The binder's parameters from this runtime's reading; false when the host must read it.
bool scanned_params(const std::string& sig, std::vector<Param>& params) {
    std::vector<Scanned> scanned;
    if (!scan_signature(sig, scanned)) return false;
    for (const Scanned& s : scanned) {
        Param p{};
        p.name = py::steal(PyUnicode_InternFromString(s.name.c_str()));
        if (!p.name.is_valid()) throw py::python_error();
        p.kind = s.kind;
        if (!s.default_text.empty()) {
            p.default_ = literal(s.default_text);
            if (!p.default_.is_valid()) return false;
        }
        params.push_back(std::move(p));
    }
    return true;
}

void set_params(FunctionData& data, std::vector<Param> params) {
    data.params = std::move(params);
    for (size_t i = 0; i < data.params.size(); ++i) {
        const Param& p = data.params[i];
        if (p.kind == Kind::PositionalOnly || p.kind == Kind::PositionalOrKeyword) {
            ++data.n_positional;
            if (p.default_.is_valid()) ++data.n_pos_defaults;
        }
        if (p.kind == Kind::VarPositional) data.var_pos = static_cast<int>(i);
        if (p.kind == Kind::VarKeyword) data.var_kw = static_cast<int>(i);
    }
    data.plain = true;
    for (const Param& p : data.params)
        data.plain = data.plain && (p.kind == Kind::PositionalOnly || p.kind == Kind::PositionalOrKeyword);
}

bool same_default(const py::object& a, const py::object& b) {
    if (a.is_valid() != b.is_valid()) return false;
    if (!a.is_valid()) return true;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    return equal(a, b);
}

// Puts the host's reading into the function's __dict__ (values a caller has set are kept), after
// checking that it binds as this runtime's reading does.
void store_host_reading(FunctionObject* fo, const HostSignature& host) {
    FunctionData* f = fo->data;
    if (!f->compiled) {
        bool same = host.params.size() == f->params.size();
        for (size_t i = 0; same && i < host.params.size(); ++i) {
            const Param &a = f->params[i], &b = host.params[i];
            same = a.kind == b.kind && equal(a.name, b.name) && same_default(a.default_, b.default_);
        }
        if (!same)
            raise(PyExc_SystemError, "%U: the signature %s binds differently than the host reads it",
                  f->qualname.ptr(), f->signature.c_str());
    }
    struct Item {
        py::handle key;
        py::object value;
    } items[] = {{interned<"__signature__">(), host.signature},
                 {interned<"__annotations__">(), host.proto.attr("__annotations__")},
                 {interned<"__defaults__">(), host.proto.attr("__defaults__")},
                 {interned<"__kwdefaults__">(), host.proto.attr("__kwdefaults__")}};
    for (const Item& it : items) {
        PyObject* set = PyDict_SetDefault(fo->dict, it.key.ptr(), it.value.ptr());
        if (!set) throw py::python_error();
    }
    f->compiled = true;
}

// __signature__, __annotations__, __defaults__, __kwdefaults__: read from the function's
// __dict__, which the host's reading fills at the first of them asked for.
PyObject* lazy_get(PyObject* self, void* closure) {
    auto key = static_cast<PyObject*>(closure);
    FunctionObject* fo = as_fn(self);
    try {
        if (!fo->dict) fo->dict = steal_or_throw(PyDict_New()).release().ptr();
        if (!fo->data->compiled) {
            py::object keep_alive = py::borrow(self);
            store_host_reading(fo, host_signature(fo->data->signature, fo->data->globals));
        }
        PyObject* v = PyDict_GetItemWithError(fo->dict, key);
        if (v) return Py_NewRef(v);
        if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '%U'", key);
        return nullptr;
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

int lazy_set(PyObject* self, PyObject* value, void* closure) {
    auto key = static_cast<PyObject*>(closure);
    FunctionObject* fo = as_fn(self);
    if (!fo->dict && !(fo->dict = PyDict_New())) return -1;
    if (value) return PyDict_SetItem(fo->dict, key, value);
    if (PyDict_DelItem(fo->dict, key) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '%U'", key);
    }
    return -1;
}

PyGetSetDef fn_getset[6] = {};

}  // namespace

Binding no_body() {
    return Binding{[](FunctionData*, PyObject* const*) -> PyObject* { Py_RETURN_NONE; }, nullptr,
                   Binding::any_arity, false, py::object()};
}

namespace {
Task<py::object> resolves_to_none() { co_return py::none(); }
}  // namespace

Binding no_body_async() {
    return Binding{[](FunctionData* f, PyObject* const*) -> PyObject* {
                       try {
                           return to_python(resolves_to_none(), py::handle(f->qualname.ptr())).release().ptr();
                       } catch (...) {
                           translate_current_exception();
                           return nullptr;
                       }
                   },
                   nullptr, Binding::any_arity, true, py::object()};
}

py::object make_function(const FunctionOptions& opts, Binding binding) {
    init_function_type();
    auto data = std::make_unique<FunctionData>();
    std::string qualname = opts.qualname.empty() ? std::string(opts.name) : opts.qualname;
    data->qualname = intern(qualname.c_str());
    data->signature = opts.signature;
    if (opts.globals.is_valid() && !opts.globals.is_none()) data->globals = py::borrow(opts.globals);

    // The host reads the signature now only when this runtime cannot (a default that is an
    // expression, say): defaults are evaluated when the function is made, as a def would.
    std::vector<Param> params;
    std::optional<HostSignature> host;
    if (!scanned_params(data->signature, params)) {
        params.clear();
        host = host_signature(data->signature, data->globals);
        params = host->params;
    }
    set_params(*data, std::move(params));
    if (binding.arity != Binding::any_arity && data->params.size() != binding.arity)
        throw std::logic_error(qualname + ": the C++ body takes " + std::to_string(binding.arity) +
                               " parameters but the signature declares " + std::to_string(data->params.size()));
    data->binding = std::move(binding);

    auto* fo = reinterpret_cast<FunctionObject*>(PyType_GenericAlloc(&FunctionType, 0));
    if (!fo) throw py::python_error();
    fo->vectorcall = fn_vectorcall;
    fo->weakrefs = nullptr;
    fo->data = data.release();
    py::object fn = py::steal(reinterpret_cast<PyObject*>(fo));
    fo->dict = PyDict_New();
    if (!fo->dict) throw py::python_error();
    py::handle dict(fo->dict);
    dict[interned<"__name__">()] = py::str(opts.name);
    dict[interned<"__qualname__">()] = fo->data->qualname;
    dict[interned<"__module__">()] =
        opts.module_name.is_valid() ? py::borrow(opts.module_name) : py::object(py::none());
    dict[interned<"__doc__">()] = opts.doc ? py::object(py::str(opts.doc)) : py::object(py::none());
    // typing.get_type_hints resolves a function's annotation texts in its __globals__, as for a
    // function written in Python: the namespace of the module that defines it.
    if (fo->data->globals.is_valid()) dict[interned<"__globals__">()] = fo->data->globals;
    if (host) {
        fo->data->compiled = true;
        store_host_reading(fo, *host);
    }
    if (fo->data->binding.is_async) {
        // Let asyncio.iscoroutinefunction / inspect.iscoroutinefunction recognise it.
        static Kept asyncio_marker, inspect_mark;
        py::handle is_coroutine = asyncio_marker.get(
            [] { return getattr(import("asyncio.coroutines"), "_is_coroutine", py::none()); });
        py::handle mark = inspect_mark.get([] { return getattr(import("inspect"), "markcoroutinefunction", py::none()); });
        if (!is_coroutine.is_none()) dict[interned<"_is_coroutine">()] = is_coroutine;
        if (!mark.is_none()) mark(fn);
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
    const char* lazy[] = {"__signature__", "__annotations__", "__defaults__", "__kwdefaults__"};
    for (int i = 0; i < 4; ++i)
        fn_getset[i] = {lazy[i], lazy_get, lazy_set, nullptr, intern(lazy[i]).release().ptr()};
    fn_getset[4] = {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr};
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

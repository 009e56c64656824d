// Modules, classes and records made in C++ with the host's own facilities.
//
// Every Python module of the package is one C++ file that registers its body in a static table:
//
//     QUENLO_MODULE("quenlo.shared.result", [](rt::Module& m) { ... });
//     QUENLO_PACKAGE("quenlo.shared", [](rt::Module& m) { ... });
//
// A module whose functions read its own globals declares one rt::Globals and names it in the
// registration; the finder binds it to the module's namespace before the body runs:
//
//     namespace {
//     rt::Globals globals;
//     py::object with_score(py::object self, py::object score) {
//         return rt::call(globals["Chunk"_n], ...);   // read at every call, as Python reads a global
//     }
//     }
//     QUENLO_MODULE("quenlo.domain.entities.chunk", globals, [](rt::Module& m) { ... });
//
// A package re-exports the names of its modules and sets __all__ from the same list:
//
//     m.reexport({{"quenlo.shared.errors", {"QuenloError", ...}}, {"quenlo.shared.result", {"Ok", ...}}});
//
// Ports declare operations without a C++ body: .abstract / .abstract_async (abc refuses to
// instantiate until they are overridden; reached through super() they give None) and .declare /
// .declare_async (a Protocol's members).
//
// Nothing runs at load of the shared library but that registration. The extension's import
// finder creates a module only when it is imported (parents first, by the host's machinery),
// and runs its body with the module's namespace.
//
// Classes are made by the host's class machinery (types.new_class semantics: metaclasses,
// __prepare__, __mro_entries__ of Generic[...] bases, __init_subclass__), records by applying
// dataclasses.dataclass to such a class, so equality, hashing, repr, __match_args__ and pickling
// by module path behave exactly as for a class written in Python.
#pragma once

#include "runtime/function.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::rt {

class Module;
using ModuleBody = void (*)(Module&);

// A module's namespace as its C++ functions see it. globals[name] reads the name afresh at each
// use, as a Python function reads a global: the module's binding first, then the builtins, and
// NameError when neither binds it; so a test that monkeypatches the module's name is honoured.
// (Names themselves are interned once: globals["Chunk"_n].) Bound by the module's registration.
class Globals {
public:
    py::object operator[](py::handle name) const;
    py::object get(const char* name) const;  // the same, for a name that is not a literal
    py::handle ns() const;                   // the module's __dict__
    bool bound() const { return ns_ != nullptr; }
    void bind(py::handle ns);

private:
    PyObject* ns_ = nullptr;  // kept for the process, like the module
};

struct ModuleEntry {
    const char* name;
    bool package;
    ModuleBody body;
    Globals* globals;
};

const std::vector<ModuleEntry>& module_table();
const ModuleEntry* find_module(std::string_view name);

struct Registrar {
    Registrar(const char* name, bool package, ModuleBody body);
    Registrar(const char* name, bool package, Globals& globals, ModuleBody body);
};

// QUENLO_MODULE(name, body) or QUENLO_MODULE(name, globals, body).
#define QUENLO_CAT2(a, b) a##b
#define QUENLO_CAT(a, b) QUENLO_CAT2(a, b)
#define QUENLO_MODULE(name, ...) \
    static ::quenlo::rt::Registrar QUENLO_CAT(quenlo_module_, __LINE__)(name, false, __VA_ARGS__)
#define QUENLO_PACKAGE(name, ...) \
    static ::quenlo::rt::Registrar QUENLO_CAT(quenlo_module_, __LINE__)(name, true, __VA_ARGS__)

// obj[key]
py::object subscript(py::handle obj, py::handle key);
// typing.TypeVar(name)
py::object type_var(const char* name);

class ClassBuilder;
class RecordBuilder;

class Module {
public:
    Module(py::handle module);

    py::handle obj() const { return module_; }
    py::handle ns() const { return ns_; }
    const std::string& name() const { return name_; }

    void set(const char* name, py::handle value);
    py::object get(const char* name) const;  // a name bound in this module

    // from __future__ import annotations
    void future_annotations();
    // import a.b.c  (binds `a`, returns the module a.b.c)
    py::object import_module(const char* module);
    // from module import n1, n2, ...  (binds each; returns the last)
    py::object from(const char* module, std::initializer_list<const char*> names);
    // T = TypeVar("T")
    py::object type_var(const char* name);
    // __all__ = [...]
    void all(std::initializer_list<const char*> names);
    // A package's surface: `from <module> import <names>` for each group in order, then
    // __all__ = every name in that order. `order`, when given, is __all__'s order instead; it must
    // list the same names (checked here, so a name exported but not imported fails at load).
    struct Group {
        const char* module;
        std::initializer_list<const char*> names;
    };
    void reexport(std::initializer_list<Group> groups, std::initializer_list<const char*> order = {});
    // A module-level function.
    py::object def(const char* name, const char* signature, Binding body, const char* doc = nullptr);

    ClassBuilder klass(const char* name);
    RecordBuilder record(const char* name);

private:
    py::handle module_;
    py::handle ns_;
    std::string name_;
};

// What a class statement collects before the class is made.
struct ClassSpec {
    Module* m = nullptr;
    std::string name;
    std::string qualname;
    std::vector<py::object> bases;
    py::object meta;
    py::dict keywords;
    py::object doc;  // None unless given
    std::vector<std::pair<std::string, py::object>> items;
    std::vector<std::pair<std::string, std::string>> annotations;

    py::object make_method(const char* name, const char* signature, Binding body, const char* doc);
    py::object create();  // the host's class creation, with __prepare__ and __mro_entries__
};

template <class Self>
class BuilderBase {
public:
    BuilderBase(Module& m, const char* name) {
        spec_.m = &m;
        spec_.name = name;
        spec_.qualname = name;
    }
    Self& qualname(std::string q) {
        spec_.qualname = std::move(q);
        return self();
    }
    Self& base(py::handle b) {
        spec_.bases.push_back(py::borrow(b));
        return self();
    }
    Self& meta(py::handle metaclass) {
        spec_.meta = py::borrow(metaclass);
        return self();
    }
    Self& keyword(const char* name, py::handle value) {
        spec_.keywords[name] = value;
        return self();
    }
    Self& doc(const char* text) {
        spec_.doc = py::str(text);
        return self();
    }
    Self& attr(const char* name, py::handle value) {
        spec_.items.emplace_back(name, py::borrow(value));
        return self();
    }
    // A class-level annotation, kept as text.
    Self& annotate(const char* name, const char* text) {
        spec_.annotations.emplace_back(name, text);
        return self();
    }
    Self& def(const char* name, const char* signature, Binding body, const char* doc = nullptr) {
        return attr(name, spec_.make_method(name, signature, std::move(body), doc));
    }
    // An abstract operation: abc refuses to instantiate until it is overridden; reached through
    // super() it runs its body like any method.
    Self& abstract(const char* name, const char* signature, Binding body, const char* doc = nullptr) {
        py::object fn = spec_.make_method(name, signature, std::move(body), doc);
        mark_abstract(fn);
        return attr(name, fn);
    }
    // Operations a port only names: the body accepts whatever the signature binds and gives None
    // (abstract, declare) or a coroutine that resolves to None (abstract_async, declare_async).
    Self& abstract(const char* name, const char* signature, const char* doc = nullptr) {
        return abstract(name, signature, no_body(), doc);
    }
    Self& abstract_async(const char* name, const char* signature, const char* doc = nullptr) {
        return abstract(name, signature, no_body_async(), doc);
    }
    Self& declare(const char* name, const char* signature, const char* doc = nullptr) {
        return def(name, signature, no_body(), doc);
    }
    Self& declare_async(const char* name, const char* signature, const char* doc = nullptr) {
        return def(name, signature, no_body_async(), doc);
    }
    Self& classmethod(const char* name, const char* signature, Binding body, const char* doc = nullptr);
    Self& staticmethod(const char* name, const char* signature, Binding body, const char* doc = nullptr);
    Self& property(const char* name, Binding getter, const char* doc = nullptr);

    std::string member_qualname(const char* member) const { return spec_.qualname + "." + member; }

protected:
    Self& self() { return static_cast<Self&>(*this); }
    ClassSpec spec_;
};

py::object wrap_classmethod(py::handle fn);
py::object wrap_staticmethod(py::handle fn);
py::object wrap_property(py::handle fn);

template <class Self>
Self& BuilderBase<Self>::classmethod(const char* name, const char* signature, Binding body, const char* doc) {
    return attr(name, wrap_classmethod(spec_.make_method(name, signature, std::move(body), doc)));
}
template <class Self>
Self& BuilderBase<Self>::staticmethod(const char* name, const char* signature, Binding body, const char* doc) {
    return attr(name, wrap_staticmethod(spec_.make_method(name, signature, std::move(body), doc)));
}
template <class Self>
Self& BuilderBase<Self>::property(const char* name, Binding getter, const char* doc) {
    return attr(name, wrap_property(spec_.make_method(name, "(self)", std::move(getter), doc)));
}

class ClassBuilder : public BuilderBase<ClassBuilder> {
public:
    using BuilderBase::BuilderBase;
    // Creates the class, binds it in the module and returns it.
    py::object build();
};

class RecordBuilder : public BuilderBase<RecordBuilder> {
public:
    using BuilderBase::BuilderBase;

    RecordBuilder& field(const char* name, const char* annotation);                       // required
    RecordBuilder& field(const char* name, const char* annotation, py::handle default_);  // default value
    RecordBuilder& field_factory(const char* name, const char* annotation, py::handle factory);  // fresh default
    RecordBuilder& frozen(bool yes = true) {
        frozen_ = yes;
        return *this;
    }
    // Keyword options handed to dataclasses.dataclass beside `frozen`.
    RecordBuilder& option(const char* name, py::handle value) {
        options_[name] = value;
        return *this;
    }
    py::object build();

private:
    bool frozen_ = false;
    py::dict options_;
};

// Instances of a record class made the way its generated __init__ makes them, without calling
// it: a bare instance whose fields are set with object.__setattr__, in field order, the fields
// not given taking their plain defaults. Captured when the module body runs:
//
//     static rt::RecordMaker chunk_maker;                       // namespace scope
//     chunk_maker.capture(chunk_class, {"id", "content", "document_id", "metadata"});
//     py::object c = chunk_maker(globals["Chunk"_n], {id, content, document_id, metadata});
//
// The short cut is taken only while the class given is the captured class, with the same
// __init__, the default __new__ and (unless frozen) the default __setattr__; otherwise the class
// is called with the values as keywords, so a replaced class or __init__ is honoured.
class RecordMaker {
public:
    void capture(py::handle cls, std::initializer_list<const char*> given);
    bool applies_to(py::handle cls) const;                           // may the short cut be taken?
    py::object make(std::initializer_list<py::handle> values) const;  // the short cut itself
    py::object call(py::handle cls, std::initializer_list<py::handle> values) const;  // cls(**values)
    py::object operator()(py::handle cls, std::initializer_list<py::handle> values) const {
        return applies_to(cls) ? make(values) : call(cls, values);
    }

private:
    py::handle cls_, init_, kwnames_;
    bool frozen_ = false;
    struct Slot {
        py::handle name;
        py::handle default_;  // set for the fields not given
        int given = -1;       // index into the values otherwise
    };
    std::vector<Slot> slots_;
};

// The builtin list and dict types, as default factories for fresh containers.
py::handle fresh_list();
py::handle fresh_dict();

// The module's own entry for the extension (called by the exec step in entry.cpp): registers the
// types and the import finder, then runs the body registered under the extension's own name.
// Returns -1 with a Python error set on failure.
int exec_extension(PyObject* module, const char* extension_name);

}  // namespace quenlo::rt

/*
 * Keeps the static table that module registrations fill at library load, and the import-time side
 * that turns those entries into Python modules. exec_extension readies the function and coroutine
 * types, makes the top module a package with an empty __path__, appends a finder to sys.meta_path,
 * then runs the top module's own body. The finder answers only for names under the extension's
 * prefix that have a table entry; its exec_module binds the entry's Globals to the fresh namespace
 * before running the body. Module, ClassSpec and the builders then fill that namespace through the
 * host's import, class and dataclass machinery, and RecordMaker makes record instances without
 * calling __init__ while the captured class is unchanged.
 */
#include "runtime/module.hpp"

#include "runtime/compat.hpp"

#include <algorithm>
#include <cstring>

namespace quenlo::rt {

// ---- the module table -------------------------------------------------------------------------

namespace {
// A function-local static, so Registrar constructors running during the static initialization of
// other files find the vector already built, whatever the order of initialization between
// translation units.
std::vector<ModuleEntry>& table() {
    static std::vector<ModuleEntry> t;
    return t;
}
}  // namespace

// Only appends: a name registered twice keeps both entries, and find_module returns the first.
Registrar::Registrar(const char* name, bool package, ModuleBody body) {
    table().push_back({name, package, body, nullptr});
}
Registrar::Registrar(const char* name, bool package, Globals& globals, ModuleBody body) {
    table().push_back({name, package, body, &globals});
}

// ---- a module's globals -------------------------------------------------------------------------

void Globals::bind(py::handle ns) {
    // A module imported again (after a failed body) binds its new namespace; the old one stays
    // referenced, as the process-lifetime handle it was.
    ns_ = py::borrow(ns).release().ptr();
}

// Raises SystemError instead of giving a null handle, so a C++ function called before its module
// was bound fails as a Python exception.
py::handle Globals::ns() const {
    if (!ns_) raise(PyExc_SystemError, "a module's globals were read before its body ran");
    return ns_;
}

py::object Globals::operator[](py::handle name) const {
    PyObject* ns = this->ns().ptr();
    PyObject* v = PyDict_GetItemWithError(ns, name.ptr());
    if (v) return py::borrow(v);
    // A null result means a plain miss unless an error is pending, for example from hashing the
    // key; only that error is rethrown, and a miss falls through to the builtins.
    if (PyErr_Occurred()) throw py::python_error();
    // Then the builtins the module sees, as a global read falls back to them. Modules made by the
    // import finder have no __builtins__ of their own until something executes Python code in
    // them; a function defined there would see the running interpreter's, and so does this read.
    PyObject* builtins = PyDict_GetItemWithError(ns, interned<"__builtins__">().ptr());
    if (!builtins && PyErr_Occurred()) throw py::python_error();
    // With no __builtins__ key, the running interpreter's builtins are used; the check below
    // tolerates a null here, which ends in NameError.
    if (!builtins) builtins = PyEval_GetBuiltins();
    if (builtins) {
        py::object b = py::borrow(builtins);
        // __builtins__ may be the builtins module or its dict; a module is replaced by its dict,
        // and anything that is neither is skipped.
        if (PyModule_Check(builtins)) b = py::borrow(PyModule_GetDict(builtins));
        if (PyDict_Check(b.ptr())) {
            v = PyDict_GetItemWithError(b.ptr(), name.ptr());
            if (v) return py::borrow(v);
            if (PyErr_Occurred()) throw py::python_error();
        }
    }
    // %U formats the name object itself, giving the same message as Python's for an unbound
    // global.
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::python_error();
}

// Goes through intern(name) on each call, then takes the same path as operator[].
py::object Globals::get(const char* name) const { return (*this)[intern(name)]; }

const std::vector<ModuleEntry>& module_table() { return table(); }

// A linear scan with exact matching, so its cost grows with the number of registered modules.
const ModuleEntry* find_module(std::string_view name) {
    for (const auto& e : table())
        if (name == e.name) return &e;
    return nullptr;
}

py::object subscript(py::handle obj, py::handle key) { return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr())); }

py::object type_var(const char* name) { return import_attr("typing", "TypeVar")(py::str(name)); }

// Returns the list type itself, not an instance: used as a default_factory, each call of it makes
// a new empty list.
py::handle fresh_list() { return py::handle(reinterpret_cast<PyObject*>(&PyList_Type)); }
py::handle fresh_dict() { return py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)); }

// ---- module bodies ------------------------------------------------------------------------------

Module::Module(py::handle module) : module_(module) {
    // Borrowed, like module_; the Module wrapper holds no references of its own.
    ns_ = py::handle(PyModule_GetDict(module.ptr()));
    const char* n = PyModule_GetName(module.ptr());
    if (!n) throw py::python_error();
    name_ = n;
}

void Module::set(const char* name, py::handle value) {
    if (PyDict_SetItemString(ns_.ptr(), name, value.ptr()) < 0) throw py::python_error();
}

py::object Module::get(const char* name) const {
    py::object key = intern(name);
    PyObject* v = PyDict_GetItemWithError(ns_.ptr(), key.ptr());
    if (v) return py::borrow(v);
    // Unlike Globals, no builtins fallback: only names bound in this module are found. An error
    // already set by the lookup is kept rather than replaced by NameError.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::python_error();
}

void Module::future_annotations() { set("annotations", import_attr("__future__", "annotations")); }

py::object Module::import_module(const char* module) {
    py::object mod = import(module);
    std::string top(module);
    // For "a.b.c", find gives 3 and top becomes "a"; with no dot find gives npos and substr keeps
    // the whole name. As `import a.b.c` does, only the top package is bound while the full
    // submodule is returned.
    top = top.substr(0, top.find('.'));
    set(top.c_str(), import(top.c_str()));
    return mod;
}

py::object Module::from(const char* module, std::initializer_list<const char*> names) {
    py::object fromlist = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(fromlist.ptr(), i++, intern(n).release().ptr());
    // A non-empty fromlist at level 0 makes the import return the named module itself rather than
    // its top package.
    py::object mod = steal_or_throw(PyImport_ImportModuleLevel(module, ns_.ptr(), nullptr, fromlist.ptr(), 0));
    py::object last;
    for (const char* n : names) {
        PyObject* v = PyObject_GetAttrString(mod.ptr(), n);
        // An attribute missing from the module is retried as the submodule `module.n`; any other
        // error from getattr is rethrown.
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
            PyErr_Clear();
            // `from pkg import sub` of a submodule that the package body does not bind itself.
            std::string full = std::string(module) + "." + n;
            PyObject* sub = PyImport_ImportModule(full.c_str());
            // Whatever made the submodule import fail is cleared and reported as Python's own
            // "cannot import name" ImportError.
            if (!sub) {
                PyErr_Clear();
                raise(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module);
            }
            v = sub;
        }
        // last ends as the final name's object, so a call with one name returns that object.
        last = py::steal(v);
        set(n, last);
    }
    return last;
}

py::object Module::type_var(const char* name) {
    py::object tv = rt::type_var(name);
    // TypeVar takes its __module__ from the calling Python frame, which here is the import
    // machinery's; a type variable pickles by module and name, so it must name its module.
    tv.attr("__module__") = py::str(name_.c_str());
    set(name, tv);
    return tv;
}

// Replaces any earlier __all__ with a new list in the order given.
void Module::all(std::initializer_list<const char*> names) {
    py::list l;
    for (const char* n : names) l.append(py::str(n));
    set("__all__", l);
}

void Module::reexport(std::initializer_list<Group> groups, std::initializer_list<const char*> order) {
    std::vector<std::string_view> imported;
    for (const Group& g : groups) {
        from(g.module, g.names);
        imported.insert(imported.end(), g.names.begin(), g.names.end());
    }
    // Without an order, __all__ is the imported names group by group, duplicates included.
    if (order.size() == 0) {
        py::list l;
        for (std::string_view n : imported) l.append(py::str(n.data(), n.size()));
        set("__all__", l);
        return;
    }
    // Sorted copies compare the names while ignoring order but not multiplicity: imports {"A","B"}
    // with order {"B","A"} pass, while order {"A","A","B"} or one lacking "B" raises ImportError.
    // The imports have already bound their names by then.
    std::vector<std::string_view> listed(order.begin(), order.end());
    std::vector<std::string_view> a = imported, b = listed;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) raise(PyExc_ImportError, "%s: __all__ does not list exactly the names it imports", name_.c_str());
    all(order);
}

py::object Module::def(const char* name, const char* signature, Binding body, const char* doc) {
    py::str module_name(name_.c_str());
    // The qualname is the bare name, and ns_ is the globals where non-literal defaults are
    // evaluated and annotation names resolve.
    FunctionOptions o{name, name, module_name, signature, doc, ns_};
    py::object fn = make_function(o, std::move(body));
    set(name, fn);
    return fn;
}

ClassBuilder Module::klass(const char* name) { return ClassBuilder(*this, name); }
RecordBuilder Module::record(const char* name) { return RecordBuilder(*this, name); }

// ---- classes ------------------------------------------------------------------------------------

py::object ClassSpec::make_method(const char* member, const char* signature, Binding body, const char* d) {
    py::str module_name(m->name().c_str());
    // A method's qualname is Class.member, and its defaults are evaluated in the module's
    // namespace, as the class does not exist yet when its methods are made.
    FunctionOptions o{member, qualname + "." + member, module_name, signature, d, m->ns()};
    return make_function(o, std::move(body));
}

py::object ClassSpec::create() {
    static Kept types_module;
    py::handle types = types_module.get([] { return import("types"); });
    py::object orig = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    for (size_t i = 0; i < bases.size(); ++i) PyTuple_SET_ITEM(orig.ptr(), i, Py_NewRef(bases[i].ptr()));
    // resolve_bases replaces bases defining __mro_entries__, such as Generic[T], with the classes
    // they stand for; when nothing changes it returns the same tuple, so __orig_bases__ below is
    // set only when the result is a different object.
    py::object resolved = types.attr("resolve_bases")(orig);
    py::dict kwds;
    for (auto [k, v] : keywords) kwds[k] = v;
    if (meta.is_valid()) kwds["metaclass"] = meta;
    // prepare_class picks the most derived metaclass from meta and the bases, removes "metaclass"
    // from the keywords and calls __prepare__; its result is (metaclass, namespace, remaining
    // keywords).
    py::object prepared = types.attr("prepare_class")(py::str(name.c_str()), resolved, kwds);
    py::object metaclass = prepared[0], ns = prepared[1], final_kwds = prepared[2];
    // Set before the items, so an item named __module__, __qualname__ or __doc__ overrides these,
    // as it would in a class body.
    ns["__module__"] = py::str(m->name().c_str());
    ns["__qualname__"] = py::str(qualname.c_str());
    if (doc.is_valid()) ns["__doc__"] = doc;
    if (!annotations.empty()) {
        py::dict ann;
        // Annotation values stay strings, as under `from __future__ import annotations`; whoever
        // reads them evaluates them.
        for (auto& [k, v] : annotations) ann[k.c_str()] = py::str(v.c_str());
        ns["__annotations__"] = ann;
    }
    for (auto& [k, v] : items) ns[k.c_str()] = v;
    if (!resolved.is(orig)) ns["__orig_bases__"] = orig;
    py::object args = py::make_tuple(py::str(name.c_str()), resolved, ns);
    // The namespace, possibly the custom mapping from __prepare__, goes to the metaclass with the
    // leftover keywords, which reach __init_subclass__.
    return steal_or_throw(PyObject_Call(metaclass.ptr(), args.ptr(), final_kwds.ptr()));
}

py::object wrap_classmethod(py::handle fn) {
    // Calling the builtin descriptor type directly equals applying @classmethod, @staticmethod or
    // @property to the function.
    return steal_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyClassMethod_Type), fn.ptr()));
}
py::object wrap_staticmethod(py::handle fn) {
    return steal_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), fn.ptr()));
}
py::object wrap_property(py::handle fn) {
    return steal_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fn.ptr()));
}

py::object ClassBuilder::build() {
    py::object cls = spec_.create();
    // Only a top-level class is bound in the module; a nested one, with a qualname like
    // "Outer.Inner", is left for the caller to attach.
    if (spec_.qualname == spec_.name) spec_.m->set(spec_.name.c_str(), cls);
    return cls;
}

RecordBuilder& RecordBuilder::field(const char* name, const char* annotation) {
    spec_.annotations.emplace_back(name, annotation);
    return *this;
}

RecordBuilder& RecordBuilder::field(const char* name, const char* annotation, py::handle default_) {
    spec_.annotations.emplace_back(name, annotation);
    // The default goes into the class namespace, where dataclass finds it; a later field with no
    // default then makes dataclass raise TypeError, as in Python.
    spec_.items.emplace_back(name, py::borrow(default_));
    return *this;
}

RecordBuilder& RecordBuilder::field_factory(const char* name, const char* annotation, py::handle factory) {
    static Kept dataclasses_field;
    py::handle field = dataclasses_field.get([] { return import_attr("dataclasses", "field"); });
    spec_.annotations.emplace_back(name, annotation);
    // The class attribute becomes dataclasses.field(default_factory=...), so each instance gets a
    // fresh value from the factory, such as fresh_list().
    spec_.items.emplace_back(name, field(py::arg("default_factory") = factory));
    return *this;
}

py::object RecordBuilder::build() {
    static Kept dataclasses_dataclass;
    py::handle dataclass = dataclasses_dataclass.get([] { return import_attr("dataclasses", "dataclass"); });
    py::object cls = spec_.create();
    py::dict kw;
    for (auto [k, v] : options_) kw[k] = v;
    // Set after the options, so an option named "frozen" is overwritten by the builder's own flag.
    kw["frozen"] = py::bool_(frozen_);
    py::object args = py::make_tuple(cls);
    // What dataclass returns, the same class or a new one as with slots=True, is what gets bound.
    cls = steal_or_throw(PyObject_Call(dataclass.ptr(), args.ptr(), kw.ptr()));
    if (spec_.qualname == spec_.name) spec_.m->set(spec_.name.c_str(), cls);
    return cls;
}

// ---- making records without a call --------------------------------------------------------------

void RecordMaker::capture(py::handle cls, std::initializer_list<const char*> given) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, "RecordMaker: not a class");
    // __init__ is looked up through the type's MRO, as a call would find it, and recorded so
    // applies_to can tell whether it was replaced.
    PyObject* init = compat::type_lookup(type, interned<"__init__">().ptr());
    py::object fields = getattr(cls, "__dataclass_fields__", py::none());
    py::object params = getattr(cls, "__dataclass_params__", py::none());
    if (!init || !PyDict_Check(fields.ptr()) || params.is_none())
        raise(PyExc_TypeError, "RecordMaker: %s is not a dataclass", type->tp_name);
    py::object missing = import_attr("dataclasses", "MISSING");
    std::vector<Slot> slots;
    std::vector<std::string_view> names(given.begin(), given.end());
    size_t matched = 0;
    // Goes through __dataclass_fields__ in definition order, the order the generated __init__
    // assigns; fields with init=False are skipped, so make never sets them.
    for (auto [key, field] : py::borrow<py::dict>(fields)) {
        if (!truthy(field.attr("init"))) continue;
        Slot slot;
        slot.name = keep(py::borrow(key));
        std::string name = str_of(key);
        auto at = std::find(names.begin(), names.end(), name);
        if (at != names.end()) {
            slot.given = static_cast<int>(at - names.begin());
            ++matched;
        } else {
            py::object d = field.attr("default");
            // A field not given needs a plain default; one with only a default_factory has default
            // MISSING and is refused, because make copies a default instead of calling a factory.
            if (d.is(missing)) raise(PyExc_TypeError, "RecordMaker: field %s has no plain default", name.c_str());
            slot.default_ = keep(d);
        }
        slots.push_back(slot);
    }
    // Each given name must match an init field: given {"id", "oops"} matches one of two and
    // raises.
    if (matched != names.size()) raise(PyExc_TypeError, "RecordMaker: %s lacks a given field", type->tp_name);
    py::object kwnames = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    // kwnames follows the caller's order, so call passes the values positionally in that order and
    // each lands on its keyword.
    for (const char* n : given) PyTuple_SET_ITEM(kwnames.ptr(), i++, intern(n).release().ptr());
    cls_ = keep(py::borrow(cls));
    init_ = keep(py::borrow(init));
    kwnames_ = keep(kwnames);
    // A frozen record's __setattr__ raises, so for frozen classes applies_to skips the __setattr__
    // test; make uses the generic setter, as a frozen dataclass __init__ assigns through
    // object.__setattr__.
    frozen_ = truthy(params.attr("frozen"));
    slots_ = std::move(slots);
}

bool RecordMaker::applies_to(py::handle cls) const {
    // The short cut needs the exact captured class, not a subclass, the same __init__ found now,
    // object's tp_new and, unless frozen, the generic setattr; failing any check sends the values
    // through the class call instead.
    if (!cls_.is_valid() || !cls.is(cls_)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    return compat::type_lookup(type, interned<"__init__">().ptr()) == init_.ptr() &&
           type->tp_new == PyBaseObject_Type.tp_new && (frozen_ || type->tp_setattro == PyObject_GenericSetAttr);
}

py::object RecordMaker::make(std::initializer_list<py::handle> values) const {
    auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
    // tp_alloc gives a bare instance without running __new__ or __init__; applies_to has checked
    // that __new__ is object's.
    py::object record = steal_or_throw(type->tp_alloc(type, 0));
    const py::handle* given = values.begin();
    for (const Slot& s : slots_) {
        // Each slot takes the value at its index in the capture's `given` order, or its captured
        // default; values must hold that many entries in that order.
        PyObject* v = s.given >= 0 ? given[s.given].ptr() : s.default_.ptr();
        if (PyObject_GenericSetAttr(record.ptr(), s.name.ptr(), v) < 0) throw py::python_error();
    }
    return record;
}

py::object RecordMaker::call(py::handle cls, std::initializer_list<py::handle> values) const {
    // A fixed array of 16 slots; more values raise SystemError before anything is written past it.
    PyObject* args[16];
    size_t n = 0;
    for (py::handle v : values) {
        if (n == 16) raise(PyExc_SystemError, "RecordMaker: too many fields");
        args[n++] = v.ptr();
    }
    // Zero positional arguments with kwnames make every value a keyword, so cls(id=...,
    // content=...) runs whatever __new__ and __init__ the class has now.
    return steal_or_throw(PyObject_Vectorcall(cls.ptr(), args, 0, kwnames_.ptr()));
}

// ---- the import finder --------------------------------------------------------------------------

namespace {

struct FinderState {
    std::string prefix;  // "<extension>."
    py::handle origin;   // the extension's file (kept for the life of the process)
};
FinderState g_finder;

py::object finder_find_spec(py::object self, py::object fullname, py::object path, py::object target) {
    if (!PyUnicode_Check(fullname.ptr())) return py::none();
    std::string name = str_of(fullname);
    // Names outside this extension's prefix, or without a table entry, get None and are left to
    // the other finders; the top module itself lacks the trailing dot and never matches.
    if (name.compare(0, g_finder.prefix.size(), g_finder.prefix) != 0) return py::none();
    const ModuleEntry* e = find_module(name);
    if (!e) return py::none();
    static Kept module_spec;
    py::handle ModuleSpec = module_spec.get([] { return import_attr("importlib.machinery", "ModuleSpec"); });
    py::object spec = ModuleSpec(fullname, self, py::arg("origin") = g_finder.origin,
                                 py::arg("is_package") = py::bool_(e->package));
    // has_location makes the import system set the module's __file__ from origin, the extension's
    // own file.
    spec.attr("has_location") = py::bool_(true);
    return spec;
}

// None asks the import system for a default module object, which exec_module then fills.
py::object finder_create_module(py::object self, py::object spec) { return py::none(); }

py::object finder_exec_module(py::object self, py::object module) {
    py::object spec = module.attr("__spec__");
    std::string name = str_of(spec.attr("name"));
    const ModuleEntry* e = find_module(name);
    if (!e) raise(PyExc_ImportError, "No module named '%s'", name.c_str());
    Module m(module);
    // Bound before the body, since the body's functions may read their globals at once; a
    // re-import binds the new namespace.
    if (e->globals) e->globals->bind(m.ns());
    e->body(m);
    return py::none();
}

void install_finder(py::handle top) {
    py::object meta_path = import_attr("sys", "meta_path");
    std::string ext = PyModule_GetName(top.ptr());
    // One finder per extension and process, even when the top package is imported again after
    // a failed body.
    for (py::handle f : meta_path) {
        // The marker attribute tells this extension's finder apart by the extension's name.
        py::object marker = optional_attr(f, interned<"_quenlo_extension">());
        if (marker.is_valid() && PyUnicode_Check(marker.ptr()) && str_of(marker) == ext) return;
    }
    g_finder.prefix = ext + ".";
    g_finder.origin = keep(top.attr("__file__"));

    Module host(top);
    ClassSpec spec;
    spec.m = &host;
    spec.name = "_ExtensionFinder";
    spec.qualname = "_ExtensionFinder";
    spec.doc = py::str("Finds and loads the submodules compiled into this extension.");
    spec.items.emplace_back("find_spec", spec.make_method("find_spec", "(self, fullname, path, target=None)",
                                                          bind(finder_find_spec), nullptr));
    spec.items.emplace_back("create_module",
                            spec.make_method("create_module", "(self, spec)", bind(finder_create_module), nullptr));
    spec.items.emplace_back("exec_module",
                            spec.make_method("exec_module", "(self, module)", bind(finder_exec_module), nullptr));
    spec.items.emplace_back("_quenlo_extension", py::str(ext.c_str()));
    // create() rather than ClassBuilder::build, so the finder class is never bound in the top
    // module's namespace.
    py::object cls = spec.create();
    // Appended, as import hooks usually are: the finders before it know nothing of these names
    // (packages here have an empty __path__), and a hook a caller puts in front still sees them.
    meta_path.attr("append")(cls());
}

}  // namespace

int exec_extension(PyObject* module, const char* extension_name) {
    try {
        init_function_type();
        init_coroutine_types();
        py::handle top(module);
        // A package: submodules are found by the finder, never on a file-system path. The
        // extension loader made a plain module's spec; make it a package's, as importlib would.
        py::list path;
        // One empty list serves as __path__ and as the spec's submodule_search_locations, so
        // path-based finders find nothing under the package.
        top.attr("__path__") = path;
        top.attr("__package__") = py::str(extension_name);
        py::object spec = py::getattr(top, "__spec__", py::none());
        if (!spec.is_none()) spec.attr("submodule_search_locations") = path;
        // Installed before the top body runs, so that body's own imports of submodules, as through
        // reexport, already resolve.
        install_finder(top);
        const ModuleEntry* e = find_module(extension_name);
        // A top module with no registration stays an empty package.
        if (e) {
            Module m(top);
            if (e->globals) e->globals->bind(m.ns());
            e->body(m);
        }
        return 0;
    } catch (...) {
        // Any C++ or Python exception becomes a set Python error and -1, which is how the module's
        // exec step reports failure.
        translate_current_exception();
        return -1;
    }
}

}  // namespace quenlo::rt

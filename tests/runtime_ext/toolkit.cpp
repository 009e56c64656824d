// The adapter toolkit's pieces, each behind a small function the tests call:
// _quenlo_testing.toolkit (calls with **mapping, environment, optional libraries, globals,
// bindings with data, bodiless operations, functions made from any signature text) and
// _quenlo_testing.surface (a package that re-exports).
#include "runtime/compat.hpp"
#include "runtime/runtime.hpp"

#include <stdexcept>

namespace testing_ext {
namespace py = nanobind;
namespace rt = quenlo::rt;
using namespace quenlo::rt::literals;

namespace {

rt::Globals globals;

// f(*args, model=model, **first, **second): the pieces of one call expression.
py::object call_spread(py::object f, py::object args, py::object model, py::object first, py::object second) {
    return rt::call(f, rt::star(args), rt::kw("model", model), rt::kwargs(first), rt::kwargs(second));
}

py::object call_positional_then_star(py::object f, py::object a, py::object rest) {
    return rt::call(f, a, rt::star(rest), rt::kw("tail", py::str("t")));
}

py::object read_env(py::object name) {
    py::object v = rt::env(rt::str_of(name).c_str());
    return v.is_valid() ? v : py::object(py::str("<unset>"));
}

py::object read_env_or(py::object name, py::object fallback) { return rt::env(rt::str_of(name).c_str(), fallback); }

// Library{module, package, user[, message]}.load([attr])
py::object load_library(py::object module, py::object package, py::object user, py::object attr,
                        py::object message) {
    std::string m = rt::str_of(module), p = rt::str_of(package), u = rt::str_of(user);
    std::string text = message.is_none() ? std::string() : rt::str_of(message);
    rt::Library lib{m.c_str(), p.c_str(), u.c_str(), message.is_none() ? nullptr : text.c_str()};
    if (attr.is_none()) return lib.load();
    return lib.load(rt::str_of(attr).c_str());
}

// Reads the module global `name` the way module functions do.
py::object live_global(py::object name) { return globals[name]; }
py::object live_counter() { return globals["COUNTER"_n]; }
py::object name_literal_is_interned() {
    py::handle a = "quenlo_toolkit_probe"_n, b = "quenlo_toolkit_probe"_n;
    py::object fresh = py::str("quenlo_toolkit_probe");
    PyObject* f = fresh.release().ptr();
    PyUnicode_InternInPlace(&f);
    py::object interned = py::steal(f);
    return py::bool_(a.is(b) && a.is(interned));
}

// One body for several class methods: each carries the attribute it reads.
py::object read_carried(rt::Data attribute, py::object cls) { return cls.attr(attribute); }
py::object carried_data(rt::Data data, py::object x) { return py::make_tuple(py::borrow(data), x); }

// Echo bodies of fixed arity, for functions made from arbitrary signature text.
template <class... A>
py::object echo(A... a) {
    return py::make_tuple(a...);
}
using O = py::object;
rt::Binding echo_binding(size_t n) {
    switch (n) {
        case 0: return rt::bind(&echo<>);
        case 1: return rt::bind(&echo<O>);
        case 2: return rt::bind(&echo<O, O>);
        case 3: return rt::bind(&echo<O, O, O>);
        case 4: return rt::bind(&echo<O, O, O, O>);
        case 5: return rt::bind(&echo<O, O, O, O, O>);
        case 6: return rt::bind(&echo<O, O, O, O, O, O>);
        case 7: return rt::bind(&echo<O, O, O, O, O, O, O>);
        case 8: return rt::bind(&echo<O, O, O, O, O, O, O, O>);
        case 9: return rt::bind(&echo<O, O, O, O, O, O, O, O, O>);
        default: throw std::invalid_argument("echo takes at most 9 parameters");
    }
}

// A function named `name` with the given signature, whose body returns its bound arguments as a
// tuple (`arity` of them), defined in `namespace_` (None: no globals).
py::object make_echo(py::object name, py::object signature, py::object arity, py::object namespace_) {
    std::string n = rt::str_of(name), s = rt::str_of(signature);
    py::str module_name("_quenlo_testing.toolkit");
    rt::FunctionOptions o{n.c_str(), n, module_name, s.c_str(), nullptr, namespace_};
    return rt::make_function(o, echo_binding(py::cast<size_t>(arity)));
}

// A function whose binding carries `data`, with a signature of `arity` parameters.
py::object make_carrying(py::object data, py::object signature) {
    std::string s = rt::str_of(signature);
    py::str module_name("_quenlo_testing.toolkit");
    rt::FunctionOptions o{"carrying", "carrying", module_name, s.c_str(), nullptr, py::handle()};
    return rt::make_function(o, rt::bind(carried_data, data));
}

// A function that takes only the names the caller gives as a signature, for the body-less kinds.
py::object make_bodiless(py::object signature, py::object is_async) {
    std::string s = rt::str_of(signature);
    py::str module_name("_quenlo_testing.toolkit");
    rt::FunctionOptions o{"bodiless", "bodiless", module_name, s.c_str(), nullptr, py::handle()};
    return rt::make_function(o, rt::truthy(is_async) ? rt::no_body_async() : rt::no_body());
}

// What the compat entry points answer for objects the test hands over.
py::object compat_probe(py::object type, py::object name, py::object instance, py::object python_function) {
    namespace compat = rt::compat;
    py::dict out;
    PyObject* found = compat::type_lookup(reinterpret_cast<PyTypeObject*>(type.ptr()), name.ptr());
    out["type_lookup"] = found ? py::borrow(found) : py::none();
    PyObject** dict = compat::instance_dict_ptr(instance.ptr());
    out["instance_dict"] = dict && *dict ? py::borrow(*dict) : py::none();
    out["type_dict"] = compat::type_dict(reinterpret_cast<PyTypeObject*>(type.ptr()));
    PyObject* fdict = compat::function_dict(python_function.ptr());
    out["function_dict"] = fdict ? py::borrow(fdict) : py::none();
    out["is_async_def"] = py::bool_(compat::is_async_def(python_function.ptr()));
    const compat::CopyInternals& c = compat::copy_internals();
    out["copy"] = py::make_tuple(c.deepcopy, c.dispatch, c.atomic, c.copy_list, c.copy_tuple, c.copy_dict,
                                 c.reconstruct, c.error, c.reductors);
    return out;
}

}  // namespace

QUENLO_MODULE("_quenlo_testing.toolkit", globals, [](rt::Module& m) {
    m.set("COUNTER", py::int_(0));
    m.def("call_spread", "(f, args, model, first, second)", rt::bind(call_spread));
    m.def("call_positional_then_star", "(f, a, rest)", rt::bind(call_positional_then_star));
    m.def("read_env", "(name)", rt::bind(read_env));
    m.def("read_env_or", "(name, fallback)", rt::bind(read_env_or));
    m.def("load_library", "(module, package, user, attr=None, message=None)", rt::bind(load_library));
    m.def("live_global", "(name)", rt::bind(live_global));
    m.def("live_counter", "()", rt::bind(live_counter));
    m.def("name_literal_is_interned", "()", rt::bind(name_literal_is_interned));
    m.def("make_echo", "(name, signature, arity, namespace=None)", rt::bind(make_echo));
    m.def("make_carrying", "(data, signature)", rt::bind(make_carrying));
    m.def("make_bodiless", "(signature, is_async=False)", rt::bind(make_bodiless));
    m.def("compat_probe", "(type, name, instance, python_function)", rt::bind(compat_probe));

    auto registries = m.klass("Registries");
    registries.attr("_first", py::str("one")).attr("_second", py::str("two"));
    for (const char* which : {"first", "second"}) {
        std::string attribute = std::string("_") + which;
        registries.classmethod(which, "(cls)", rt::bind(read_carried, py::str(attribute.c_str())));
    }
    registries.build();

    m.from("typing", {"Protocol"});
    m.klass("Contract")
        .base(rt::import_attr("abc", "ABC"))
        .abstract("check", "(self, value: int) -> bool", "Check one value.")
        .abstract_async("arun", "(self, state, *, limit: int = 3) -> None", "Run once.")
        .build();
    m.klass("Shape")
        .base(m.get("Protocol"))
        .declare("area", "(self) -> float")
        .declare_async("aresize", "(self, factor: float) -> None")
        .build();
});

QUENLO_MODULE("_quenlo_testing.surface_a", [](rt::Module& m) {
    m.set("ALPHA", py::str("a"));
    m.set("BETA", py::str("b"));
});
QUENLO_MODULE("_quenlo_testing.surface_b", [](rt::Module& m) { m.set("GAMMA", py::str("c")); });

QUENLO_PACKAGE("_quenlo_testing.surface", [](rt::Module& m) {
    m.reexport({{"_quenlo_testing.surface_a", {"ALPHA", "BETA"}}, {"_quenlo_testing.surface_b", {"GAMMA"}}});
});
QUENLO_PACKAGE("_quenlo_testing.surface_reordered", [](rt::Module& m) {
    m.reexport({{"_quenlo_testing.surface_a", {"ALPHA", "BETA"}}, {"_quenlo_testing.surface_b", {"GAMMA"}}},
               {"GAMMA", "ALPHA", "BETA"});
});
// __all__ names something that is not imported: refused at load.
QUENLO_PACKAGE("_quenlo_testing.surface_broken", [](rt::Module& m) {
    m.reexport({{"_quenlo_testing.surface_a", {"ALPHA"}}}, {"ALPHA", "BETA"});
});

}  // namespace testing_ext

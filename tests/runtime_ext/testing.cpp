// A small extension built only for the tests: it exercises the runtime (coroutines, async
// generators, functions, classes, records, import finder, error helpers) without the package.
#include "runtime/runtime.hpp"

#include <atomic>

namespace testing_ext {
namespace py = nanobind;
namespace rt = quenlo::rt;

// Counts live frames holding a Guard, so tests can see C++ destructors run on early close.
std::atomic<long> g_live_guards{0};
struct Guard {
    Guard() { ++g_live_guards; }
    ~Guard() { --g_live_guards; }
    Guard(const Guard&) = delete;
};

rt::Task<py::object> add_one(py::object x) {
    co_return rt::steal_or_throw(PyNumber_Add(x.ptr(), py::int_(1).ptr()));
}

rt::Task<py::object> identity(py::object x) { co_return x; }

// Awaits any Python awaitable and returns its result.
rt::Task<py::object> await_it(py::object awaitable) {
    Guard g;
    py::object r = co_await awaitable;
    co_return r;
}

// Awaits each awaitable of a list in turn, returning the results.
rt::Task<py::object> await_all(py::object awaitables) {
    Guard g;
    py::list out;
    for (py::handle a : awaitables) out.append(co_await py::borrow(a));
    co_return out;
}

rt::Task<py::object> inner_step(py::object x) { co_return x; }

// n C++-to-C++ awaits, each of a fresh inner task: no trip through Python.
rt::Task<py::object> chain(py::object n) {
    long count = py::cast<long>(n);
    long total = 0;
    py::object one = py::int_(1);
    for (long i = 0; i < count; ++i) {
        py::object r = co_await inner_step(one);
        total += r.is(one);
    }
    co_return py::int_(total);
}

rt::Task<py::object> nested_await(py::object awaitable, py::object depth) {
    Guard g;
    long d = py::cast<long>(depth);
    if (d <= 0) co_return co_await awaitable;
    co_return co_await nested_await(awaitable, py::int_(d - 1));
}

// Awaits through a Python-visible call of a C++ coroutine function: the coroutine object is a
// temporary nobody else holds, so it is adopted and runs without a round trip.
rt::Task<py::object> call_and_await(py::object fn, py::object arg) {
    co_return co_await fn(arg);
}

// Awaits `_quenlo_testing.registry[key]`: its one parameter is a str, so before its first step
// the coroutine holds nothing the collector follows, and only the suspended frame leads to the
// awaited object.
rt::Task<py::object> await_registered(py::object key) {
    py::object awaitable = rt::import_attr("_quenlo_testing", "registry")[key];
    co_return co_await std::move(awaitable);
}

rt::Task<py::object> raise_value_error(py::object message) {
    Guard g;
    rt::raise(PyExc_ValueError, "%S", message.ptr());
    co_return py::none();
}

rt::Task<py::object> raise_cpp(py::object what) {
    throw std::runtime_error(rt::str_of(what));
    co_return py::none();
}

// Awaits, and on any exception records it in `log` and re-raises (the cleanup path).
rt::Task<py::object> cleanup_and_reraise(py::object awaitable, py::object log) {
    Guard g;
    try {
        co_return co_await awaitable;
    } catch (py::python_error& e) {
        log.attr("append")(py::borrow(e.type()));
        throw;
    }
}

// Catches an exception from the awaitable and returns its text instead.
rt::Task<py::object> swallow(py::object awaitable) {
    try {
        co_return co_await awaitable;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        co_return py::str(e.value());
    }
}

rt::Task<py::object> returns_stop_iteration(py::object x) {
    PyErr_SetNone(PyExc_StopIteration);
    throw py::python_error();
    co_return py::none();
}

// Yields 0..n-1, awaiting `each` (a zero-argument callable returning an awaitable) before each.
rt::AsyncGen<py::object> count_up(py::object n, py::object each) {
    Guard g;
    long count = py::cast<long>(n);
    for (long i = 0; i < count; ++i) {
        if (!each.is_none()) co_await each();
        py::object sent = co_yield py::int_(i);
        if (!sent.is_none()) co_yield sent;
    }
}

rt::AsyncGen<py::object> gen_raises(py::object after) {
    Guard g;
    long n = py::cast<long>(after);
    for (long i = 0; i < n; ++i) co_yield py::int_(i);
    rt::raise(PyExc_KeyError, "boom");
}

// Records what reaches it at a yield point: athrow'n exceptions, GeneratorExit on aclose.
rt::AsyncGen<py::object> gen_logs(py::object log) {
    Guard g;
    bool recovered = false;
    try {
        co_yield py::int_(1);
        co_yield py::int_(2);
    } catch (py::python_error& e) {
        log.attr("append")(py::borrow(e.type()));
        if (!e.matches(PyExc_ValueError)) throw;
        recovered = true;  // C++ forbids co_yield inside a handler
    }
    if (recovered) co_yield py::str("recovered");
}

py::object live_guards() { return py::int_(g_live_guards.load()); }

// Plain functions exercising argument binding.
py::object describe(py::object a, py::object b, py::tuple args, py::object c, py::dict kwargs) {
    return py::make_tuple(a, b, args, c, kwargs);
}

py::object positional_only(py::object a, py::object b) { return py::make_tuple(a, b); }

// Calls an overridable hook through the instance, so a Python subclass's override wins.
py::object call_hook(py::object self, py::object x) { return self.attr("hook")(x); }
py::object default_hook(py::object self, py::object x) { return py::make_tuple(py::str("cpp"), x); }
rt::Task<py::object> abstract_run(py::object self, py::object state) { co_return py::none(); }
py::object counter_value(py::object self) { return self.attr("_count"); }
py::object make_from(py::object cls, py::object n) {
    py::object obj = cls();
    obj.attr("_count") = n;
    return obj;
}
py::object twice(py::object x) { return rt::steal_or_throw(PyNumber_Multiply(x.ptr(), py::int_(2).ptr())); }

py::object catch_to_text(py::object fn) {
    return rt::catch_exception([&] { return fn(); },
                               [](py::handle exc) { return py::object(py::str("caught: ") + py::str(exc)); });
}

QUENLO_PACKAGE("_quenlo_testing", [](rt::Module& m) {
    m.def("add_one", "(x)", rt::bind(add_one));
    m.def("identity", "(x)", rt::bind(identity));
    m.def("await_it", "(awaitable)", rt::bind(await_it));
    m.def("await_all", "(awaitables)", rt::bind(await_all));
    m.def("chain", "(n)", rt::bind(chain));
    m.def("nested_await", "(awaitable, depth)", rt::bind(nested_await));
    m.def("call_and_await", "(fn, arg)", rt::bind(call_and_await));
    m.def("await_registered", "(key)", rt::bind(await_registered));
    m.set("registry", py::dict());
    m.def("raise_value_error", "(message)", rt::bind(raise_value_error));
    m.def("raise_cpp", "(what)", rt::bind(raise_cpp));
    m.def("cleanup_and_reraise", "(awaitable, log)", rt::bind(cleanup_and_reraise));
    m.def("swallow", "(awaitable)", rt::bind(swallow));
    m.def("returns_stop_iteration", "(x)", rt::bind(returns_stop_iteration));
    m.def("count_up", "(n, each=None)", rt::bind(count_up));
    m.def("gen_raises", "(after)", rt::bind(gen_raises));
    m.def("gen_logs", "(log)", rt::bind(gen_logs));
    m.def("live_guards", "()", rt::bind(live_guards));
    m.def("describe", "(a, b=2, *args, c, **kwargs)", rt::bind(describe), "Echoes its bound arguments.");
    m.def("positional_only", "(a, /, b=None)", rt::bind(positional_only));
    m.def("catch_to_text", "(fn)", rt::bind(catch_to_text));

    m.from("typing", {"Generic", "Protocol"});
    py::object S = m.type_var("S");
    py::object abc_meta = rt::import_attr("abc", "ABCMeta");

    m.record("Point")
        .doc("A mutable record.")
        .field("x", "int")
        .field("y", "int", py::int_(0))
        .field_factory("tags", "list[str]", rt::fresh_list())
        .field_factory("meta", "dict", rt::fresh_dict())
        .def("scaled", "(self, k: int) -> Point",
             rt::bind(+[](py::object self, py::object k) {
                 return py::object(py::handle(self.attr("__class__"))(
                     rt::steal_or_throw(PyNumber_Multiply(self.attr("x").ptr(), k.ptr())), self.attr("y")));
             }))
        .build();
    m.record("Frozen").field("value", "T").frozen().build();

    m.klass("Port")
        .base(rt::subscript(m.get("Generic"), S))
        .meta(abc_meta)
        .doc("An abstract port.")
        .abstract("run", "(self, state: S) -> S", rt::bind(abstract_run), "Run one step.")
        .def("call_hook", "(self, x)", rt::bind(call_hook))
        .def("hook", "(self, x)", rt::bind(default_hook))
        .build();

    m.klass("Counter")
        .def("__init__", "(self)", rt::bind(+[](py::object self) {
                 self.attr("_count") = py::int_(0);
                 return py::none();
             }))
        .property("value", rt::bind(counter_value))
        .classmethod("starting_at", "(cls, n)", rt::bind(make_from))
        .staticmethod("twice", "(x)", rt::bind(twice))
        .build();

    py::object meta = m.klass("Tracking")
                          .base(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)))
                          .def("__call__", "(cls, *args, **kwargs)",
                               rt::bind(+[](py::object cls, py::tuple args, py::dict kwargs) {
                                   cls.attr("calls") = rt::steal_or_throw(
                                       PyNumber_Add(cls.attr("calls").ptr(), py::int_(1).ptr()));
                                   return rt::steal_or_throw(PyType_Type.tp_call(cls.ptr(), args.ptr(), kwargs.ptr()));
                               }))
                          .build();
    m.klass("Tracked").meta(meta).attr("calls", py::int_(0)).build();
});

QUENLO_MODULE("_quenlo_testing.sub", [](rt::Module& m) { m.set("VALUE", py::int_(42)); });

QUENLO_PACKAGE("_quenlo_testing.pkg", [](rt::Module& m) { m.from("_quenlo_testing.pkg.leaf", {"LEAF"}); });
QUENLO_MODULE("_quenlo_testing.pkg.leaf", [](rt::Module& m) { m.set("LEAF", py::str("leaf")); });

QUENLO_MODULE("_quenlo_testing.broken", [](rt::Module& m) {
    m.set("PARTIAL", py::int_(1));
    rt::raise(PyExc_RuntimeError, "broken module body");
});

}  // namespace testing_ext

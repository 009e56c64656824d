// quenlo.application.graph.edges: the two kinds of edge of a state graph, and the one piece of
// run-time logic they carry, turning a router's key into the next node's name.
#include "runtime/compat.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::application::graph {
namespace py = nanobind;

namespace {

rt::Globals globals;  // `BaseRouter` is read from the module on every resolve
py::handle g_original_iscoroutinefunction;

// asyncio's module, imported as `import asyncio` would (a sys.modules hit after the first time).
py::object asyncio_module() {
    PyObject* mod = PyImport_GetModule("asyncio"_n.ptr());
    if (mod) return py::steal(mod);
    if (PyErr_Occurred()) throw py::python_error();
    return rt::import("asyncio");
}

// asyncio.iscoroutinefunction(router). For a plain Python function with no attributes of its own,
// the answer is the code's coroutine flag: that is all the host's test can find on such an object,
// and routers are usually exactly that. Anything else asks the host.
bool is_coroutine_function(py::handle asyncio, py::handle router) {
    py::object test = asyncio.attr("iscoroutinefunction"_n);
    if (test.is(g_original_iscoroutinefunction) && PyFunction_Check(router.ptr())) {
        PyObject* own = rt::compat::function_dict(router.ptr());
        if (!own || PyDict_GET_SIZE(own) == 0) return rt::compat::is_async_def(router.ptr());
    }
    return rt::truthy(test(router));
}

py::object list_repr_of_keys(py::handle mapping) {
    py::object keys = mapping.attr("keys")();
    py::object listed = rt::steal_or_throw(PySequence_List(keys.ptr()));
    return rt::steal_or_throw(PyObject_Format(listed.ptr(), nullptr));
}

rt::Task<py::object> resolve(py::object self, py::object state) {
    py::object asyncio = asyncio_module();
    // One read of the router: every test and the call below use that same object.
    py::object router = self.attr("router"_n);
    py::object key;
    int is_router = PyObject_IsInstance(router.ptr(), globals["BaseRouter"_n].ptr());
    if (is_router < 0) throw py::python_error();
    if (is_router) {
        py::object pending = rt::steal_or_throw(PyObject_CallMethodOneArg(router.ptr(), "route"_n.ptr(), state.ptr()));
        key = co_await pending;
    } else if (is_coroutine_function(asyncio, router)) {
        py::object pending = rt::steal_or_throw(PyObject_CallOneArg(router.ptr(), state.ptr()));
        key = co_await pending;
    } else {
        // A plain router's result is the key as it is, never awaited.
        key = rt::steal_or_throw(PyObject_CallOneArg(router.ptr(), state.ptr()));
    }
    py::object mapping = self.attr("mapping"_n);
    int found = PySequence_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw py::python_error();
    if (!found) {
        py::object shown = rt::steal_or_throw(PyObject_Format(key.ptr(), nullptr));
        py::object keys = list_repr_of_keys(mapping);
        py::object message = rt::steal_or_throw(
            PyUnicode_FromFormat("Router returned key '%U' but mapping only has: %U", shown.ptr(), keys.ptr()));
        py::object error = rt::steal_or_throw(PyObject_CallOneArg(PyExc_KeyError, message.ptr()));
        rt::raise_object(error);
    }
    py::object target = rt::steal_or_throw(PyObject_GetItem(self.attr("mapping"_n).ptr(), key.ptr()));
    co_return target;
}

}  // namespace

QUENLO_MODULE("quenlo.application.graph.edges", globals, [](rt::Module& m) {
    if (!g_original_iscoroutinefunction.is_valid())
        g_original_iscoroutinefunction = rt::keep(rt::import_attr("asyncio", "iscoroutinefunction"));
    m.future_annotations();
    m.from("dataclasses", {"dataclass"});
    m.from("typing", {"Any", "Awaitable", "Callable", "Generic", "TypeVar", "Union"});
    py::object base_router = m.from("quenlo.domain.interfaces.graph", {"BaseRouter"});
    m.type_var("S");

    // Router = Union[BaseRouter, Callable[[Any], str], Callable[[Any], Awaitable[str]]]
    py::object any = m.get("Any"), callable = m.get("Callable");
    py::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::list one_any;
    one_any.append(any);
    py::object plain = rt::subscript(callable, py::make_tuple(one_any, str_type));
    py::object awaitable_str = rt::subscript(m.get("Awaitable"), str_type);
    py::object asynchronous = rt::subscript(callable, py::make_tuple(one_any, awaitable_str));
    m.set("Router", rt::subscript(m.get("Union"), py::make_tuple(base_router, plain, asynchronous)));

    m.record("Edge")
        .doc("A directed edge from src to dst in the graph.")
        .field("src", "str")
        .field("dst", "str")
        .build();

    m.record("ConditionalEdge")
        .doc("A branching edge whose destination is determined at run-time by a router.\n"
             "SRP: holds routing metadata. Does NOT invoke nodes or traverse.")
        .field("src", "str")
        .field("router", "Router")
        .field("mapping", "dict[str, str]")
        .def("resolve", "(self, state: Any) -> str", rt::bind(resolve))
        .build();
});

}  // namespace quenlo::application::graph

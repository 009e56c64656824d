// quenlo.application.graph.node: the reserved names that open and close every graph, and the
// adapter that lets a plain coroutine function stand as a graph node.
#include "runtime/runtime.hpp"

namespace quenlo::application::graph {
namespace py = nanobind;

namespace {

rt::Globals globals;  // `_FunctionNode` is read from the module when `node` runs

py::object function_node_init(py::object self, py::object fn, py::object name) {
    self.attr("_fn") = fn;
    self.attr("__name__") = name;
    return py::none();
}

// One call and one await per run: `_fn` is read at every call so that reassigning it takes effect
// at the next run, and whatever the await gives is the next state, unchecked.
rt::Task<py::object> function_node_run(py::object self, py::object state) {
    py::object fn = self.attr("_fn"_n);
    py::object pending = rt::steal_or_throw(PyObject_CallOneArg(fn.ptr(), state.ptr()));
    py::object next = co_await pending;
    co_return next;
}

py::object function_node_repr(py::object self) {
    py::object name = self.attr("__name__"_n);
    py::object text = rt::steal_or_throw(PyObject_Format(name.ptr(), nullptr));
    return rt::steal_or_throw(PyUnicode_FromFormat("node(%U)", text.ptr()));
}

py::object node(py::object fn) {
    // The name is taken once, now: renaming the function later does not rename the node.
    py::object name = fn.attr("__name__"_n);
    return rt::call(globals["_FunctionNode"_n], fn, name);
}

}  // namespace

QUENLO_MODULE("quenlo.application.graph.node", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Awaitable", "Callable", "Generic", "TypeVar"});
    py::object base_node = m.from("quenlo.domain.interfaces.graph", {"BaseNode"});
    py::object S = m.type_var("S");

    m.set("START", py::str("__start__"));
    m.set("END", py::str("__end__"));

    m.klass("_FunctionNode")
        .base(rt::subscript(base_node, S))
        .doc("Adapts a plain async function to BaseNode. Created by @node.")
        .def("__init__", "(self, fn: Callable[[S], Awaitable[S]], name: str) -> None", rt::bind(function_node_init))
        .def("run", "(self, state: S) -> S", rt::bind(function_node_run))
        .def("__repr__", "(self) -> str", rt::bind(function_node_repr))
        .build();

    m.def("node", "(fn: Callable[[S], Awaitable[S]]) -> BaseNode[S]", rt::bind(node),
          "Decorator: turns an async function into a BaseNode.\n\n"
          "The node awaits ``fn(state)`` once per run and hands on what it returns as the next\n"
          "state; it adds no retry and no tracing. The name shown by the node is the function's\n"
          "``__name__`` at decoration time.");
});

}  // namespace quenlo::application::graph

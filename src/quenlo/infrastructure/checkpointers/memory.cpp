// quenlo.infrastructure.checkpointers.memory: graph state per thread id inside the process. The
// store keeps the state object itself (no copy, no serialisation), so a later run on the same
// thread runs on the very object the earlier run returned.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

// self._store, read afresh at each operation.
py::object store_of(py::handle self) { return self.attr("_store"_n); }

py::object checkpointer_init(py::object self) {
    self.attr("_store"_n) = py::dict();
    return py::none();
}

// The operations never suspend: awaiting one runs it to its end in one go.
rt::Task<py::object> aput(py::object self, py::object thread_id, py::object state) {
    py::object store = store_of(self);
    if (PyObject_SetItem(store.ptr(), thread_id.ptr(), state.ptr()) < 0) throw py::python_error();
    co_return py::none();
}

rt::Task<py::object> aget(py::object self, py::object thread_id) {
    co_return rt::mapping_get(store_of(self), thread_id);
}

rt::Task<py::object> adelete(py::object self, py::object thread_id) {
    py::object store = store_of(self);
    rt::call(store.attr("pop"), thread_id, py::none());
    co_return py::none();
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.checkpointers.memory", [](rt::Module& m) {
    m.from("typing", {"Any", "Optional"});

    m.klass("InMemoryCheckpointer")
        .doc("Dict-backed checkpointer: keeps each thread's state object itself, in this process.\n"
             "SRP: store and return graph state by thread id. Does NOT copy, serialise or persist it.\n"
             "Pattern: Strategy (development and single-process deployments).")
        .def("__init__", "(self) -> None", rt::bind(checkpointer_init))
        .def("aput", "(self, thread_id: str, state: Any) -> None", rt::bind(aput))
        .def("aget", "(self, thread_id: str) -> Optional[Any]", rt::bind(aget))
        .def("adelete", "(self, thread_id: str) -> None", rt::bind(adelete))
        .build();
});

}  // namespace quenlo::infrastructure

// quenlo.shared.singleton: one instance per class for the whole process.
#include "runtime/runtime.hpp"

namespace quenlo::shared {
namespace py = nanobind;

namespace {

// Every call takes the one process-wide lock (no look-up before it), constructs under it when
// the class has no instance yet, and reads the instance back after releasing it.
py::object singleton_call(py::object cls, py::tuple args, py::dict kwargs) {
    py::object lock = cls.attr("_lock");
    lock.attr("__enter__")();
    try {
        py::object instances = cls.attr("_instances");
        int has = PySequence_Contains(instances.ptr(), cls.ptr());
        if (has < 0) throw py::python_error();
        if (!has) {
            py::object instance =
                rt::steal_or_throw(PyType_Type.tp_call(cls.ptr(), args.ptr(), kwargs.ptr()));
            if (PyObject_SetItem(instances.ptr(), cls.ptr(), instance.ptr()) < 0) throw py::python_error();
        }
    } catch (py::python_error& e) {
        py::object tb = e.traceback();
        lock.attr("__exit__")(e.type(), e.value(), tb.is_valid() ? tb : py::none());
        throw;
    }
    lock.attr("__exit__")(py::none(), py::none(), py::none());
    return rt::steal_or_throw(PyObject_GetItem(cls.attr("_instances").ptr(), cls.ptr()));
}

}  // namespace

QUENLO_MODULE("quenlo.shared.singleton", [](rt::Module& m) {
    m.future_annotations();
    m.import_module("threading");
    m.from("typing", {"Any"});
    m.klass("SingletonMeta")
        .base(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)))
        .doc("Thread-safe metaclass that guarantees only one instance per class.\n\n"
             "    Usage::\n\n"
             "        class MyManager(metaclass=SingletonMeta):\n"
             "            ...\n\n"
             "        assert MyManager() is MyManager()\n    ")
        .annotate("_instances", "dict[type, Any]")
        .attr("_instances", py::dict())
        .annotate("_lock", "threading.Lock")
        .attr("_lock", rt::import_attr("threading", "Lock")())
        .def("__call__", "(cls, *args: Any, **kwargs: Any) -> Any", rt::bind(singleton_call))
        .build();
});

}  // namespace quenlo::shared

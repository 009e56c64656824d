// quenlo.shared.result: success or operational failure as a value, never raised.
#include "quenlo/shared/result.hpp"

namespace quenlo::shared {

namespace {
// Process-lifetime references: the classes live as long as their module.
py::handle g_ok, g_err;

void load() {
    if (g_ok.is_valid()) return;
    py::object mod = rt::import("quenlo.shared.result");
    g_ok = rt::keep(mod.attr("Ok"));
    g_err = rt::keep(mod.attr("Err"));
}

bool instance_of(py::handle o, py::handle cls) {
    if (Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return true;
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::python_error();
    return r != 0;
}
}  // namespace

py::object Ok(py::handle value) {
    load();
    return rt::steal_or_throw(PyObject_CallOneArg(g_ok.ptr(), value.ptr()));
}

py::object Err(py::handle error) {
    load();
    return rt::steal_or_throw(PyObject_CallOneArg(g_err.ptr(), error.ptr()));
}

bool is_ok(py::handle result) {
    load();
    return instance_of(result, g_ok);
}

bool is_err(py::handle result) {
    load();
    return instance_of(result, g_err);
}

QUENLO_MODULE("quenlo.shared.result", [](rt::Module& m) {
    m.future_annotations();
    m.from("dataclasses", {"dataclass"});
    m.from("typing", {"Generic", "TypeVar", "Union"});
    py::object T = m.type_var("T");
    py::object E = m.type_var("E");
    py::object Generic = m.get("Generic");
    py::object ok = m.record("Ok").base(rt::subscript(Generic, T)).field("value", "T").frozen().build();
    py::object err = m.record("Err").base(rt::subscript(Generic, E)).field("error", "E").frozen().build();
    m.set("Result", rt::subscript(m.get("Union"), py::make_tuple(rt::subscript(ok, T), rt::subscript(err, E))));
});

}  // namespace quenlo::shared

// quenlo.shared.result: success or operational failure as a value, never raised.
#include "quenlo/shared/result.hpp"

namespace quenlo::shared {

namespace {
// The classes themselves, captured at first use: they live as long as their module, and the
// package's Results are of these classes whatever a caller rebinds.
rt::Kept ok_class, err_class;

py::handle ok_type() {
    return ok_class.get([] { return rt::import_attr("quenlo.shared.result", "Ok"); });
}
py::handle err_type() {
    return err_class.get([] { return rt::import_attr("quenlo.shared.result", "Err"); });
}

bool instance_of(py::handle o, py::handle cls) {
    if (Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return true;
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::python_error();
    return r != 0;
}
}  // namespace

py::object Ok(py::handle value) {
    return rt::steal_or_throw(PyObject_CallOneArg(ok_type().ptr(), value.ptr()));
}

py::object Err(py::handle error) {
    return rt::steal_or_throw(PyObject_CallOneArg(err_type().ptr(), error.ptr()));
}

bool is_ok(py::handle result) {
    return instance_of(result, ok_type());
}

bool is_err(py::handle result) {
    return instance_of(result, err_type());
}

rt::Task<py::object> result_of_task(const ErrorClass* error, rt::Task<py::object> work) {
    rt::Outcome<py::object> done = co_await rt::attempt(std::move(work));
    if (done.failed()) co_return error->err(done.error());
    co_return Ok(done.value());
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

// quenlo.shared.result: success or operational failure as a value, never raised.
#include "quenlo/shared/result.hpp"

#include <map>
#include <string>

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
    return Py_TYPE(result.ptr()) == reinterpret_cast<PyTypeObject*>(g_ok.ptr()) ||
           PyObject_IsInstance(result.ptr(), g_ok.ptr()) == 1;
}

bool is_err(py::handle result) {
    load();
    return Py_TYPE(result.ptr()) == reinterpret_cast<PyTypeObject*>(g_err.ptr()) ||
           PyObject_IsInstance(result.ptr(), g_err.ptr()) == 1;
}

py::handle error_class(const char* name) {
    static std::map<std::string, py::handle> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    py::handle cls = rt::import_attr("quenlo.shared.errors", name).release();
    cache.emplace(name, cls);
    return cls;
}

py::object err_from(const char* error_class_name, py::handle exc) {
    py::object text = rt::steal_or_throw(PyObject_Str(exc.ptr()));
    py::object error = rt::steal_or_throw(PyObject_CallOneArg(error_class(error_class_name).ptr(), text.ptr()));
    return Err(error);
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

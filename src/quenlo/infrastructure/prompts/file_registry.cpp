// quenlo.infrastructure.prompts.file_registry: prompt templates from a directory of YAML files,
// read in full at the first lookup and served from memory afterwards. A load that fails part-way
// keeps what it had stored, stays "not loaded" and is run again from the start at the next get.
#include "quenlo/infrastructure/checkpointers/host_blocks.hpp"
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

py::handle g_ns;  // this module's namespace: os, PromptTemplate and the result types are read per call

py::object global(const char* name) { return rt::module_global(g_ns, name); }

struct Names {
    py::handle directory = rt::keep(rt::intern("_directory"));
    py::handle cache = rt::keep(rt::intern("_cache"));
    py::handle loaded = rt::keep(rt::intern("_loaded"));
    py::handle load_all = rt::keep(rt::intern("_load_all"));
    py::handle name = rt::keep(rt::intern("name"));
    py::handle template_ = rt::keep(rt::intern("template"));
    py::handle variables = rt::keep(rt::intern("variables"));
};
const Names& names() {
    static const Names n;
    return n;
}

py::object attr(py::handle o, py::handle name) { return rt::steal_or_throw(PyObject_GetAttr(o.ptr(), name.ptr())); }

py::object registry_init(py::object self, py::object directory) {
    self.attr(names().directory) = directory;
    self.attr(names().cache) = py::dict();
    self.attr(names().loaded) = py::bool_(false);
    return py::none();
}

py::object register_template(py::object self, py::object tmpl) {
    // self._cache[template.name] = template; does not trigger the load
    py::object cache = attr(self, names().cache);
    py::object name = attr(tmpl, names().name);
    if (PyObject_SetItem(cache.ptr(), name.ptr(), tmpl.ptr()) < 0) throw py::python_error();
    return py::none();
}

bool contains(py::handle mapping, py::handle key) {
    const int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0) throw py::python_error();
    return has != 0;
}

py::object load_all(py::object self) {
    const Names& n = names();
    if (rt::truthy(attr(self, n.loaded))) return py::none();
    py::object yaml = rt::require("yaml", "pyyaml", "FilePromptRegistry");
    py::object os = global("os");
    py::object directory = attr(self, n.directory);
    // Entries in the order the operating system lists them; only names ending in .yaml or .yml
    // (case-sensitive), directly inside the directory.
    py::object entries = os.attr("listdir")(directory);
    py::object suffixes = py::make_tuple(".yaml", ".yml");
    py::object join = os.attr("path").attr("join");
    for (py::handle entry : entries) {
        if (!rt::truthy(entry.attr("endswith")(suffixes))) continue;
        py::object path = join(directory, entry);
        py::object file = rt::import_attr("builtins", "open")(path);
        py::object data = with_block(file, [&](py::handle f) { return yaml.attr("safe_load")(f); });
        // Only a mapping with both "name" and "template" is a prompt; anything else is skipped.
        if (!PyDict_Check(data.ptr()) || !contains(data, n.name) || !contains(data, n.template_)) continue;
        py::object variables = rt::call(data.attr("get"), n.variables, py::list());
        py::object prompt = rt::call(global("PromptTemplate"),
                                     rt::kw("name", rt::steal_or_throw(PyObject_GetItem(data.ptr(), n.name.ptr()))),
                                     rt::kw("template", rt::steal_or_throw(PyObject_GetItem(data.ptr(), n.template_.ptr()))),
                                     rt::kw("variables", variables));
        register_template(self, prompt);
    }
    self.attr(n.loaded) = py::bool_(true);
    return py::none();
}

py::object get(py::object self, py::object name) {
    // A failed load raises from here; it is not turned into an Err.
    attr(self, names().load_all)();
    py::object found = rt::mapping_get(attr(self, names().cache), name);
    if (!found.is_none()) return global("Ok")(found);
    py::object directory = attr(self, names().directory);
    py::object message = rt::steal_or_throw(
        PyUnicode_FromFormat("Prompt '%S' not found in directory '%S'.", name.ptr(), directory.ptr()));
    return global("Err")(global("PromptError")(message));
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.prompts.file_registry", [](rt::Module& m) {
    m.future_annotations();
    m.import_module("os");
    m.from("quenlo.domain.entities.prompt", {"PromptTemplate"});
    m.from("quenlo.shared.errors", {"PromptError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});
    g_ns = rt::keep(py::borrow(m.ns()));

    m.klass("FilePromptRegistry")
        .doc("Loads prompt templates from a directory of YAML files, once, at the first lookup.\n"
             "File format: { name: str, template: str, variables: list[str] }\n"
             "SRP: load templates from disk and keep them. Does NOT watch the directory for changes.\n"
             "Pattern: Strategy.")
        .def("__init__", "(self, directory: str) -> None", rt::bind(registry_init))
        .def("register", "(self, template: PromptTemplate) -> None", rt::bind(register_template))
        .def("get", "(self, name: str) -> Result[PromptTemplate, PromptError]", rt::bind(get))
        .def("_load_all", "(self) -> None", rt::bind(load_all))
        .build();
});

}  // namespace quenlo::infrastructure

// quenlo.infrastructure.prompts.file_registry: prompt templates from a directory of YAML files,
// read in full at the first lookup and served from memory afterwards. A load that fails part-way
// keeps what it had stored, stays "not loaded" and is run again from the start at the next get.
#include "quenlo/infrastructure/checkpointers/host_blocks.hpp"
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;  // os, open and PromptTemplate are read from the module per call

const rt::Library yaml{"yaml", "pyyaml", "FilePromptRegistry"};

py::object registry_init(py::object self, py::object directory) {
    self.attr("_directory"_n) = directory;
    self.attr("_cache"_n) = py::dict();
    self.attr("_loaded"_n) = py::bool_(false);
    return py::none();
}

py::object register_template(py::object self, py::object tmpl) {
    // self._cache[template.name] = template; does not trigger the load
    py::object cache = self.attr("_cache"_n);
    py::object name = tmpl.attr("name"_n);
    if (PyObject_SetItem(cache.ptr(), name.ptr(), tmpl.ptr()) < 0) throw py::python_error();
    return py::none();
}

bool contains(py::handle mapping, py::handle key) {
    const int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0) throw py::python_error();
    return has != 0;
}

py::object load_all(py::object self) {
    if (rt::truthy(self.attr("_loaded"_n))) return py::none();
    py::object yaml_module = yaml.load();
    py::object os = globals["os"_n];
    py::object directory = self.attr("_directory"_n);
    // Entries in the order the operating system lists them; only names ending in .yaml or .yml
    // (case-sensitive), directly inside the directory.
    py::object entries = os.attr("listdir"_n)(directory);
    py::object suffixes = py::make_tuple(".yaml", ".yml");
    py::object join = os.attr("path"_n).attr("join"_n);
    for (py::handle entry : entries) {
        if (!rt::truthy(entry.attr("endswith"_n)(suffixes))) continue;
        py::object path = join(directory, entry);
        py::object file = globals["open"_n](path);
        py::object data = with_block(file, [&](py::handle f) { return yaml_module.attr("safe_load"_n)(f); });
        // Only a mapping with both "name" and "template" is a prompt; anything else is skipped.
        if (!PyDict_Check(data.ptr()) || !contains(data, "name"_n) || !contains(data, "template"_n)) continue;
        py::object variables = rt::call(data.attr("get"_n), "variables"_n, py::list());
        py::object prompt = rt::call(globals["PromptTemplate"_n], rt::kw("name", rt::subscript(data, "name"_n)),
                                     rt::kw("template", rt::subscript(data, "template"_n)),
                                     rt::kw("variables", variables));
        register_template(self, prompt);
    }
    self.attr("_loaded"_n) = py::bool_(true);
    return py::none();
}

py::object get(py::object self, py::object name) {
    // A failed load raises from here; it is not turned into an Err.
    self.attr("_load_all"_n)();
    py::object found = rt::mapping_get(self.attr("_cache"_n), name);
    if (!found.is_none()) return shared::Ok(found);
    py::object directory = self.attr("_directory"_n);
    py::object message = rt::steal_or_throw(
        PyUnicode_FromFormat("Prompt '%S' not found in directory '%S'.", name.ptr(), directory.ptr()));
    return shared::PromptError.err(message);
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.prompts.file_registry", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("os");
    m.from("quenlo.domain.entities.prompt", {"PromptTemplate"});
    m.from("quenlo.shared.errors", {"PromptError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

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

// quenlo.infrastructure.prompts.in_memory_registry: the default prompt source, a dictionary of
// templates seeded with the built-in prompts. The records are shared, never copied: every
// registry holds the module's own built-in objects, and `get` hands out the stored object.
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;  // _DEFAULT_PROMPTS is read from the module per construction

py::object registry_init(py::object self) {
    // Read at construction only: later changes to the list reach registries built afterwards.
    py::dict store;
    py::object defaults = globals["_DEFAULT_PROMPTS"_n];
    py::object it = rt::steal_or_throw(PyObject_GetIter(defaults.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object prompt = py::steal(raw);
        py::object name = prompt.attr("name"_n);
        if (PyDict_SetItem(store.ptr(), name.ptr(), prompt.ptr()) < 0) throw py::python_error();
    }
    if (PyErr_Occurred()) throw py::python_error();
    self.attr("_store"_n) = store;
    return py::none();
}

py::object register_template(py::object self, py::object tmpl) {
    // self._store[template.name] = template
    py::object store = self.attr("_store"_n);
    py::object name = tmpl.attr("name"_n);
    if (PyObject_SetItem(store.ptr(), name.ptr(), tmpl.ptr()) < 0) throw py::python_error();
    return py::none();
}

py::object get(py::object self, py::object name) {
    py::object store = self.attr("_store"_n);
    py::object found = rt::mapping_get(store, name);
    if (!found.is_none()) return shared::Ok(found);
    // sorted(self._store), shown as the host shows a list of names
    py::object available = rt::steal_or_throw(PySequence_List(store.ptr()));
    if (PyList_Sort(available.ptr()) < 0) throw py::python_error();
    py::object message = rt::steal_or_throw(
        PyUnicode_FromFormat("Prompt '%S' not found. Available: %R", name.ptr(), available.ptr()));
    return shared::PromptError.err(message);
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.prompts.in_memory_registry", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("quenlo.domain.entities.prompt", {"PromptTemplate"});
    m.from("quenlo.shared.errors", {"PromptError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    // Built with name and template only: each gets a fresh empty `variables` list.
    py::object prompt = m.get("PromptTemplate");
    py::list defaults;
    defaults.append(rt::call(prompt, rt::kw("name", py::str("default-rag")),
                             rt::kw("template", py::str("You are a helpful assistant. Answer the user's question using ONLY "
                                                        "the provided context. If the context does not contain enough "
                                                        "information, say so."))));
    defaults.append(rt::call(prompt, rt::kw("name", py::str("memory-summarizer-v1")),
                             rt::kw("template", py::str("Summarise the conversation history into a single concise "
                                                        "paragraph that captures the key topics discussed."))));
    m.set("_DEFAULT_PROMPTS", defaults);

    m.klass("InMemoryPromptRegistry")
        .doc("Dict-backed prompt registry, seeded with the built-in prompts.\n"
             "SRP: get and register templates by name. Does NOT read files or call services.\n"
             "Pattern: Strategy.")
        .def("__init__", "(self) -> None", rt::bind(registry_init))
        .def("register", "(self, template: PromptTemplate) -> None", rt::bind(register_template))
        .def("get", "(self, name: str) -> Result[PromptTemplate, PromptError]", rt::bind(get))
        .build();
});

}  // namespace quenlo::infrastructure

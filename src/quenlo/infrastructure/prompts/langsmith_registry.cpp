// quenlo.infrastructure.prompts.langsmith_registry: prompt templates pulled by name from the
// LangSmith prompt hub, kept in a local cache for the life of the registry.
//
// Every template that was registered or pulled once is served from the cache from then on: the
// hub is asked only for names the cache lacks, and a later change on the hub is not seen. A
// failed pull is returned as an Err and caches nothing, so the next get of that name asks again.
// The client library is imported by the constructor, never by the module.
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;  // `PromptTemplate` is read from the module at each pull

const rt::Library langsmith{"langsmith", "langsmith", "LangSmithPromptRegistry"};

py::object registry_init(py::object self, py::object api_key, py::object /*cache_ttl_seconds*/) {
    // cache_ttl_seconds is accepted for callers that pass it and has no effect: cached templates
    // never expire.
    py::object client_class = langsmith.load("Client");  // ImportError "Install 'langsmith' to use ..."
    // An empty key is no key: the library's own configuration then chooses one.
    py::object key = rt::truthy(api_key) ? api_key : py::none();
    self.attr("_client"_n) = rt::call(client_class, rt::kw("api_key", key));
    self.attr("_cache"_n) = py::dict();
    return py::none();
}

py::object register_template(py::object self, py::object tmpl) {
    // self._cache[template.name] = template; nothing is sent to the hub
    py::object cache = self.attr("_cache"_n);
    py::object name = tmpl.attr("name"_n);
    if (PyObject_SetItem(cache.ptr(), name.ptr(), tmpl.ptr()) < 0) throw py::python_error();
    return py::none();
}

// format(value, ""), as an f-string field without a format specification gives it
py::object text_of(py::handle value) { return rt::steal_or_throw(PyObject_Format(value.ptr(), nullptr)); }

py::object pull(py::handle self, py::handle name) {
    py::object pulled = self.attr("_client"_n).attr("pull_prompt"_n)(name);
    // The pulled prompt's own template text, unconverted, when it has one (a text prompt); its
    // string form otherwise (a chat prompt has several messages and no single text).
    py::object text = rt::optional_attr(pulled, "template"_n);
    if (!text.is_valid()) text = rt::steal_or_throw(PyObject_Str(pulled.ptr()));
    py::object tmpl = rt::call(globals["PromptTemplate"_n], rt::kw("name", name), rt::kw("template", text));
    py::object cache = self.attr("_cache"_n);
    if (PyObject_SetItem(cache.ptr(), name.ptr(), tmpl.ptr()) < 0) throw py::python_error();
    return shared::Ok(tmpl);
}

py::object get(py::object self, py::object name) {
    py::object cache = self.attr("_cache"_n);
    const int cached = PySequence_Contains(cache.ptr(), name.ptr());
    if (cached < 0) throw py::python_error();
    if (cached) return shared::Ok(rt::steal_or_throw(PyObject_GetItem(cache.ptr(), name.ptr())));
    // Any ordinary failure of the pull, of reading the pulled prompt, of building the template or
    // of caching it is returned; cancellation, KeyboardInterrupt and SystemExit pass through.
    return rt::catch_exception([&] { return pull(self, name); },
                               [&](py::handle exc) {
                                   py::object message = rt::steal_or_throw(PyUnicode_FromFormat(
                                       "LangSmith lookup failed for '%U': %U", text_of(name).ptr(), text_of(exc).ptr()));
                                   return shared::PromptError.err(message);
                               });
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.prompts.langsmith_registry", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("quenlo.domain.entities.prompt", {"PromptTemplate"});
    m.from("quenlo.shared.errors", {"PromptError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("LangSmithPromptRegistry")
        .doc("Pulls prompt templates from the LangSmith prompt hub and caches them locally.\n"
             "SRP: pull templates from the hub and cache them. Does NOT expire cached templates or push\n"
             "registered ones to the hub.\n"
             "Pattern: Strategy (swap for InMemoryPromptRegistry in production).")
        .def("__init__", "(self, api_key: str = \"\", cache_ttl_seconds: int = 300) -> None", rt::bind(registry_init))
        .def("register", "(self, template: PromptTemplate) -> None", rt::bind(register_template))
        .def("get", "(self, name: str) -> Result[PromptTemplate, PromptError]", rt::bind(get))
        .build();
});

}  // namespace quenlo::infrastructure

// quenlo.infrastructure.cache.cached_prompt_registry: a caching layer in front of a prompt
// registry, chiefly a remote one, so that a pipeline run does not cost a lookup each time.
// Templates are kept under the name they were asked for (or registered under), each with the
// clock reading of its write; there is no size limit, and entries leave only by invalidate or
// clear_cache. Everything is synchronous: the wrapped registry's get and register are plain calls.
#include "quenlo/infrastructure/cache/entries.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;

py::object registry_init(py::object self, py::object inner, py::object ttl_seconds) {
    self.attr("_inner"_n) = inner;
    self.attr("_ttl"_n) = ttl_seconds;
    self.attr("_cache"_n) = py::dict();
    return py::none();
}

py::object is_fresh_method(py::object self, py::object stored_at) {
    return py::bool_(cache::is_fresh(globals, self.attr("_ttl"_n), stored_at));
}

// A fresh entry is served without asking the wrapped registry and without extending its life;
// otherwise the wrapped registry's answer comes back as it is, and an Ok is stored under the name
// asked for (a stale entry stays as it was when the fetch fails: it is never served as a fallback).
py::object get(py::object self, py::object name) {
    py::object hit = cache::fresh_value(globals, self.attr("_cache"_n), name, self.attr("_ttl"_n));
    if (hit.is_valid()) return shared::Ok(hit);
    py::object result = self.attr("_inner"_n).attr("get"_n)(name);
    if (shared::is_ok(result)) cache::store(self.attr("_cache"_n), name, cache::new_entry(globals, result.attr("value"_n)));
    return result;
}

// The wrapped registry first: when it raises, nothing is cached.
py::object register_template(py::object self, py::object tmpl) {
    self.attr("_inner"_n).attr("register"_n)(tmpl);
    py::object name = tmpl.attr("name"_n);
    cache::store(self.attr("_cache"_n), name, cache::new_entry(globals, tmpl));
    return py::none();
}

py::object invalidate(py::object self, py::object name) {
    self.attr("_cache"_n).attr("pop"_n)(name, py::none());
    return py::none();
}

py::object clear_cache(py::object self) {
    self.attr("_cache"_n).attr("clear"_n)();
    return py::none();
}

py::object cache_size(py::object self) { return cache::size_of(self.attr("_cache"_n)); }

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.cache.cached_prompt_registry", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("time");
    m.from("quenlo.domain.entities.prompt", {"PromptTemplate"});
    m.from("quenlo.domain.interfaces.prompt_registry", {"BasePromptRegistry"});
    m.from("quenlo.shared.errors", {"PromptError"});
    m.from("quenlo.shared.result", {"Ok", "Result"});

    m.klass("CachedPromptRegistry")
        .doc("Decorator that caches prompt lookups with a configurable TTL.\n"
             "SRP: caching layer only. Does NOT fetch prompts; every miss goes to the wrapped registry.\n"
             "Pattern: Decorator.")
        .def("__init__", "(self, inner: BasePromptRegistry, ttl_seconds: float = 300) -> None", rt::bind(registry_init))
        .def("_is_fresh", "(self, stored_at: float) -> bool", rt::bind(is_fresh_method))
        .def("get", "(self, name: str) -> Result[PromptTemplate, PromptError]", rt::bind(get))
        .def("register", "(self, template: PromptTemplate) -> None", rt::bind(register_template))
        .def("invalidate", "(self, name: str) -> None", rt::bind(invalidate),
             "Force the next get() to re-fetch from the inner registry.")
        .def("clear_cache", "(self) -> None", rt::bind(clear_cache))
        .def("cache_size", "(self) -> int", rt::bind(cache_size))
        .build();
});

}  // namespace quenlo::infrastructure

// quenlo.application.factories: adapters by registry key, one factory per adapter kind. Each is a
// thin front over its registry in AdapterRegistry: it names no adapter class and keeps no table,
// so a key registered later is usable at once and a re-registration wins for every later call.
#include "runtime/runtime.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

rt::Globals globals;

// The registry of a kind (its accessor's name is the binding's data), asked of AdapterRegistry
// anew on every call.
py::object registry(py::handle accessor) {
    py::object adapters = globals["AdapterRegistry"_n];
    return rt::steal_or_throw(PyObject_CallMethodNoArgs(adapters.ptr(), accessor.ptr()));
}

// Nothing is added, dropped or checked: the registry passes the keywords to the adapter's factory,
// and whatever fails there reaches the caller as raised.
py::object create(rt::Data accessor, py::object cls, py::object name, py::dict kwargs) {
    return rt::call(registry(accessor).attr("create"_n), name, rt::kwargs(kwargs));
}

py::object names(rt::Data accessor, py::object cls) {
    return rt::steal_or_throw(PyObject_CallMethodNoArgs(registry(accessor).ptr(), "names"_n.ptr()));
}

}  // namespace

QUENLO_MODULE("quenlo.application.factories", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any"});
    m.from("quenlo.shared.registry", {"AdapterRegistry"});

    struct Factory {
        const char* name;
        const char* accessor;
        const char* doc;
    };
    static const Factory factories[] = {
        {"LLMFactory", "llm",
         "Creates BaseLLMProvider instances by name.\n"
         "SRP: name resolution + instantiation. Does NOT know about concrete classes.\n"
         "Concrete providers self-register via AdapterRegistry at import time."},
        {"EmbedderFactory", "embedder", nullptr},
        {"VectorStoreFactory", "vector_store", nullptr},
        {"RerankerFactory", "reranker", nullptr},
        {"ChunkerFactory", "chunker", nullptr},
    };
    for (const Factory& f : factories) {
        py::str accessor = rt::intern(f.accessor);
        auto cls = m.klass(f.name);
        if (f.doc) cls.doc(f.doc);
        cls.classmethod("create", "(cls, name: str, **kwargs: Any)", rt::bind(create, accessor))
            .classmethod("names", "(cls) -> list[str]", rt::bind(names, accessor))
            .build();
    }
});

}  // namespace quenlo::application

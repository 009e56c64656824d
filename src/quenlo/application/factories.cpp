// quenlo.application.factories: adapters by registry key, one factory per adapter kind. Each is a
// thin front over its registry in AdapterRegistry: it names no adapter class and keeps no table,
// so a key registered later is usable at once and a re-registration wins for every later call.
#include "runtime/runtime.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

py::handle g_ns;

// The registry of a kind, asked of AdapterRegistry anew on every call.
template <const char* Accessor>
py::object registry() {
    py::object adapters = rt::module_global(g_ns, "AdapterRegistry");
    return rt::steal_or_throw(PyObject_CallMethod(adapters.ptr(), Accessor, nullptr));
}

// Nothing is added, dropped or checked: the registry passes the keywords to the adapter's factory,
// and whatever fails there reaches the caller as raised.
template <const char* Accessor>
py::object create(py::object cls, py::object name, py::dict kwargs) {
    (void)cls;
    py::object create_fn = registry<Accessor>().attr("create");
    py::object args = py::make_tuple(name);
    return rt::steal_or_throw(PyObject_Call(create_fn.ptr(), args.ptr(), kwargs.ptr()));
}

template <const char* Accessor>
py::object names(py::object cls) {
    (void)cls;
    return rt::steal_or_throw(PyObject_CallMethod(registry<Accessor>().ptr(), "names", nullptr));
}

constexpr char k_llm[] = "llm", k_embedder[] = "embedder", k_vector_store[] = "vector_store",
               k_reranker[] = "reranker", k_chunker[] = "chunker";

template <const char* Accessor>
void factory(rt::Module& m, const char* class_name, const char* doc) {
    auto cls = m.klass(class_name);
    if (doc) cls.doc(doc);
    cls.classmethod("create", "(cls, name: str, **kwargs: Any)", rt::bind(create<Accessor>))
        .classmethod("names", "(cls) -> list[str]", rt::bind(names<Accessor>))
        .build();
}

}  // namespace

QUENLO_MODULE("quenlo.application.factories", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
    m.future_annotations();
    m.from("typing", {"Any"});
    m.from("quenlo.shared.registry", {"AdapterRegistry"});

    factory<k_llm>(m, "LLMFactory",
                   "Creates BaseLLMProvider instances by name.\n"
                   "SRP: name resolution + instantiation. Does NOT know about concrete classes.\n"
                   "Concrete providers self-register via AdapterRegistry at import time.");
    factory<k_embedder>(m, "EmbedderFactory", nullptr);
    factory<k_vector_store>(m, "VectorStoreFactory", nullptr);
    factory<k_reranker>(m, "RerankerFactory", nullptr);
    factory<k_chunker>(m, "ChunkerFactory", nullptr);
});

}  // namespace quenlo::application

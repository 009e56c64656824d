// quenlo.shared.registry: name-to-factory registries through which adapters are chosen by name.
#include "quenlo/shared/result.hpp"

namespace quenlo::shared {
namespace py = nanobind;

namespace {

// Each TypedRegistry has its own factory dict. The label appears only in the message of an
// unknown-name failure in create.
py::object registry_init(py::object self, py::object label) {
    self.attr("_label") = label;
    self.attr("_factories") = py::dict();
    return py::none();
}

py::object registry_register(py::object self, py::object name, py::object factory) {
    py::object factories = self.attr("_factories");
    // Registering a name again replaces its earlier factory without any error.
    if (PyObject_SetItem(factories.ptr(), name.ptr(), factory.ptr()) < 0) throw py::python_error();
    return py::none();
}

py::object sorted_keys(py::handle factories) {
    // list(factories) gives the keys, and sorting them in place makes names() and the error
    // message list them in sorted order. Keys that cannot be compared make the sort raise
    // TypeError.
    py::object keys = rt::steal_or_throw(PySequence_List(factories.ptr()));
    if (PyList_Sort(keys.ptr()) < 0) throw py::python_error();
    return keys;
}

py::object registry_create(py::object self, py::object name, py::dict kwargs) {
    py::object factories = self.attr("_factories");
    // dict.get returns None for an absent name, so a factory registered as None is also reported
    // as unknown.
    py::object factory = factories.attr("get")(name);
    if (factory.is_none()) {
        // Example: label 'VectorStore' and name 'missing' give "Unknown VectorStore 'missing'.
        // Available: ['in-memory', 'weaviate']" when those two are registered.
        py::object message = rt::steal_or_throw(PyUnicode_FromFormat(
            "Unknown %S '%S'. Available: %R", self.attr("_label").ptr(), name.ptr(), sorted_keys(factories).ptr()));
        shared::RegistryError.raise(message);
    }
    // Only keyword arguments reach the factory, and create returns whatever the factory returns.
    return rt::call(factory, rt::kwargs(kwargs));
}

py::object registry_names(py::object self) { return sorted_keys(self.attr("_factories")); }

py::object registry_has(py::object self, py::object name) {
    // The contains test on a dict checks keys only, so a name is found even when its factory is
    // None, unlike in create.
    int r = PySequence_Contains(self.attr("_factories").ptr(), name.ptr());
    if (r < 0) throw py::python_error();
    return py::bool_(r != 0);
}

// AdapterRegistry.<category>(): the class attribute holding that category's registry.
py::object category_registry(rt::Data attribute, py::object cls) {
    // The attribute is read through cls, so a subclass that sets its own attribute of that name
    // gets its own registry instead of the shared one.
    return rt::steal_or_throw(PyObject_GetAttr(cls.ptr(), attribute.ptr()));
}

// attr is the class attribute that holds the registry, label is the registry's label, and method
// is the classmethod that returns it. The table's order must match Category, because
// register_adapter indexes it by the enum's value.
struct Slot {
    const char* attr;
    const char* label;
    const char* method;
};
// In Category's order.
constexpr Slot slots[] = {{"_llm", "LLMProvider", "llm"},         {"_embedder", "Embedder", "embedder"},
                          {"_vector_store", "VectorStore", "vector_store"}, {"_reranker", "Reranker", "reranker"},
                          {"_chunker", "Chunker", "chunker"},     {"_retriever", "Retriever", "retriever"}};

}  // namespace

void register_adapter(rt::Module& m, Category category, const char* key, py::handle factory) {
    py::object registry = m.from("quenlo.shared.registry", {"AdapterRegistry"});
    // Category::vector_store has the value 2, which picks the third slot and so calls
    // AdapterRegistry.vector_store().
    py::object category_registry = registry.attr(slots[static_cast<int>(category)].method)();
    category_registry.attr("register")(py::str(key), factory);
}

QUENLO_MODULE("quenlo.shared.registry", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any", "Callable", "Dict", "Generic", "TypeVar"});
    m.from("quenlo.shared.errors", {"RegistryError"});
    py::object T = m.type_var("T");

    py::object typed = m.klass("TypedRegistry")
        .base(rt::subscript(m.get("Generic"), T))
        .doc("Maps a string key to a factory callable.\n\n"
             "    SRP: key → factory resolution only. Does NOT construct or own instances.\n"
             "    Pattern: Registry.\n    ")
        .def("__init__", "(self, label: str) -> None", rt::bind(registry_init))
        .def("register", "(self, name: str, factory: Callable[..., T]) -> None", rt::bind(registry_register))
        .def("create", "(self, name: str, **kwargs: Any) -> T", rt::bind(registry_create))
        .def("names", "(self) -> list[str]", rt::bind(registry_names))
        .def("has", "(self, name: str) -> bool", rt::bind(registry_has))
        .build();

    auto adapters = m.klass("AdapterRegistry");
    adapters.doc("Process-wide registries of adapter factories, one per category.\n\n"
                 "    Infrastructure adapters self-register at import time.\n"
                 "    SRP: holds the per-category registries. Does NOT construct adapters itself.\n"
                 "    Pattern: Registry.\n    ");
    // Each slot gets its own TypedRegistry, made once when this body runs and kept as a class
    // attribute, so every importer shares the same registries.
    for (const Slot& s : slots)
        adapters.annotate(s.attr, "TypedRegistry[Any]").attr(s.attr, typed(py::str(s.label)));
    // The bound attribute name becomes category_registry's first argument; cls comes from the
    // classmethod call.
    for (const Slot& s : slots)
        adapters.classmethod(s.method, "(cls) -> TypedRegistry[Any]", rt::bind(category_registry, py::str(s.attr)));
    adapters.build();
});

}  // namespace quenlo::shared

// quenlo.shared.errors: the package's exception tree. Each class carries only a message.
#include "quenlo/shared/result.hpp"

namespace quenlo::shared {

// In the order the module defines them; a base comes before its subclasses.
constinit const ErrorClass QuenloError{"QuenloError", nullptr, "Base error for all quenlo failures."};
// Each class names its base by address; only QuenloError has none, and define_error_classes gives
// it Exception as its base. Being constinit, these objects exist before any module body runs.
constinit const ErrorClass ConfigError{"ConfigError", &QuenloError, "Invalid configuration."};
constinit const ErrorClass GraphConfigError{"GraphConfigError", &ConfigError,
                                            "Invalid graph structure detected at compile time."};
constinit const ErrorClass GraphError{"GraphError", &QuenloError, "Graph execution failed."};
constinit const ErrorClass GraphRecursionError{"GraphRecursionError", &GraphError,
                                               "Graph exceeded max_steps without reaching END."};
constinit const ErrorClass PipelineError{"PipelineError", &QuenloError, "Generic pipeline execution failure."};
constinit const ErrorClass RetrievalError{"RetrievalError", &QuenloError, "Retrieval stage failure."};
constinit const ErrorClass GenerationError{"GenerationError", &QuenloError, "LLM generation failure."};
constinit const ErrorClass EmbeddingError{"EmbeddingError", &QuenloError, "Embedder failure."};
constinit const ErrorClass VectorStoreError{"VectorStoreError", &QuenloError, "Vector store operation failure."};
constinit const ErrorClass RerankError{"RerankError", &QuenloError, "Reranker failure."};
constinit const ErrorClass ChunkingError{"ChunkingError", &QuenloError, "Chunker failure."};
constinit const ErrorClass PromptError{"PromptError", &QuenloError, "Prompt registry lookup failure."};
constinit const ErrorClass RouterError{"RouterError", &QuenloError, "Router failure."};
constinit const ErrorClass CheckpointError{"CheckpointError", &QuenloError, "Checkpointer I/O failure."};
constinit const ErrorClass RegistryError{"RegistryError", &QuenloError, "Unknown name in a TypedRegistry lookup."};

namespace {
// The loop reads each base's class before making the subclass, so a base must come before its
// subclasses here, as it does above.
const ErrorClass* const g_all[] = {&QuenloError,    &ConfigError,      &GraphConfigError, &GraphError,
                                   &GraphRecursionError, &PipelineError, &RetrievalError,  &GenerationError,
                                   &EmbeddingError, &VectorStoreError, &RerankError,      &ChunkingError,
                                   &PromptError,    &RouterError,      &CheckpointError,  &RegistryError};
}  // namespace

void define_error_classes(rt::Module& m) {
    for (const ErrorClass* e : g_all) {
        // Example: GraphRecursionError's base is GraphError, whose type_ was set two steps
        // earlier, so the new class subclasses that one.
        py::handle base = e->base_ ? e->base_->type() : py::handle(PyExc_Exception);
        py::object cls = m.klass(e->name_).base(base).doc(e->doc_).build();
        // A module body that runs again (a reload) makes new classes; these follow it.
        e->type_ = cls.release().ptr();
    }
}

py::handle ErrorClass::type() const {
    // The first use fills type_ lazily: importing quenlo.shared.errors runs define_error_classes,
    // which sets it.
    if (!type_) {
        // Used before any module imported the errors: import them now.
        rt::import("quenlo.shared.errors");
        // If the import still left type_ null, a SystemError names the missing class rather than
        // passing a null class on.
        if (!type_) rt::raise(PyExc_SystemError, "quenlo.shared.errors did not define %s", name_);
    }
    return type_;
}

py::object ErrorClass::operator()(py::handle detail) const {
    // A str passes unchanged; anything else goes through str(), so an exception instance becomes
    // its message text.
    py::object text = PyUnicode_CheckExact(detail.ptr()) ? py::borrow(detail)
                                                         : rt::steal_or_throw(PyObject_Str(detail.ptr()));
    return rt::steal_or_throw(PyObject_CallOneArg(type().ptr(), text.ptr()));
}

py::object ErrorClass::operator()(const char* message) const {
    py::object text = rt::steal_or_throw(PyUnicode_FromString(message));
    return rt::steal_or_throw(PyObject_CallOneArg(type().ptr(), text.ptr()));
}

py::object ErrorClass::operator()(const char* prefix, py::handle detail) const {
    // %S applies str() to detail: the prefix "Search failed: " and ValueError('timeout') give
    // "Search failed: timeout".
    py::object text = rt::steal_or_throw(PyUnicode_FromFormat("%s%S", prefix, detail.ptr()));
    return rt::steal_or_throw(PyObject_CallOneArg(type().ptr(), text.ptr()));
}

bool ErrorClass::matches(py::handle exc) const {
    // Because this is an isinstance test, subclasses match: a GraphRecursionError matches
    // GraphError. A failure of the test itself (r < 0) is rethrown.
    int r = PyObject_IsInstance(exc.ptr(), type().ptr());
    if (r < 0) throw py::python_error();
    return r != 0;
}

// The module body is define_error_classes; a reload runs it again and rebinds every type_ to the
// new classes.
QUENLO_MODULE("quenlo.shared.errors", [](rt::Module& m) { define_error_classes(m); });

}  // namespace quenlo::shared

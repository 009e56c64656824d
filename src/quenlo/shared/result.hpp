// Ok / Err and the package's error classes for the C++ side of the package.
//
//     co_return shared::Ok(chunks);
//     co_return shared::VectorStoreError.err("Search failed: ", exc);   // Err(VectorStoreError(prefix + str(exc)))
//     co_return shared::guard(shared::VectorStoreError, [&] { return search(...); });
//                              // body's value, or Err(VectorStoreError(str(exc))) for an ordinary failure
//     shared::GraphConfigError.raise("max_steps must be >= 1.");
//     co_return co_await shared::result_of(shared::EmbeddingError, embed(self, texts));
//                              // Ok(the Task's value), or Err(EmbeddingError(str(exc))) for an ordinary failure
//
// The error classes are C++ constants (a misspelt one does not compile), bound to the classes
// quenlo.shared.errors makes when its body runs; a module that uses one imports its name from
// quenlo.shared.errors in its body anyway, so the class exists by the time any function runs.
// (The classes are resolved once: rebinding a module's name for an error class does not change
// what these raise.) Adapters register themselves in one line:
//
//     shared::register_adapter(m, shared::Category::vector_store, "in-memory", store_class);
#pragma once

#include "runtime/runtime.hpp"

#include <utility>

namespace quenlo::shared {
namespace py = nanobind;

py::object Ok(py::handle value);
py::object Err(py::handle error);
bool is_ok(py::handle result);
bool is_err(py::handle result);

// One class of quenlo.shared.errors.
class ErrorClass {
public:
    constexpr ErrorClass(const char* name, const ErrorClass* base, const char* doc)
        : name_(name), base_(base), doc_(doc) {}
    ErrorClass(const ErrorClass&) = delete;
    ErrorClass& operator=(const ErrorClass&) = delete;

    const char* name() const { return name_; }
    py::handle type() const;  // the class itself

    // An instance: Class(str(detail)) (a str passes as it is), Class(message), or
    // Class(prefix + str(detail)).
    py::object operator()(py::handle detail) const;
    py::object operator()(const char* message) const;
    py::object operator()(const char* prefix, py::handle detail) const;
    // Err(...) of such an instance.
    template <class... A>
    py::object err(A&&... a) const {
        return Err((*this)(std::forward<A>(a)...));
    }
    // raise Class(...)
    template <class... A>
    [[noreturn]] void raise(A&&... a) const {
        rt::raise_object((*this)(std::forward<A>(a)...));
    }

    // Does `exc` (an exception instance) belong to this class or a subclass?
    bool matches(py::handle exc) const;

private:
    friend void define_error_classes(rt::Module& m);
    const char* name_;
    const ErrorClass* base_;
    const char* doc_;
    mutable PyObject* type_ = nullptr;  // kept for the process
};

extern const ErrorClass QuenloError, ConfigError, GraphConfigError, GraphError, GraphRecursionError, PipelineError,
    RetrievalError, GenerationError, EmbeddingError, VectorStoreError, RerankError, ChunkingError, PromptError,
    RouterError, CheckpointError, RegistryError;

// The body of quenlo.shared.errors: makes every class above, in order, and binds it.
void define_error_classes(rt::Module& m);

// Runs `body` (returning py::object); an ordinary failure becomes Err(<error class>([prefix +]
// str(exc))). Cancellation, KeyboardInterrupt and SystemExit pass through.
template <class F>
py::object guard(const ErrorClass& error, F&& body) {
    return rt::catch_exception(std::forward<F>(body), [&](py::handle exc) { return error.err(exc); });
}
template <class F>
py::object guard(const ErrorClass& error, const char* prefix, F&& body) {
    return rt::catch_exception(std::forward<F>(body), [&](py::handle exc) { return error.err(prefix, exc); });
}

// The port's Result of a C++ Task: Ok(its value), or Err(<error class>(str(exc))) for an ordinary
// failure anywhere in its body (the await of rt::attempt on a Task); cancellation,
// KeyboardInterrupt and SystemExit pass through.
rt::Task<py::object> result_of_task(const ErrorClass* error, rt::Task<py::object> work);
inline rt::Task<py::object> result_of(const ErrorClass& error, rt::Task<py::object> work) {
    return result_of_task(&error, std::move(work));
}

// The registries of AdapterRegistry.
enum class Category { llm, embedder, vector_store, reranker, chunker, retriever };

// `from quenlo.shared.registry import AdapterRegistry` in module `m` (the name is bound there, as
// the Python statement would), then AdapterRegistry.<category>().register(key, factory).
void register_adapter(rt::Module& m, Category category, const char* key, py::handle factory);

}  // namespace quenlo::shared

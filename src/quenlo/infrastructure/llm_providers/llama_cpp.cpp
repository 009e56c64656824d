// quenlo.infrastructure.llm_providers.llama_cpp: a local GGUF model run inside the process by
// llama-cpp-python, behind the LLM port. The chat messages become one plain-text prompt; the
// completion runs on the instance's own worker thread; the answer comes back whole.
//
// llama-cpp-python is imported on the worker at the first completion, never at import or
// construction, so the package imports and the class constructs without it. The model file must
// already be at the given path: nothing is downloaded.
#include "quenlo/infrastructure/llm_providers/in_process_model.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;
const rt::Library llama_cpp{"llama_cpp", "llama-cpp-python", "LlamaCppProvider"};

py::object provider_init(py::object self, py::object model_path, py::object n_ctx, py::object n_gpu_layers,
                         py::dict kwargs) {
    // Nothing is checked or loaded here: a bad path shows at the first completion, as an Err.
    self.attr("_model_path"_n) = model_path;
    self.attr("_n_ctx"_n) = n_ctx;
    self.attr("_n_gpu_layers"_n) = n_gpu_layers;
    self.attr("_kwargs"_n) = kwargs;
    self.attr("_llm"_n) = py::none();
    self.attr("_executor"_n) = in_process::worker_pool(globals);
    return py::none();
}

// message.get(key, default), through the mapping's own get (a dict's is taken directly).
py::object entry_of(py::handle message, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(message.ptr())) {
        PyObject* v = PyDict_GetItemWithError(message.ptr(), key.ptr());
        if (v) return py::borrow(v);
        if (PyErr_Occurred()) throw py::python_error();
        return py::borrow(fallback);
    }
    return message.attr("get"_n)(key, fallback);
}

// f"{value}"
py::object formatted(py::handle value) { return rt::steal_or_throw(PyObject_Format(value.ptr(), nullptr)); }

// "[ROLE]: content" per message, one per line, then the marker the model continues from. No chat
// template and no length check: the prompt is the same whatever the model file.
py::object format_messages(py::object self, py::object messages) {
    (void)self;
    py::str no_content("");
    py::list lines;
    py::object iterator = rt::steal_or_throw(PyObject_GetIter(messages.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object message = py::steal(next);
        py::object role = entry_of(message, "role"_n, "user"_n);
        py::object content = entry_of(message, "content"_n, no_content);
        py::object shown_role = formatted(role.attr("upper"_n)());
        py::object shown_content = formatted(content);
        lines.append(rt::steal_or_throw(PyUnicode_FromFormat("[%U]: %U", shown_role.ptr(), shown_content.ptr())));
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::object body = rt::steal_or_throw(PyUnicode_Join(py::str("\n").ptr(), lines.ptr()));
    return rt::steal_or_throw(PyUnicode_Concat(body.ptr(), py::str("\n[ASSISTANT]:").ptr()));
}

// On the worker. The model is stored only once it is built, so a failed import or load leaves
// nothing behind and the next call tries again.
py::object load(py::object self) {
    py::object llm = self.attr("_llm"_n);
    if (!llm.is_none()) return llm;
    py::object Llama = llama_cpp.load("Llama");
    llm = rt::call(Llama, rt::kw("model_path", self.attr("_model_path"_n)), rt::kw("n_ctx", self.attr("_n_ctx"_n)),
                   rt::kw("n_gpu_layers", self.attr("_n_gpu_layers"_n)), rt::kwargs(self.attr("_kwargs"_n)));
    self.attr("_llm"_n) = llm;
    return llm;
}

// On the worker: one completion with the fixed token limit and nothing else; the answer's
// choices[0]["text"] is the completion.
py::object invoke_sync(py::object self, py::object prompt) {
    py::object llm = self.attr("_load"_n)();
    py::object answer = rt::call(llm, prompt, rt::kw("max_tokens", py::int_(2048)));
    py::object first = rt::subscript(rt::subscript(answer, "choices"_n), py::int_(0));
    return rt::subscript(first, "text"_n);
}

// The keyword arguments are accepted for the port's sake and go nowhere.
rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict kwargs) {
    (void)kwargs;
    // Both happen on the loop's thread before the capture: a malformed message list, or no event
    // loop, raises to the caller instead of becoming an Err.
    py::object prompt = self.attr("_format_messages"_n)(messages);
    py::object loop = in_process::event_loop(globals);
    rt::Outcome done = co_await rt::attempt(in_process::on_worker(loop, self, "_invoke_sync"_n, prompt));
    if (done.failed()) co_return shared::GenerationError.err(done.error());
    co_return shared::Ok(done.value());
}

// The whole completion as one piece; a failure raises with the same message, without a cause.
rt::AsyncGen<py::object> astream(py::object self, py::object messages, py::dict kwargs) {
    py::object args = py::make_tuple(messages);
    py::object result =
        co_await rt::steal_or_throw(PyObject_Call(self.attr("ainvoke"_n).ptr(), args.ptr(), kwargs.ptr()));
    if (shared::is_ok(result)) {
        co_yield result.attr("value"_n);
        co_return;
    }
    if (shared::is_err(result)) shared::GenerationError.raise(result.attr("error"_n));
    shared::GenerationError.raise(rt::steal_or_throw(
        PyUnicode_FromFormat("ainvoke returned %s, not Ok or Err", Py_TYPE(result.ptr())->tp_name)));
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.llm_providers.llama_cpp", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("asyncio");
    m.from("concurrent.futures", {"ThreadPoolExecutor"});
    m.from("typing", {"Any", "AsyncIterator"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.shared.errors", {"GenerationError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("LlamaCppProvider")
        .base(m.get("BaseLLMProvider"))
        .doc("In-process local LLM via llama-cpp-python (GGUF models).\n"
             "SRP: wraps llama_cpp.Llama into BaseLLMProvider. Does NOT download models.\n"
             "Pattern: Adapter.")
        .def("__init__", "(self, model_path: str, n_ctx: int = 4096, n_gpu_layers: int = 0, **kwargs: Any) -> None",
             rt::bind(provider_init))
        .def("_load", "(self) -> Any", rt::bind(load))
        .def("_format_messages", "(self, messages: list[dict[str, Any]]) -> str", rt::bind(format_messages))
        .def("_invoke_sync", "(self, prompt: str) -> str", rt::bind(invoke_sync))
        .def("ainvoke", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> Result[str, GenerationError]",
             rt::bind(ainvoke))
        .def("astream", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> AsyncIterator[str]",
             rt::bind(astream))
        .build();
});

}  // namespace quenlo::infrastructure

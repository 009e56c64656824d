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

py::handle g_ns;  // this module's namespace: ThreadPoolExecutor and asyncio are read from it per call

py::object provider_init(py::object self, py::object model_path, py::object n_ctx, py::object n_gpu_layers,
                         py::dict kwargs) {
    // Nothing is checked or loaded here: a bad path shows at the first completion, as an Err.
    self.attr("_model_path") = model_path;
    self.attr("_n_ctx") = n_ctx;
    self.attr("_n_gpu_layers") = n_gpu_layers;
    self.attr("_kwargs") = kwargs;
    self.attr("_llm") = py::none();
    self.attr("_executor") = in_process::worker_pool(g_ns);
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
    return message.attr("get")(key, fallback);
}

// f"{value}"
py::object formatted(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::borrow(value);
    return rt::steal_or_throw(PyObject_Format(value.ptr(), nullptr));
}

// "[ROLE]: content" per message, one per line, then the marker the model continues from. No chat
// template and no length check: the prompt is the same whatever the model file.
py::object format_messages(py::object self, py::object messages) {
    static py::handle role_key = rt::keep(rt::intern("role")), content_key = rt::keep(rt::intern("content"));
    static py::handle user = rt::keep(py::str("user")), empty = rt::keep(py::str(""));
    static py::handle before_role = rt::keep(py::str("[")), after_role = rt::keep(py::str("]: "));
    (void)self;
    py::list lines;
    py::object iterator = rt::steal_or_throw(PyObject_GetIter(messages.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object message = py::steal(next);
        py::object role = entry_of(message, role_key, user);
        py::object content = entry_of(message, content_key, empty);
        py::object upper = role.attr("upper")();
        py::list parts;
        parts.append(before_role);
        parts.append(formatted(upper));
        parts.append(after_role);
        parts.append(formatted(content));
        lines.append(rt::steal_or_throw(PyUnicode_Join(empty.ptr(), parts.ptr())));
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::object body = rt::steal_or_throw(PyUnicode_Join(py::str("\n").ptr(), lines.ptr()));
    return rt::steal_or_throw(PyUnicode_Concat(body.ptr(), py::str("\n[ASSISTANT]:").ptr()));
}

// On the worker. The model is stored only once it is built, so a failed import or load leaves
// nothing behind and the next call tries again.
py::object load(py::object self) {
    py::object llm = self.attr("_llm");
    if (!llm.is_none()) return llm;
    py::object Llama = in_process::import_optional("llama_cpp", "Llama", "llama-cpp-python", "LlamaCppProvider");
    py::dict named;
    named["model_path"] = self.attr("_model_path");
    named["n_ctx"] = self.attr("_n_ctx");
    named["n_gpu_layers"] = self.attr("_n_gpu_layers");
    py::dict keywords = rt::merge_kwargs("Llama", {named, self.attr("_kwargs")});
    llm = rt::steal_or_throw(PyObject_Call(Llama.ptr(), py::tuple().ptr(), keywords.ptr()));
    self.attr("_llm") = llm;
    return llm;
}

// On the worker: one completion with the fixed token limit and nothing else; the answer's
// choices[0]["text"] is the completion.
py::object invoke_sync(py::object self, py::object prompt) {
    static py::handle choices = rt::keep(rt::intern("choices")), text = rt::keep(rt::intern("text"));
    py::object llm = self.attr("_load")();
    py::object answer = rt::call(llm, prompt, rt::kw("max_tokens", py::int_(2048)));
    py::object first = rt::subscript(rt::subscript(answer, choices), py::int_(0));
    return rt::subscript(first, text);
}

// The keyword arguments are accepted for the port's sake and go nowhere.
rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict kwargs) {
    (void)kwargs;
    // Both happen on the loop's thread before the capture: a malformed message list, or no event
    // loop, raises to the caller instead of becoming an Err.
    py::object prompt = self.attr("_format_messages")(messages);
    py::object loop = in_process::event_loop(g_ns);
    py::object failure;
    try {
        py::object completion = co_await in_process::on_worker(loop, self, "_invoke_sync", prompt);
        co_return shared::Ok(completion);
    } catch (...) {
        failure = rt::ordinary_exception();  // cancellation and other BaseExceptions go on
    }
    co_return shared::err_from("GenerationError", failure);
}

// The whole completion as one piece; a failure raises with the same message, without a cause.
rt::AsyncGen<py::object> astream(py::object self, py::object messages, py::dict kwargs) {
    py::object call = self.attr("ainvoke");
    py::object args = py::make_tuple(messages);
    py::object result = co_await rt::steal_or_throw(PyObject_Call(call.ptr(), args.ptr(), kwargs.ptr()));
    if (shared::is_ok(result)) {
        co_yield result.attr("value");
        co_return;
    }
    py::object message = shared::is_err(result)
                             ? rt::steal_or_throw(PyObject_Str(result.attr("error").ptr()))
                             : rt::steal_or_throw(PyUnicode_FromFormat("ainvoke returned %s, not Ok or Err",
                                                                       Py_TYPE(result.ptr())->tp_name));
    rt::raise_object(shared::error_class("GenerationError")(message));
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.llm_providers.llama_cpp", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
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

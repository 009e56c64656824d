// quenlo.infrastructure.llm_providers.hf_pipeline: a text-generation model run inside the process
// by a transformers pipeline, behind the LLM port. The chat messages become one plain-text prompt;
// the completion runs on the instance's own worker thread; the answer comes back whole.
//
// Each instance owns a pool of one worker, never shut down. That worker imports transformers,
// builds the pipeline at the first call and runs every generation, so neither the load nor
// inference ever holds up the event loop, and the calls of one instance reach the model one at a
// time, in the order they were made. A call cancelled while it still waits for the worker never
// runs; one that has started runs to its end. Nothing here takes a lock: the single worker is what
// serialises the model's use.
#include "quenlo/infrastructure/llm_providers/in_process_model.hpp"
#include "quenlo/infrastructure/llm_providers/provider_support.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;
using llm_providers::message_entry;

namespace {

rt::Globals globals;
const rt::Library transformers{"transformers", "transformers", "HuggingFacePipelineProvider",
                               "Install 'transformers' and 'torch' to use HuggingFacePipelineProvider."};

py::object provider_init(py::object self, py::object model_name, py::object device, py::object max_new_tokens,
                         py::dict kwargs) {
    // Nothing is checked, imported or loaded here: a bad model name shows at the first call, as an Err.
    self.attr("_model_name"_n) = model_name;
    self.attr("_device"_n) = device;
    self.attr("_max_new_tokens"_n) = max_new_tokens;
    self.attr("_kwargs"_n) = kwargs;
    self.attr("_pipeline"_n) = py::none();
    self.attr("_executor"_n) = in_process::worker_pool(globals);
    return py::none();
}

// f"{value}"
py::object formatted(py::handle value) { return rt::steal_or_throw(PyObject_Format(value.ptr(), nullptr)); }

// "role: content" per message, one per line, then "assistant:" for the model to continue. No chat
// template and no length check: the prompt is the same whatever the model.
py::object format_messages(py::object self, py::object messages) {
    (void)self;
    py::str no_content("");
    py::list lines;
    py::object iterator = rt::steal_or_throw(PyObject_GetIter(messages.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object message = py::steal(next);
        py::object role = formatted(message_entry(message, "role"_n, "user"_n));
        py::object content = formatted(message_entry(message, "content"_n, no_content));
        lines.append(rt::steal_or_throw(PyUnicode_FromFormat("%U: %U", role.ptr(), content.ptr())));
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::object body = rt::steal_or_throw(PyUnicode_Join(py::str("\n").ptr(), lines.ptr()));
    return rt::steal_or_throw(PyUnicode_Concat(body.ptr(), py::str("\nassistant:").ptr()));
}

// On the worker. The pipeline is stored only once it is built, so a failed import or load leaves
// nothing behind and the next call tries again.
py::object load(py::object self) {
    py::object pipeline = self.attr("_pipeline"_n);
    if (!pipeline.is_none()) return pipeline;
    py::object factory = transformers.load("pipeline");
    pipeline = rt::call(factory, "text-generation"_n, rt::kw("model", self.attr("_model_name"_n)),
                        rt::kw("device", self.attr("_device"_n)), rt::kwargs(self.attr("_kwargs"_n)));
    self.attr("_pipeline"_n) = pipeline;
    return pipeline;
}

// On the worker: one generation of the continuation alone, of at most `_max_new_tokens` tokens;
// the answer's [0]["generated_text"] is the completion.
py::object invoke_sync(py::object self, py::object prompt) {
    py::object pipeline = self.attr("_load"_n)();
    py::object answer = rt::call(pipeline, prompt, rt::kw("max_new_tokens", self.attr("_max_new_tokens"_n)),
                                 rt::kw("return_full_text", py::handle(Py_False)));
    return rt::subscript(rt::subscript(answer, py::int_(0)), "generated_text"_n);
}

// The keyword arguments are accepted for the port's sake and go nowhere.
rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict kwargs) {
    (void)kwargs;
    // Both happen on the loop's thread before the capture: a malformed message list, or no event
    // loop, raises to the caller instead of becoming an Err.
    py::object prompt = self.attr("_format_messages"_n)(messages);
    py::object loop = in_process::event_loop(globals);
    // Cancelling the await cancels the pool's future, which the worker then skips if it has not
    // started it.
    rt::Outcome done = co_await rt::attempt(in_process::on_worker(loop, self, "_invoke_sync"_n, prompt));
    if (done.failed()) co_return shared::GenerationError.err(done.error());
    co_return shared::Ok(done.value());
}

// The whole completion as one piece; a failure raises with the same message, without a cause.
rt::AsyncGen<py::object> astream(py::object self, py::object messages, py::dict kwargs) {
    py::object result = co_await rt::call(self.attr("ainvoke"_n), messages, rt::kwargs(kwargs));
    if (shared::is_ok(result)) {
        co_yield result.attr("value"_n);
        co_return;
    }
    if (shared::is_err(result)) shared::GenerationError.raise(result.attr("error"_n));
    shared::GenerationError.raise(rt::steal_or_throw(
        PyUnicode_FromFormat("ainvoke returned %s, not Ok or Err", Py_TYPE(result.ptr())->tp_name)));
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.llm_providers.hf_pipeline", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("asyncio");
    m.from("concurrent.futures", {"ThreadPoolExecutor"});
    m.from("typing", {"Any", "AsyncIterator"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.shared.errors", {"GenerationError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("HuggingFacePipelineProvider")
        .base(m.get("BaseLLMProvider"))
        .doc("In-process local LLM via transformers text-generation pipeline.\n"
             "SRP: wraps a transformers pipeline into BaseLLMProvider. Does NOT fine-tune.\n"
             "Model loads lazily on first call; blocking inference runs in a threadpool.\n"
             "Pattern: Adapter.")
        .def("__init__",
             "(self, model_name: str, device: str = 'cpu', max_new_tokens: int = 512, **kwargs: Any) -> None",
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

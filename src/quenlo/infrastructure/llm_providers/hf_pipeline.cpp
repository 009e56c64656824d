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
#include "quenlo/infrastructure/in_process_model.hpp"
#include "quenlo/infrastructure/llm_providers/provider_support.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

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

// "role: content" per message, one per line, then "assistant:" for the model to continue. No chat
// template and no length check: the prompt is the same whatever the model.
py::object format_messages(py::object self, py::object messages) {
    (void)self;
    return llm_providers::plain_prompt(
        messages,
        [](py::handle role, py::handle content) {
            py::object shown_role = llm_providers::formatted(role);
            py::object shown_content = llm_providers::formatted(content);
            return rt::steal_or_throw(PyUnicode_FromFormat("%U: %U", shown_role.ptr(), shown_content.ptr()));
        },
        "\nassistant:");
}

// On the worker. The pipeline is stored only once it is built, so a failed import or load leaves
// nothing behind and the next call tries again.
py::object load(py::object self) {
    return in_process::stored(self, "_pipeline"_n, [&] {
        py::object factory = transformers.load("pipeline");
        return rt::call(factory, "text-generation"_n, rt::kw("model", self.attr("_model_name"_n)),
                        rt::kw("device", self.attr("_device"_n)), rt::kwargs(self.attr("_kwargs"_n)));
    });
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
    return in_process::complete(&globals, std::move(self), std::move(messages));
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
             rt::bind(llm_providers::whole_answer))
        .build();
});

}  // namespace quenlo::infrastructure

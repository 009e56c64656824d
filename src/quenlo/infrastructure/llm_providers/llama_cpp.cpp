// quenlo.infrastructure.llm_providers.llama_cpp: a local GGUF model run inside the process by
// llama-cpp-python, behind the LLM port. The chat messages become one plain-text prompt; the
// completion runs on the instance's own worker thread; the answer comes back whole.
//
// llama-cpp-python is imported on the worker at the first completion, never at import or
// construction, so the package imports and the class constructs without it. The model file must
// already be at the given path: nothing is downloaded.
#include "quenlo/infrastructure/in_process_model.hpp"
#include "quenlo/infrastructure/llm_providers/provider_support.hpp"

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

// "[ROLE]: content" per message, one per line, then the marker the model continues from. No chat
// template and no length check: the prompt is the same whatever the model file.
py::object format_messages(py::object self, py::object messages) {
    (void)self;
    return llm_providers::plain_prompt(
        messages,
        [](py::handle role, py::handle content) {
            py::object shown_role = llm_providers::formatted(role.attr("upper"_n)());
            py::object shown_content = llm_providers::formatted(content);
            return rt::steal_or_throw(PyUnicode_FromFormat("[%U]: %U", shown_role.ptr(), shown_content.ptr()));
        },
        "\n[ASSISTANT]:");
}

// On the worker. The model is stored only once it is built, so a failed import or load leaves
// nothing behind and the next call tries again.
py::object load(py::object self) {
    return in_process::stored(self, "_llm"_n, [&] {
        py::object Llama = llama_cpp.load("Llama");
        return rt::call(Llama, rt::kw("model_path", self.attr("_model_path"_n)),
                        rt::kw("n_ctx", self.attr("_n_ctx"_n)), rt::kw("n_gpu_layers", self.attr("_n_gpu_layers"_n)),
                        rt::kwargs(self.attr("_kwargs"_n)));
    });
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
    return in_process::complete(&globals, std::move(self), std::move(messages));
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
             rt::bind(llm_providers::whole_answer))
        .build();
});

}  // namespace quenlo::infrastructure

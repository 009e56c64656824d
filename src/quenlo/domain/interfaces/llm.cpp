// quenlo.domain.interfaces.llm: text generation from a chat-message list, whole or streamed.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.interfaces.llm", [](rt::Module& m) {
    m.future_annotations();
    m.from("abc", {"ABC", "abstractmethod"});
    m.from("typing", {"Any", "AsyncIterator"});
    m.from("quenlo.shared.result", {"Result"});
    m.from("quenlo.shared.errors", {"GenerationError"});
    // astream is declared as a coroutine operation, but every provider implements it as an async
    // generator and callers iterate what the call returns without awaiting it.
    m.klass("BaseLLMProvider")
        .base(m.get("ABC"))
        .doc("Contract for all LLM providers.\n"
             "SRP: generate text from a message list. Does NOT manage prompts or memory.\n"
             "Pattern: Strategy.")
        .abstract_async("ainvoke",
                        "(self, messages: list[dict[str, Any]], **kwargs: Any) -> Result[str, GenerationError]",
                        "Generate a completion. Returns Ok(text) or Err(GenerationError).")
        .abstract_async("astream", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> AsyncIterator[str]",
                        "Stream tokens. Yields str chunks until exhausted.")
        .build();
});

}  // namespace quenlo::domain

// quenlo.domain.interfaces.llm: text generation from a chat-message list, whole or streamed.
#include "quenlo/domain/interfaces/port.hpp"

namespace quenlo::domain {
namespace py = nanobind;

namespace {
using O = py::object;
using D = py::dict;
}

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
        .abstract("ainvoke", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> Result[str, GenerationError]",
                  rt::bind(&resolves_to_none<O, O, D>),
                  "Generate a completion. Returns Ok(text) or Err(GenerationError).")
        .abstract("astream", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> AsyncIterator[str]",
                  rt::bind(&resolves_to_none<O, O, D>), "Stream tokens. Yields str chunks until exhausted.")
        .build();
});

}  // namespace quenlo::domain

// quenlo.infrastructure.llm_providers.openai_provider: chat completions from OpenAI's API through
// the openai library's asynchronous client, whole (ainvoke) or streamed (astream).
//
// Every provider of the same wire format (the compatible vendors, the local servers, Azure)
// derives from this class and inherits both operations, which read only the three instance
// attributes `_model`, `_client` and `_kwargs`, afresh at every call.
#include "quenlo/infrastructure/llm_providers/provider_support.hpp"

#include <exception>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

using llm_providers::close_stream;
using llm_providers::merged_extras;
using llm_providers::report_close_failure;

const rt::Library openai{"openai", "openai", "OpenAIProvider"};

py::object provider_init(py::object self, py::object model, py::object api_key, py::object base_url,
                         py::object organization, py::dict kwargs) {
    py::object library = openai.load();
    self.attr("_model"_n) = adapters::model_or_default(self, model);
    // An empty key is no key: the library's own key source applies.
    py::object key = adapters::or_none(api_key);
    self.attr("_client"_n) = rt::call(library.attr("AsyncOpenAI"_n), rt::kw("api_key", key),
                                      rt::kw("base_url", base_url), rt::kw("organization", organization));
    self.attr("_kwargs"_n) = kwargs;
    return py::none();
}

// create(model=self._model, messages=messages[, stream=True], **extras): an extra named like one
// of the provider's own keywords is the host's "got multiple values" TypeError, raised before
// anything is sent.
py::object start_request(py::handle self, py::handle messages, py::handle kwargs, bool stream) {
    py::dict extras = merged_extras(self.attr("_kwargs"_n), kwargs);
    py::object create = self.attr("_client"_n).attr("chat"_n).attr("completions"_n).attr("create"_n);
    py::object model = self.attr("_model"_n);
    if (stream)
        return rt::call(create, rt::kw("model", model), rt::kw("messages", messages),
                        rt::kw("stream", py::handle(Py_True)), rt::kwargs(extras));
    return rt::call(create, rt::kw("model", model), rt::kw("messages", messages), rt::kwargs(extras));
}

py::object first_choice(py::handle reply) {
    py::object choices = reply.attr("choices"_n);
    py::object index = py::int_(0);
    return rt::steal_or_throw(PyObject_GetItem(choices.ptr(), index.ptr()));
}

// The text of the first choice's message, the empty text for None or empty.
rt::Task<py::object> completion_text(py::object self, py::object messages, py::dict kwargs) {
    py::object reply = co_await start_request(self, messages, kwargs, false);
    py::object content = first_choice(reply).attr("message"_n).attr("content"_n);
    co_return rt::truthy(content) ? content : py::object(py::str(""));
}

rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict kwargs) {
    // Every ordinary failure, from building the request to reading the reply, is an Err;
    // cancellation and interrupts go on as they are.
    co_return co_await shared::result_of(shared::GenerationError, completion_text(self, messages, kwargs));
}

// ---- the streamed request ------------------------------------------------------------------------
//
// `async for chunk in stream`, with one difference: a loop that does not run to the end (the
// consumer closed the generator, the task was cancelled, an exception was thrown in at a yield,
// the stream failed) closes the iterator and the library's stream object at once, so the HTTP
// response is released there and then, not whenever the collector finds the stream. (The
// library's stream hands out a separate iterator whose aclose() leaves the response open.)

rt::AsyncGen<py::object> astream(py::object self, py::object messages, py::dict kwargs) {
    rt::Local stream = co_await rt::local();
    std::exception_ptr stopped;  // why the loop ended before the stream did
    bool iterated_itself = false;
    try {
        *stream = co_await start_request(self, messages, kwargs, true);
        rt::AsyncFor chunks = co_await rt::async_for(*stream);
        iterated_itself = chunks.iterator().is(*stream);
        try {
            while (co_await chunks.next()) {
                py::object piece = first_choice(chunks.value()).attr("delta"_n).attr("content"_n);
                if (rt::truthy(piece)) co_yield piece;
            }
        } catch (...) {
            stopped = std::current_exception();
        }
        try {
            co_await chunks.close();  // aclose() of an iterator that did not run to the end
        } catch (...) {
            report_close_failure(rt::ordinary_exception(), chunks.iterator());
        }
    } catch (...) {
        stopped = std::current_exception();  // the request, or __aiter__ of its stream
    }
    if (!stopped) co_return;

    if (stream.is_valid()) {
        rt::Outcome closed = co_await rt::attempt(close_stream(*stream, iterated_itself));
        if (closed.failed()) report_close_failure(closed.error(), *stream);
    }
    llm_providers::raise_stopped(stopped);
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.llm_providers.openai_provider", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any", "AsyncIterator", "Optional"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.shared.errors", {"GenerationError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("OpenAIProvider")
        .base(m.get("BaseLLMProvider"))
        .doc("LLM adapter for OpenAI's chat-completions API.\n"
             "SRP: wraps openai.AsyncOpenAI into BaseLLMProvider. Does NOT manage prompts.\n"
             "Pattern: Adapter.")
        .attr("DEFAULT_MODEL", py::str("gpt-4o"))
        .def("__init__",
             "(self, model: str = '', api_key: str = '', base_url: Optional[str] = None,"
             " organization: Optional[str] = None, **kwargs: Any) -> None",
             rt::bind(provider_init))
        .def("ainvoke", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> Result[str, GenerationError]",
             rt::bind(ainvoke))
        .def("astream", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> AsyncIterator[str]",
             rt::bind(astream))
        .build();
});

}  // namespace quenlo::infrastructure

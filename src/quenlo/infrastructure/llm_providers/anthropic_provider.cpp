// quenlo.infrastructure.llm_providers.anthropic_provider: Claude models through Anthropic's
// Messages API and the anthropic library's asynchronous client, whole (ainvoke) or streamed
// (astream).
//
// The Messages API takes the system prompt as an argument of its own beside the conversation, so
// every request first splits the chat messages into one system text and the other messages.
#include "quenlo/infrastructure/llm_providers/provider_support.hpp"

#include <exception>

namespace quenlo::infrastructure {
namespace py = nanobind;
using llm_providers::message_entry;

namespace {

const rt::Library anthropic{"anthropic", "anthropic", "AnthropicProvider"};

py::object provider_init(py::object self, py::object model, py::object api_key, py::object max_tokens,
                         py::dict kwargs) {
    py::object library = anthropic.load();
    self.attr("_model"_n) = adapters::model_or_default(self, model);
    self.attr("_max_tokens"_n) = max_tokens;  // as given: the service judges it
    // An empty key is no key: the library's own configuration applies.
    py::object key = adapters::or_none(api_key);
    self.attr("_client"_n) = rt::call(library.attr("AsyncAnthropic"_n), rt::kw("api_key", key));
    self.attr("_kwargs"_n) = kwargs;
    return py::none();
}

// (system text, the other messages). Every system message leaves the conversation and its content
// joins the system text (see joined_system_text); every other message goes on as the same object,
// in order. Neither the list nor a message is changed.
py::object split_messages(py::object self, py::object messages) {
    (void)self;
    py::list system_contents;
    py::list others;
    py::str no_content("");
    py::object iterator = rt::steal_or_throw(PyObject_GetIter(messages.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object message = py::steal(next);
        if (rt::equal(message_entry(message, "role"_n, py::none()), "system"_n))
            system_contents.append(message_entry(message, "content"_n, no_content));
        else
            others.append(message);
    }
    if (PyErr_Occurred()) throw py::python_error();
    return py::make_tuple(llm_providers::joined_system_text(system_contents), others);
}

// messages.<create|stream>(model=..., max_tokens=..., system=..., messages=..., **extras): an
// extra named like one of the four is the host's "got multiple values" TypeError, raised before
// anything is sent.
py::object start_request(py::handle self, py::handle messages, py::handle kwargs, py::handle method) {
    auto [system, others] = llm_providers::unpack_pair(self.attr("_split_messages"_n)(messages));
    py::dict extras = llm_providers::merged_extras(self.attr("_kwargs"_n), kwargs);
    py::object call = self.attr("_client"_n).attr("messages"_n).attr(method);
    return rt::call(call, rt::kw("model", self.attr("_model"_n)), rt::kw("max_tokens", self.attr("_max_tokens"_n)),
                    rt::kw("system", system), rt::kw("messages", others), rt::kwargs(extras));
}

// The text of the reply's first content block, unchanged.
rt::Task<py::object> completion_text(py::object self, py::object messages, py::dict kwargs) {
    py::object reply = co_await start_request(self, messages, kwargs, "create"_n);
    co_return rt::subscript(reply.attr("content"_n), py::int_(0)).attr("text"_n);
}

rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict kwargs) {
    // Every ordinary failure, from splitting the messages to reading the reply, is an Err;
    // cancellation and interrupts go on as they are.
    co_return co_await shared::result_of(shared::GenerationError, completion_text(self, messages, kwargs));
}

// async with client.messages.stream(...) as stream:
//     async for piece in stream.text_stream:
//         yield piece
// with every ordinary failure raised as GenerationError(str(exc)) from exc. Leaving the context
// ends the streamed response, so a consumer that stops early (aclose, cancellation) releases the
// HTTP response there and then; the text iterator is closed first. When the stop was an order
// (GeneratorExit, cancellation), a failure while letting go is reported as unraisable and the order
// goes on; after an ordinary failure, a failure of the context's exit replaces it, as in `async with`.
rt::AsyncGen<py::object> astream(py::object self, py::object messages, py::dict kwargs) {
    std::exception_ptr stopped;  // why the stream ended before its text did
    try {
        rt::AsyncWith scope = co_await rt::async_with(start_request(self, messages, kwargs, "stream"_n));
        try {
            rt::AsyncFor pieces = co_await rt::async_for(scope.value().attr("text_stream"_n));
            try {
                while (co_await pieces.next()) co_yield pieces.value();  // empty pieces too
            } catch (...) {
                stopped = std::current_exception();
            }
            try {
                co_await pieces.close();  // aclose() of a text iterator that did not run to the end
            } catch (...) {
                llm_providers::report_close_failure(rt::ordinary_exception(), pieces.iterator());
            }
        } catch (...) {
            stopped = std::current_exception();
        }
        try {
            co_await scope.exit(stopped);
            stopped = nullptr;  // it ended, or the context swallowed the failure
        } catch (...) {
            std::exception_ptr raised = std::current_exception();
            if (raised != stopped) {
                if (llm_providers::is_order(stopped) && !llm_providers::is_order(raised))
                    llm_providers::report_close_failure(rt::ordinary_exception(), scope.value());
                else
                    stopped = raised;
            }
        }
    } catch (...) {
        stopped = std::current_exception();  // splitting, the keywords, stream(), entering the context
    }
    if (stopped) llm_providers::raise_stopped(stopped);
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.llm_providers.anthropic_provider", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any", "AsyncIterator"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.shared.errors", {"GenerationError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    py::object cls =
        m.klass("AnthropicProvider")
            .base(m.get("BaseLLMProvider"))
            .doc("LLM adapter for Anthropic's Messages API (Claude models).\n"
                 "SRP: wraps anthropic.AsyncAnthropic into BaseLLMProvider.\n"
                 "Pattern: Adapter.")
            .attr("DEFAULT_MODEL", py::str("claude-sonnet-4-6"))
            .def("__init__",
                 "(self, model: str = '', api_key: str = '', max_tokens: int = 4096, **kwargs: Any) -> None",
                 rt::bind(provider_init))
            .def("_split_messages", "(self, messages: list[dict[str, Any]]) -> tuple[str, list[dict[str, Any]]]",
                 rt::bind(split_messages))
            .def("ainvoke", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> Result[str, GenerationError]",
                 rt::bind(ainvoke))
            .def("astream", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> AsyncIterator[str]",
                 rt::bind(astream))
            .build();

    shared::register_adapter(m, shared::Category::llm, "anthropic", cls);
});

}  // namespace quenlo::infrastructure

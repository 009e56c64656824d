// quenlo.infrastructure.llm_providers.gemini: Google Gemini through the google-generativeai
// library, whole (ainvoke) or streamed (astream).
//
// Every call opens a fresh chat: the chat messages become one system instruction, a history of
// earlier turns and the one message to send. The provider keeps no conversation between calls and
// reads `_model_name`, `_genai` and `_kwargs` afresh at each. The API key is handed to the library
// once, at construction, and holds for the whole process (the library keeps it, not the provider).
#include "quenlo/infrastructure/llm_providers/provider_support.hpp"

#include <exception>
#include <utility>

namespace quenlo::infrastructure {
namespace py = nanobind;
using llm_providers::message_entry;

namespace {

const rt::Library genai{"google.generativeai", "google-generativeai", "GeminiProvider"};

py::object provider_init(py::object self, py::object model, py::object api_key, py::dict kwargs) {
    py::object library = genai.load();
    self.attr("_model_name"_n) = adapters::model_or_default(self, model);
    if (rt::truthy(api_key)) rt::call(library.attr("configure"_n), rt::kw("api_key", api_key));
    self.attr("_genai"_n) = library;
    self.attr("_kwargs"_n) = kwargs;
    return py::none();
}

// (system text, history). The system contents, wherever they stand, are joined by line feeds;
// a user message becomes {"role": "user", "parts": [content]}, an assistant message
// {"role": "model", "parts": [content]}; any other role is left out. A message without a role is
// a user message, one without content has the empty text.
py::object to_gemini_messages(py::object self, py::object messages) {
    (void)self;
    py::list system_texts;
    py::list history;
    py::str no_content("");
    py::object iterator = rt::steal_or_throw(PyObject_GetIter(messages.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object message = py::steal(next);
        py::object role = message_entry(message, "role"_n, "user"_n);
        py::object content = message_entry(message, "content"_n, no_content);
        if (rt::equal(role, "system"_n)) {
            system_texts.append(content);
            continue;
        }
        bool user = rt::equal(role, "user"_n);
        if (!user && !rt::equal(role, "assistant"_n)) continue;
        py::dict record;
        record["role"_n] = user ? "user"_n : "model"_n;
        py::list parts;
        parts.append(content);
        record["parts"_n] = parts;
        history.append(record);
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::object system = rt::steal_or_throw(PyUnicode_Join(py::str("\n").ptr(), system_texts.ptr()));
    return py::make_tuple(system, history);
}

struct Chat {
    py::object chat;
    py::object message;  // the content of the last user or assistant message, or ""
};

// A new model object and a chat holding every history record but the last, whose one part is the
// message to send.
Chat start_chat(py::handle self, py::handle messages) {
    auto [system, history] = llm_providers::unpack_pair(self.attr("_to_gemini_messages"_n)(messages));
    py::object model = rt::call(self.attr("_genai"_n).attr("GenerativeModel"_n),
                                rt::kw("model_name", self.attr("_model_name"_n)),
                                rt::kw("system_instruction", rt::truthy(system) ? system : py::none()));
    py::object all_but_last = rt::steal_or_throw(PySlice_New(nullptr, py::int_(-1).ptr(), nullptr));
    py::object earlier = rt::subscript(history, all_but_last);
    py::object chat = rt::call(model.attr("start_chat"_n), rt::kw("history", earlier));
    py::object message = py::str("");
    if (rt::truthy(history)) {
        py::object last = rt::subscript(history, py::int_(-1));
        message = rt::subscript(rt::subscript(last, "parts"_n), py::int_(0));
    }
    return Chat{std::move(chat), std::move(message)};
}

rt::Task<py::object> response_text(py::object self, py::object messages, py::dict kwargs) {
    Chat chat = start_chat(self, messages);
    py::dict extras = llm_providers::merged_extras(self.attr("_kwargs"_n), kwargs);
    py::object request = rt::call(chat.chat.attr("send_message_async"_n), chat.message, rt::kwargs(extras));
    chat = Chat{};  // the request holds what it needs of the chat
    py::object response = co_await std::move(request);
    co_return response.attr("text"_n);
}

rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict kwargs) {
    // Every ordinary failure, from translating the messages to reading the reply, is an Err;
    // cancellation and interrupts go on as they are.
    co_return co_await shared::result_of(shared::GenerationError, response_text(self, messages, kwargs));
}

// response = await chat.send_message_async(message, stream=True, **extras)
// async for chunk in response: the chunk's text when it is not empty.
// Every ordinary failure, one thrown in at a yield included, is raised as GenerationError(str(exc))
// from exc. A stream that ends early for any reason (the consumer closed it, the task was
// cancelled, a failure) also closes the library's response at once, instead of leaving it to the
// collector; a failure while closing is reported as unraisable and the reason to stop goes on.
rt::AsyncGen<py::object> astream(py::object self, py::object messages, py::dict kwargs) {
    rt::Local response = co_await rt::local();
    std::exception_ptr stopped;
    bool iterated_itself = false;
    try {
        Chat chat = start_chat(self, messages);
        py::dict extras = llm_providers::merged_extras(self.attr("_kwargs"_n), kwargs);
        py::object request = rt::call(chat.chat.attr("send_message_async"_n), chat.message,
                                      rt::kw("stream", py::handle(Py_True)), rt::kwargs(extras));
        chat = Chat{};  // the request holds what it needs of the chat
        *response = co_await std::move(request);
        rt::AsyncFor chunks = co_await rt::async_for(*response);
        iterated_itself = chunks.iterator().is(*response);
        try {
            while (co_await chunks.next()) {
                py::object text = chunks.value().attr("text"_n);
                if (rt::truthy(text)) co_yield text;
            }
        } catch (...) {
            stopped = std::current_exception();
        }
        try {
            co_await chunks.close();  // aclose() of an iterator that did not run to the end
        } catch (...) {
            llm_providers::report_close_failure(rt::ordinary_exception(), chunks.iterator());
        }
    } catch (...) {
        stopped = std::current_exception();
    }
    if (!stopped) co_return;

    if (response.is_valid()) {
        rt::Outcome closed = co_await rt::attempt(llm_providers::close_stream(*response, iterated_itself));
        if (closed.failed()) llm_providers::report_close_failure(closed.error(), *response);
    }
    llm_providers::raise_stopped(stopped);
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.llm_providers.gemini", [](rt::Module& m) {
    m.from("typing", {"Any", "AsyncIterator"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.shared.errors", {"GenerationError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    py::object cls =
        m.klass("GeminiProvider")
            .base(m.get("BaseLLMProvider"))
            .doc("LLM adapter for Google Gemini via google-generativeai.\n"
                 "SRP: wraps genai.GenerativeModel into BaseLLMProvider. Pattern: Adapter.")
            .attr("DEFAULT_MODEL", py::str("gemini-1.5-pro"))
            .def("__init__", "(self, model: str = '', api_key: str = '', **kwargs: Any) -> None",
                 rt::bind(provider_init))
            .def("_to_gemini_messages", "(self, messages: list[dict[str, Any]]) -> tuple[str, list]",
                 rt::bind(to_gemini_messages))
            .def("ainvoke", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> Result[str, GenerationError]",
                 rt::bind(ainvoke))
            .def("astream", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> AsyncIterator[str]",
                 rt::bind(astream))
            .build();

    shared::register_adapter(m, shared::Category::llm, "gemini", cls);
});

}  // namespace quenlo::infrastructure

// quenlo.infrastructure.llm_providers.openai_provider: chat completions from OpenAI's API through
// the openai library's asynchronous client, whole (ainvoke) or streamed (astream).
//
// Every provider of the same wire format (the compatible vendors, the local servers, Azure)
// derives from this class and inherits both operations, which read only the three instance
// attributes `_model`, `_client` and `_kwargs`, afresh at every call.
#include "quenlo/shared/result.hpp"

#include <exception>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

const rt::Library openai{"openai", "openai", "OpenAIProvider"};

py::object provider_init(py::object self, py::object model, py::object api_key, py::object base_url,
                         py::object organization, py::dict kwargs) {
    py::object library = openai.load();
    self.attr("_model"_n) = rt::truthy(model) ? model : py::object(self.attr("DEFAULT_MODEL"_n));
    // An empty key is no key: the library's own key source applies.
    py::object key = rt::truthy(api_key) ? api_key : py::none();
    self.attr("_client"_n) = rt::call(library.attr("AsyncOpenAI"_n), rt::kw("api_key", key),
                                      rt::kw("base_url", base_url), rt::kw("organization", organization));
    self.attr("_kwargs"_n) = kwargs;
    return py::none();
}

// {**self._kwargs, **kwargs}: a new mapping in which a name given to both carries the call's
// value at the position it has in the stored mapping. A stored value that is not a mapping is
// the host's TypeError for `**` in a display.
py::dict merged_extras(py::handle stored, py::handle call) {
    py::dict merged;
    if (PyDict_Update(merged.ptr(), stored.ptr()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            rt::raise(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(stored.ptr())->tp_name);
        }
        throw py::python_error();
    }
    if (PyDict_Update(merged.ptr(), call.ptr()) < 0) throw py::python_error();
    return merged;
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
    rt::Outcome text = co_await rt::attempt(completion_text(self, messages, kwargs));
    if (text.failed()) co_return shared::GenerationError.err(text.error());
    co_return shared::Ok(text.value());
}

// ---- the streamed request ------------------------------------------------------------------------
//
// `async for chunk in stream`, with one difference: a loop that does not run to the end (the
// consumer closed the generator, the task was cancelled, an exception was thrown in at a yield,
// the stream failed) closes the iterator and the library's stream object at once, so the HTTP
// response is released there and then, not whenever the collector finds the stream. (The
// library's stream hands out a separate iterator whose aclose() leaves the response open.)

// Closes the library's stream: its aclose() (unless it was its own iterator, which the loop has
// aclosed already), else its close() (awaited when that gives an awaitable).
rt::Task<py::object> close_stream(py::object stream, bool iterated_itself) {
    if (py::object aclose = rt::optional_attr(stream, "aclose"_n); aclose.is_valid()) {
        if (!iterated_itself) co_await aclose();
    } else if (py::object close = rt::optional_attr(stream, "close"_n); close.is_valid()) {
        py::object done = close();
        PyAsyncMethods* am = Py_TYPE(done.ptr())->tp_as_async;
        if (am && am->am_await) co_await done;
    }
    co_return py::none();
}

// A failure while closing is secondary to the reason the stream stopped, which goes on to the
// consumer (a cancellation stays a cancellation, a closed generator closes quietly); it is
// reported the way the host reports a failure in a finalizer.
void report_close_failure(py::handle exc, py::handle what) {
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
    PyErr_WriteUnraisable(what.ptr());
}

// raise GenerationError(str(exc)) from exc
[[noreturn]] void raise_generation_error(py::handle exc) {
    py::object error = shared::GenerationError(exc);
    PyException_SetCause(error.ptr(), Py_NewRef(exc.ptr()));
    PyException_SetContext(error.ptr(), Py_NewRef(exc.ptr()));
    rt::raise_object(error);
}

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
    py::object reason;
    try {
        std::rethrow_exception(stopped);
    } catch (...) {
        reason = rt::ordinary_exception();  // GeneratorExit and cancellation go on unchanged
    }
    raise_generation_error(reason);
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

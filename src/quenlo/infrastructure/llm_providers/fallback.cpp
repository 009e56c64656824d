// quenlo.infrastructure.llm_providers.fallback: an LLM provider made of other providers, tried in
// order until one succeeds; each move to the next one can be reported on an event bus.
//
// Every call starts again at the first provider and reads `_providers` afresh (the caller's own
// list, not a copy): the iteration, its length and the next element are taken when needed.
#include "quenlo/infrastructure/llm_providers/provider_support.hpp"

#include <exception>
#include <utility>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;

py::object chain_init(py::object self, py::object providers, py::object event_bus) {
    if (!rt::truthy(providers)) rt::raise(PyExc_ValueError, "FallbackChain requires at least one provider.");
    self.attr("_providers"_n) = providers;
    self.attr("_event_bus"_n) = event_bus;
    return py::none();
}

py::object class_name(py::handle o) {
    return py::handle(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))).attr("__name__"_n);
}

// The class name of the provider after position `i`, or an invalid object when `i` is the last.
py::object next_provider_name(py::handle self, Py_ssize_t i) {
    py::object providers = self.attr("_providers"_n);
    Py_ssize_t count = PyObject_Length(providers.ptr());
    if (count < 0) throw py::python_error();
    if (i + 1 >= count) return {};
    py::object position = py::int_(i + 1);
    return class_name(rt::steal_or_throw(PyObject_GetItem(providers.ptr(), position.ptr())));
}

// await self._event_bus.emit(LLMFallbackEvent(...)) when there is a bus; its handlers have run
// before the next provider is called, and a handler's exception goes to the caller.
rt::Task<py::object> report_fallback(py::object self, py::object tried, py::object next, py::object reason) {
    py::object bus = self.attr("_event_bus"_n);
    if (!rt::truthy(bus)) co_return py::none();
    py::object event = rt::call(globals["LLMFallbackEvent"_n], rt::kw("provider_tried", class_name(tried)),
                                rt::kw("provider_next", next), rt::kw("reason", rt::steal_or_throw(PyObject_Str(reason.ptr()))),
                                rt::kw("run_id", "fallback"_n));
    co_await bus.attr("emit"_n)(event);
    co_return py::none();
}

// Awaits each provider's ainvoke in turn: the first Ok is the answer; an Err is remembered and
// the next provider tried; anything a provider raises leaves the chain at once.
rt::Task<py::object> chain_ainvoke(py::object self, py::object messages, py::dict kwargs) {
    rt::Local last_error = co_await rt::local(shared::GenerationError("No providers in chain."));
    rt::Local providers = co_await rt::local(rt::steal_or_throw(PyObject_GetIter(self.attr("_providers"_n).ptr())));
    rt::Local provider = co_await rt::local();
    rt::Local result = co_await rt::local();
    for (Py_ssize_t i = 0;; ++i) {
        PyObject* next = PyIter_Next(providers->ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::python_error();
            break;
        }
        *provider = py::steal(next);
        *result = co_await rt::call(provider->attr("ainvoke"_n), messages, rt::kwargs(kwargs));
        if (shared::is_ok(*result)) co_return *result;
        if (!shared::is_err(*result)) continue;  // neither: no event, the last error stays
        *last_error = result->attr("error"_n);
        if (py::object next_name = next_provider_name(self, i); next_name.is_valid())
            co_await report_fallback(self, *provider, next_name, *last_error);
    }
    co_return shared::Err(*last_error);
}

bool is_empty_text(py::handle piece) {
    return PyUnicode_Check(piece.ptr()) && PyUnicode_GET_LENGTH(piece.ptr()) == 0;
}

// Streams from each provider in turn. A provider whose stream fails before any text has reached
// the consumer hands over to the next one; once text has been delivered, a failure raises
// GenerationError (caused by it) instead, because the next provider's whole answer after a partial
// one would be corrupt output. The provider's stream is closed at once when the chain's consumer
// stops early (aclose, cancellation, an exception thrown in), and those orders go on unchanged.
rt::AsyncGen<py::object> chain_astream(py::object self, py::object messages, py::dict kwargs) {
    rt::Local providers = co_await rt::local(rt::steal_or_throw(PyObject_GetIter(self.attr("_providers"_n).ptr())));
    rt::Local provider = co_await rt::local();
    rt::Local reason = co_await rt::local();  // why the current provider's stream failed
    bool delivered = false;  // a piece with text has reached the consumer
    for (Py_ssize_t i = 0;; ++i) {
        PyObject* next = PyIter_Next(providers->ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::python_error();
            break;
        }
        *provider = py::steal(next);
        std::exception_ptr failure;
        try {
            rt::AsyncFor pieces =
                co_await rt::async_for(rt::call(provider->attr("astream"_n), messages, rt::kwargs(kwargs)));
            std::exception_ptr stopped;
            try {
                while (co_await pieces.next()) {
                    if (!is_empty_text(pieces.value())) delivered = true;
                    co_yield pieces.value();
                }
            } catch (...) {
                stopped = std::current_exception();
            }
            try {
                co_await pieces.close();  // aclose() of a provider stream that did not run to the end
            } catch (...) {
                if (!llm_providers::is_order(stopped)) throw;  // replaces an ordinary failure
                llm_providers::report_close_failure(rt::ordinary_exception(), pieces.iterator());
            }
            if (stopped) std::rethrow_exception(stopped);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;  // the provider's stream ended: so does the chain's
        try {
            std::rethrow_exception(std::exchange(failure, nullptr));
        } catch (...) {
            *reason = rt::ordinary_exception();  // GeneratorExit and cancellation go on unchanged
        }
        if (delivered) llm_providers::raise_generation_error(*reason);
        if (py::object next_name = next_provider_name(self, i); next_name.is_valid())
            co_await report_fallback(self, *provider, next_name, *reason);
    }
    shared::GenerationError.raise("All providers in FallbackChain failed.");
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.llm_providers.fallback", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any", "AsyncIterator", "Optional"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.shared.errors", {"GenerationError"});
    m.from("quenlo.shared.events", {"LLMFallbackEvent", "PipelineEventBus"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("FallbackChain")
        .base(m.get("BaseLLMProvider"))
        .doc("Chain of Responsibility over multiple LLM providers.\n"
             "SRP: tries providers in order and falls back on failure.\n"
             "Emits LLMFallbackEvent on the bus at each hop. IS a BaseLLMProvider.\n"
             "Pattern: Chain of Responsibility.")
        .def("__init__",
             "(self, providers: list[BaseLLMProvider], event_bus: Optional[PipelineEventBus] = None) -> None",
             rt::bind(chain_init))
        .def("ainvoke", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> Result[str, GenerationError]",
             rt::bind(chain_ainvoke))
        .def("astream", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> AsyncIterator[str]",
             rt::bind(chain_astream))
        .build();
});

}  // namespace quenlo::infrastructure

// quenlo.application.routing.llm_router: a conditional edge's router that asks an LLM for one of a
// fixed list of keys. Whatever the model answers, or fails with, a decision is made: an answer
// that is not one of the keys, after trimming, gives the first key.
#include "quenlo/shared/result.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

py::object router_init(py::object self, py::object llm, py::object system_prompt, py::object valid_keys) {
    self.attr("_llm"_n) = llm;
    self.attr("_system_prompt"_n) = system_prompt;
    self.attr("_valid_keys"_n) = valid_keys;  // the caller's list itself, read at each decision
    return py::none();
}

// 'k1', 'k2', ... from the keys as they are now.
py::object offered_keys(py::handle keys) {
    static rt::Kept separator;
    py::list quoted;
    py::object it = rt::steal_or_throw(PyObject_GetIter(keys.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object key = py::steal(raw);
        quoted.append(rt::steal_or_throw(PyUnicode_FromFormat("'%S'", key.ptr())));
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::handle sep = separator.get([] { return py::str(", "); });
    return rt::steal_or_throw(PyUnicode_Join(sep.ptr(), quoted.ptr()));
}

// The reply without surrounding whitespace, then without the quotes around it (blanks inside the
// quotes stay); None for a reply that is not text at all, which then matches no key.
py::object normalised(py::handle reply) {
    static rt::Kept quotes;
    if (!PyUnicode_Check(reply.ptr())) return py::none();
    py::object trimmed = rt::steal_or_throw(PyObject_CallMethodNoArgs(reply.ptr(), "strip"_n.ptr()));
    py::handle q = quotes.get([] { return py::str("'\""); });
    return rt::steal_or_throw(PyObject_CallMethodOneArg(trimmed.ptr(), "strip"_n.ptr(), q.ptr()));
}

py::object first_key(py::handle keys) {
    py::object zero = rt::steal_or_throw(PyLong_FromLong(0));
    return rt::steal_or_throw(PyObject_GetItem(keys.ptr(), zero.ptr()));  // IndexError for no keys
}

py::object chat_message(py::handle role, py::handle content) {
    py::dict message;
    if (PyDict_SetItem(message.ptr(), "role"_n.ptr(), role.ptr()) < 0 ||
        PyDict_SetItem(message.ptr(), "content"_n.ptr(), content.ptr()) < 0)
        throw py::python_error();
    return message;
}

rt::Task<py::object> route(py::object self, py::object state) {
    // Not only query states: anything else is routed on its string form.
    py::object context = rt::optional_attr(state, "query_context"_n);
    py::object text = context.is_valid() && rt::truthy(context)
                          ? py::object(context.attr("query"_n).attr("text"_n))
                          : rt::steal_or_throw(PyObject_Str(state.ptr()));
    py::object keys = self.attr("_valid_keys"_n);
    py::object instruction = rt::steal_or_throw(PyUnicode_FromFormat(
        "Given the query: %R\nRespond with exactly one of these routing keys: %U.\nOutput only the key, nothing else.",
        text.ptr(), offered_keys(keys).ptr()));
    py::list messages;
    messages.append(chat_message("system"_n, self.attr("_system_prompt"_n)));
    messages.append(chat_message("user"_n, instruction));

    py::object result = co_await rt::steal_or_throw(
        PyObject_CallMethodOneArg(self.attr("_llm"_n).ptr(), "ainvoke"_n.ptr(), messages.ptr()));
    if (shared::is_ok(result)) {
        py::object reply = normalised(result.attr("value"_n));
        if (!reply.is_none()) {
            int known = PySequence_Contains(keys.ptr(), reply.ptr());
            if (known < 0) throw py::python_error();
            if (known) co_return reply;
        }
    }
    // A failed call, or an answer that is no key: the first key, without a trace.
    co_return first_key(keys);
}

}  // namespace

QUENLO_MODULE("quenlo.application.routing.llm_router", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any"});
    m.from("quenlo.domain.interfaces.graph", {"BaseRouter"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.shared.result", {"Ok"});

    m.klass("LLMRouter")
        .base(m.get("BaseRouter"))
        .doc("Routes by calling the LLM and parsing the result as a routing key.\n"
             "SRP: LLM-based routing only. Does NOT execute nodes.\n"
             "Plugs directly into GraphBuilder.add_conditional_edges as the router argument.\n"
             "Pattern: Strategy.")
        .def("__init__", "(self, llm: BaseLLMProvider, system_prompt: str, valid_keys: list[str]) -> None",
             rt::bind(router_init))
        .def("route", "(self, state: Any) -> str", rt::bind(route))
        .build();
});

}  // namespace quenlo::application

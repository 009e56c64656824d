// quenlo.application.routing.llm_router: a conditional edge's router that asks an LLM for one of a
// fixed list of keys. Whatever the model answers, or fails with, a decision is made: an answer
// that is not one of the keys, after trimming, gives the first key.
#include "quenlo/application/stages/stage_support.hpp"

#include <tuple>

namespace quenlo::application {
namespace py = nanobind;

namespace {

py::handle name(const char* s) { return rt::keep(rt::intern(s)); }

py::object router_init(py::object self, py::object llm, py::object system_prompt, py::object valid_keys) {
    self.attr("_llm") = llm;
    self.attr("_system_prompt") = system_prompt;
    self.attr("_valid_keys") = valid_keys;  // the caller's list itself, read at each decision
    return py::none();
}

// 'k1', 'k2', ... from the keys as they are now.
py::object offered_keys(py::handle keys) {
    static py::handle separator = rt::keep(py::str(", "));
    py::list quoted;
    py::object it = rt::steal_or_throw(PyObject_GetIter(keys.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object key = py::steal(raw);
        quoted.append(rt::steal_or_throw(PyUnicode_FromFormat("'%S'", key.ptr())));
    }
    if (PyErr_Occurred()) throw py::python_error();
    return rt::steal_or_throw(PyUnicode_Join(separator.ptr(), quoted.ptr()));
}

// The reply without surrounding whitespace, then without the quotes around it (blanks inside the
// quotes stay); None for a reply that is not text at all, which then matches no key.
py::object normalised(py::handle reply) {
    static py::handle k_strip = name("strip");
    static py::handle quotes = rt::keep(py::str("'\""));
    if (!PyUnicode_Check(reply.ptr())) return py::none();
    py::object trimmed = rt::steal_or_throw(PyObject_CallMethodNoArgs(reply.ptr(), k_strip.ptr()));
    return rt::steal_or_throw(PyObject_CallMethodOneArg(trimmed.ptr(), k_strip.ptr(), quotes.ptr()));
}

py::object first_key(py::handle keys) {
    static py::handle zero = rt::keep(py::int_(0));
    return rt::steal_or_throw(PyObject_GetItem(keys.ptr(), zero.ptr()));  // IndexError for no keys
}

rt::Task<py::object> route(py::object self, py::object state) {
    static py::handle k_query_context = name("query_context"), k_query = name("query"), k_text = name("text"),
                      k_llm = name("_llm"), k_system_prompt = name("_system_prompt"), k_valid_keys = name("_valid_keys"),
                      k_ainvoke = name("ainvoke");
    // Not only query states: anything else is routed on its string form.
    py::object context = rt::optional_attr(state, k_query_context);
    py::object text = context.is_valid() && rt::truthy(context)
                          ? get_attr(get_attr(context, k_query), k_text)
                          : rt::steal_or_throw(PyObject_Str(state.ptr()));
    py::object keys = get_attr(self, k_valid_keys);
    py::object instruction = rt::steal_or_throw(PyUnicode_FromFormat(
        "Given the query: %R\nRespond with exactly one of these routing keys: %U.\nOutput only the key, nothing else.",
        text.ptr(), offered_keys(keys).ptr()));

    static py::handle k_role = name("role"), k_content = name("content"), k_system = name("system"),
                      k_user = name("user");
    py::dict system, user;
    for (auto [message, role, content] : {std::tuple{system.ptr(), k_system, get_attr(self, k_system_prompt)},
                                          std::tuple{user.ptr(), k_user, instruction}}) {
        if (PyDict_SetItem(message, k_role.ptr(), role.ptr()) < 0 ||
            PyDict_SetItem(message, k_content.ptr(), content.ptr()) < 0)
            throw py::python_error();
    }
    py::list messages;
    messages.append(system);
    messages.append(user);

    py::object pending =
        rt::steal_or_throw(PyObject_CallMethodOneArg(get_attr(self, k_llm).ptr(), k_ainvoke.ptr(), messages.ptr()));
    py::object result = co_await pending;
    if (variant_of(result) == Variant::Ok) {
        py::object reply = normalised(ok_value(result));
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

// quenlo.application.stages.generator: the node that writes the answer: system prompt, history and
// the retrieved context go to the LLM; in stream mode the provider's unstarted stream is stored
// for whoever consumes the state.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

py::handle g_ns;
py::handle g_own_resolve, g_own_parse;  // the class's own hooks, to tell an override

py::handle name(const char* s) { return rt::keep(rt::intern(s)); }

py::object default_system_prompt() {
    static py::handle text =
        rt::keep(py::str("You are a helpful assistant. Answer the question using the provided context."));
    return py::borrow(text);
}

struct Names {
    py::handle llm = name("_llm"), registry = name("_registry"), get = name("get"), format = name("format"),
               template_ = name("template"), agent_config = name("agent_config"), prompt_name = name("prompt_name"),
               stream = name("stream"), output = name("output"), schema = name("schema"), mode = name("mode"),
               chunks = name("chunks"), content = name("content"), query_context = name("query_context"),
               query = name("query"), text = name("text"), history = name("history"), stream_gen = name("stream_gen"),
               answer = name("answer"), structured_answer = name("structured_answer"), warnings = name("warnings"),
               ainvoke = name("ainvoke"), astream = name("astream"), loads = name("loads"),
               resolve = name("_resolve_system_prompt"), parse = name("_maybe_parse_structured"),
               system = name("system"), user = name("user");
};
const Names& names() {
    static const Names n;
    return n;
}

py::object generator_init(py::object self, py::object llm, py::object registry) {
    self.attr(names().llm) = llm;
    self.attr(names().registry) = registry;
    return py::none();
}

bool is_formatting_error(py::handle exc) {
    for (PyObject* kind : {PyExc_KeyError, PyExc_IndexError, PyExc_ValueError})
        if (PyErr_GivenExceptionMatches(exc.ptr(), kind)) return true;
    return false;
}

// The system prompt for a name: the registry's template formatted with no values, or the default
// prompt when there is no registry or it does not hold the name (reporting that is the prompt
// loader's job). A stored text that formatting cannot fill (a lone brace, a placeholder such as
// {context}) is used as written, and `warnings`, when given, is told why.
py::object resolve_system_prompt(py::object self, py::object prompt_name, py::object warnings) {
    const Names& n = names();
    py::object registry = get_attr(self, n.registry);
    if (registry.is_none()) return default_system_prompt();
    py::object found = rt::steal_or_throw(PyObject_CallMethodOneArg(registry.ptr(), n.get.ptr(), prompt_name.ptr()));
    if (variant_of(found) != Variant::Ok) return default_system_prompt();
    py::object prompt = ok_value(found);
    py::object failure;
    try {
        return rt::steal_or_throw(PyObject_CallMethodNoArgs(prompt.ptr(), n.format.ptr()));
    } catch (...) {
        failure = caught_exception();
    }
    if (!is_formatting_error(failure)) rt::raise_object(failure);
    py::object raw = get_attr(prompt, n.template_);
    if (!warnings.is_none()) {
        py::object message = rt::steal_or_throw(
            PyUnicode_FromFormat("Prompt formatting failed: %s: %S in prompt %R; its text is used as written",
                                 Py_TYPE(failure.ptr())->tp_name, failure.ptr(), prompt_name.ptr()));
        append_warning(g_ns, warnings, message, "GeneratorStage");
    }
    return raw;
}

// schema(**json.loads(text)) into structured_answer when a schema and a mode other than OFF are
// configured. A failure is reported only in ENFORCE mode; the raw answer stays either way.
py::object maybe_parse_structured(py::object self, py::object state, py::object text) {
    const Names& n = names();
    py::object output = get_attr(get_attr(state, n.agent_config), n.output);
    py::object schema = get_attr(output, n.schema);
    if (schema.is_none()) return state;
    py::object mode = get_attr(output, n.mode);
    py::object modes = rt::module_global(g_ns, "OutputMode");
    if (rt::equal(mode, modes.attr("OFF"))) return state;
    py::object failure;
    try {
        py::object loads = get_attr(rt::import("json"), n.loads);  // loaded only when needed
        py::object decoded = rt::call(loads, text);
        if (!PyDict_Check(decoded.ptr())) {
            py::object qualname = rt::steal_or_throw(PyObject_GetAttrString(schema.ptr(), "__qualname__"));
            rt::raise(PyExc_TypeError, "%S() argument after ** must be a mapping, not %s", qualname.ptr(),
                      Py_TYPE(decoded.ptr())->tp_name);
        }
        py::object no_args = rt::steal_or_throw(PyTuple_New(0));
        py::object instance = rt::steal_or_throw(PyObject_Call(schema.ptr(), no_args.ptr(), decoded.ptr()));
        set_attr(state, n.structured_answer, instance);
    } catch (...) {
        failure = caught_exception();
    }
    if (failure.is_valid() && rt::equal(mode, modes.attr("ENFORCE")))
        add_warning(g_ns, state, failure_text("Structured parsing failed: ", failure), "GeneratorStage");
    return state;
}

// "Context:\n<chunk texts, a blank line apart>\n\nQuestion: <question>"
py::object user_message(py::handle state) {
    const Names& n = names();
    static py::handle separator = rt::keep(py::str("\n\n"));
    py::list contents;
    py::object it = rt::steal_or_throw(PyObject_GetIter(get_attr(state, n.chunks).ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object chunk = py::steal(raw);
        contents.append(get_attr(chunk, n.content));
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::object context = rt::steal_or_throw(PyUnicode_Join(separator.ptr(), contents.ptr()));  // text only
    py::object question = rt::steal_or_throw(PyObject_Str(
        get_attr(get_attr(get_attr(state, n.query_context), n.query), n.text).ptr()));
    return rt::steal_or_throw(PyUnicode_FromFormat("Context:\n%U\n\nQuestion: %U", context.ptr(), question.ptr()));
}

py::object chat_message(py::handle role, py::handle content) {
    static py::handle k_role = name("role"), k_content = name("content");
    py::dict message;
    if (PyDict_SetItem(message.ptr(), k_role.ptr(), role.ptr()) < 0 ||
        PyDict_SetItem(message.ptr(), k_content.ptr(), content.ptr()) < 0)
        throw py::python_error();
    return message;
}

rt::Task<py::object> generator_run(py::object self, py::object state) {
    const Names& n = names();
    py::object config = get_attr(state, n.agent_config);
    py::object prompt_name = get_attr(config, n.prompt_name);
    py::object system_prompt =
        is_own_method(self, n.resolve, g_own_resolve)
            ? resolve_system_prompt(self, prompt_name, get_attr(state, n.warnings))
            : rt::steal_or_throw(PyObject_CallMethodOneArg(self.ptr(), n.resolve.ptr(), prompt_name.ptr()));
    py::object user = user_message(state);

    // The history's own mappings, between a fresh system and a fresh user message.
    py::list messages;
    messages.append(chat_message(n.system, system_prompt));
    py::object it = rt::steal_or_throw(
        PyObject_GetIter(get_attr(get_attr(state, n.query_context), n.history).ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) messages.append(py::steal(raw));
    if (PyErr_Occurred()) throw py::python_error();
    messages.append(chat_message(n.user, user));

    py::object llm = get_attr(self, n.llm);
    if (rt::truthy(get_attr(config, n.stream))) {
        // Stored unstarted: the text exists only once the state's consumer iterates it.
        set_attr(state, n.stream_gen, rt::steal_or_throw(PyObject_CallMethodOneArg(llm.ptr(), n.astream.ptr(), messages.ptr())));
        co_return state;
    }
    py::object pending = rt::steal_or_throw(PyObject_CallMethodOneArg(llm.ptr(), n.ainvoke.ptr(), messages.ptr()));
    py::object result = co_await pending;
    switch (variant_of(result)) {
        case Variant::Ok: {
            py::object text = ok_value(result);
            set_attr(state, n.answer, text);
            if (is_own_method(self, n.parse, g_own_parse))
                maybe_parse_structured(self, state, text);
            else
                rt::call(get_attr(self, n.parse), state, text);
            break;
        }
        case Variant::Err:
            add_warning(g_ns, state, failure_text("Generation failed: ", err_error(result)), "GeneratorStage");
            break;
        case Variant::Other:
            break;
    }
    co_return state;
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.generator", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
    m.future_annotations();
    m.from("typing", {"Optional"});
    m.from("quenlo.application.graph.state", {"RAGState"});
    m.from("quenlo.domain.entities.config", {"OutputMode"});
    m.from("quenlo.domain.interfaces.graph", {"BaseNode"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.domain.interfaces.prompt_registry", {"BasePromptRegistry"});
    m.from("quenlo.shared.events", {"PipelineWarning"});
    m.from("quenlo.shared.result", {"Err", "Ok"});

    py::object cls =
        m.klass("GeneratorStage")
            .base(rt::subscript(m.get("BaseNode"), m.get("RAGState")))
            .doc("Graph node: calls the LLM with the prompt + retrieved context.\n"
                 "SRP: generation only. Does NOT retrieve or rerank.\n"
                 "Pattern: Adapter (BaseLLMProvider port as a graph node).")
            .def("__init__", "(self, llm: BaseLLMProvider, registry: BasePromptRegistry | None = None) -> None",
                 rt::bind(generator_init))
            .def("run", "(self, state: RAGState) -> RAGState", rt::bind(generator_run))
            .def("_resolve_system_prompt", "(self, prompt_name: str, warnings: Optional[list] = None) -> str",
                 rt::bind(resolve_system_prompt),
                 "The system prompt for a name: the registry's template formatted with no values, or the\n"
                 "default prompt. A template that cannot be formatted is used as written; a PipelineWarning\n"
                 "saying so is appended to `warnings` when it is given.")
            .def("_maybe_parse_structured", "(self, state: RAGState, text: str) -> RAGState",
                 rt::bind(maybe_parse_structured))
            .build();
    py::object own = cls.attr("__dict__");
    g_own_resolve = rt::keep(own["_resolve_system_prompt"]);
    g_own_parse = rt::keep(own["_maybe_parse_structured"]);
});

}  // namespace quenlo::application

// quenlo.application.stages.generator: the node that writes the answer: system prompt, history and
// the retrieved context go to the LLM; in stream mode the provider's unstarted stream is stored
// for whoever consumes the state.
#include "quenlo/application/stages/stage_support.hpp"

namespace quenlo::application {
namespace py = nanobind;

namespace {

rt::Globals globals;
// The class's own hooks, to tell an override. Set by the module body, which may run again after
// the module was dropped from sys.modules; instances of an earlier class then take the override
// path, which the class's own hooks also serve.
py::handle g_own_resolve, g_own_parse;

py::object default_system_prompt() {
    static rt::Kept text;
    return py::borrow(text.get(
        [] { return py::str("You are a helpful assistant. Answer the question using the provided context."); }));
}

py::object generator_init(py::object self, py::object llm, py::object registry) {
    self.attr("_llm"_n) = llm;
    self.attr("_registry"_n) = registry;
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
    py::object registry = get_attr(self, "_registry"_n);
    if (registry.is_none()) return default_system_prompt();
    py::object found = rt::steal_or_throw(PyObject_CallMethodOneArg(registry.ptr(), "get"_n.ptr(), prompt_name.ptr()));
    if (!shared::is_ok(found)) return default_system_prompt();
    py::object prompt = found.attr("value"_n);
    py::object failure;
    py::object text = rt::catch_exception(
        [&] { return rt::steal_or_throw(PyObject_CallMethodNoArgs(prompt.ptr(), "format"_n.ptr())); },
        [&](py::handle exc) {
            failure = py::borrow(exc);
            return py::object();
        });
    if (!failure.is_valid()) return text;
    if (!is_formatting_error(failure)) rt::raise_exception(failure);
    py::object raw = get_attr(prompt, "template"_n);
    if (!warnings.is_none()) {
        py::object message = rt::steal_or_throw(
            PyUnicode_FromFormat("Prompt formatting failed: %s: %S in prompt %R; its text is used as written",
                                 Py_TYPE(failure.ptr())->tp_name, failure.ptr(), prompt_name.ptr()));
        append_warning(globals, warnings, message, "GeneratorStage");
    }
    return raw;
}

// schema(**json.loads(text)) into structured_answer when a schema and a mode other than OFF are
// configured. A failure is reported only in ENFORCE mode; the raw answer stays either way.
py::object maybe_parse_structured(py::object self, py::object state, py::object text) {
    py::object output = get_attr(get_attr(state, "agent_config"_n), "output"_n);
    py::object schema = get_attr(output, "schema"_n);
    if (schema.is_none()) return state;
    py::object mode = get_attr(output, "mode"_n);
    py::object modes = globals["OutputMode"_n];
    if (rt::equal(mode, modes.attr("OFF"_n))) return state;
    py::object failure = rt::catch_exception(
        [&] {
            py::object loads = get_attr(rt::import("json"), "loads"_n);  // loaded only when needed
            py::object decoded = rt::call(loads, text);
            if (!PyDict_Check(decoded.ptr())) {
                py::object qualname = get_attr(schema, "__qualname__"_n);
                rt::raise(PyExc_TypeError, "%S() argument after ** must be a mapping, not %s", qualname.ptr(),
                          Py_TYPE(decoded.ptr())->tp_name);
            }
            py::object no_args = rt::steal_or_throw(PyTuple_New(0));
            set_attr(state, "structured_answer"_n,
                     rt::steal_or_throw(PyObject_Call(schema.ptr(), no_args.ptr(), decoded.ptr())));
            return py::object();
        },
        [](py::handle exc) { return py::borrow(exc); });
    if (failure.is_valid() && rt::equal(mode, modes.attr("ENFORCE"_n)))
        add_warning(globals, state, failure_text("Structured parsing failed: ", failure), "GeneratorStage");
    return state;
}

// "Context:\n<chunk texts, a blank line apart>\n\nQuestion: <question>"
py::object user_message(py::handle state) {
    static rt::Kept separator;
    py::list contents;
    py::object it = rt::steal_or_throw(PyObject_GetIter(get_attr(state, "chunks"_n).ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object chunk = py::steal(raw);
        contents.append(get_attr(chunk, "content"_n));
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::handle sep = separator.get([] { return py::str("\n\n"); });
    py::object context = rt::steal_or_throw(PyUnicode_Join(sep.ptr(), contents.ptr()));  // text only
    py::object question = rt::steal_or_throw(
        PyObject_Str(get_attr(get_attr(get_attr(state, "query_context"_n), "query"_n), "text"_n).ptr()));
    return rt::steal_or_throw(PyUnicode_FromFormat("Context:\n%U\n\nQuestion: %U", context.ptr(), question.ptr()));
}

py::object chat_message(py::handle role, py::handle content) {
    py::dict message;
    if (PyDict_SetItem(message.ptr(), "role"_n.ptr(), role.ptr()) < 0 ||
        PyDict_SetItem(message.ptr(), "content"_n.ptr(), content.ptr()) < 0)
        throw py::python_error();
    return message;
}

rt::Task<py::object> generator_run(py::object self, py::object state) {
    py::object config = get_attr(state, "agent_config"_n);
    py::object prompt_name = get_attr(config, "prompt_name"_n);
    py::object system_prompt =
        is_own_method(self, "_resolve_system_prompt"_n, g_own_resolve)
            ? resolve_system_prompt(self, prompt_name, get_attr(state, "warnings"_n))
            : rt::steal_or_throw(
                  PyObject_CallMethodOneArg(self.ptr(), "_resolve_system_prompt"_n.ptr(), prompt_name.ptr()));
    py::object user = user_message(state);

    // The history's own mappings, between a fresh system and a fresh user message.
    py::list messages;
    messages.append(chat_message("system"_n, system_prompt));
    py::object it =
        rt::steal_or_throw(PyObject_GetIter(get_attr(get_attr(state, "query_context"_n), "history"_n).ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) messages.append(py::steal(raw));
    if (PyErr_Occurred()) throw py::python_error();
    messages.append(chat_message("user"_n, user));

    py::object llm = get_attr(self, "_llm"_n);
    if (rt::truthy(get_attr(config, "stream"_n))) {
        // Stored unstarted: the text exists only once the state's consumer iterates it.
        set_attr(state, "stream_gen"_n,
                 rt::steal_or_throw(PyObject_CallMethodOneArg(llm.ptr(), "astream"_n.ptr(), messages.ptr())));
        co_return state;
    }
    py::object result =
        co_await rt::steal_or_throw(PyObject_CallMethodOneArg(llm.ptr(), "ainvoke"_n.ptr(), messages.ptr()));
    if (shared::is_ok(result)) {
        py::object text = result.attr("value"_n);
        set_attr(state, "answer"_n, text);
        if (is_own_method(self, "_maybe_parse_structured"_n, g_own_parse))
            maybe_parse_structured(self, state, text);
        else
            rt::call(get_attr(self, "_maybe_parse_structured"_n), state, text);
    } else if (shared::is_err(result)) {
        add_warning(globals, state, failure_text("Generation failed: ", result.attr("error"_n)), "GeneratorStage");
    }
    co_return state;  // anything else writes nothing
}

}  // namespace

QUENLO_MODULE("quenlo.application.stages.generator", globals, [](rt::Module& m) {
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

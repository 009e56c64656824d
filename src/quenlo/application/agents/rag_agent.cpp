// quenlo.application.agents.rag_agent: the object a caller asks questions of. Each call builds one
// fresh query state, runs the compiled graph once and turns the final state into a response (or
// hands the caller the state after every node).
//
// Two things are settled here, at the agent, while the graph engine keeps its own rules for plain
// graphs:
// - A thread id names a conversation, and every call asks a new question in it. The engine's resume
//   rule (a stored state takes the place of the one handed in) would answer the stored question
//   again. So when the graph keeps checkpoints by that rule, the agent runs it without a thread id
//   and saves the run's final state under the thread itself, through the graph's own save step (a
//   failed save is still reported on the graph's bus, never raised). A graph with a load step of
//   its own, or an object that is not a compiled graph, gets the thread id as it is.
// - In stream mode the generator stage leaves the provider's live stream in `stream_gen`. `ainvoke`
//   drains it into the answer; `astream` runs on a state whose deep copies share the live stream,
//   so the consumer receives it in the state yielded after the generator stage. A live stream is
//   never saved: it is spent (ainvoke) or left out (astream) before the checkpoint is written.
#include "quenlo/shared/result.hpp"
#include "runtime/awaiting.hpp"

namespace quenlo::application::agents {
namespace py = nanobind;

namespace {

py::handle g_ns;
py::handle g_own_load;  // CompiledGraph._load_checkpoint as the engine defines it

py::handle name(const char* s) { return rt::keep(rt::intern(s)); }

py::handle names_tuple(std::initializer_list<const char*> items) {
    py::object t = rt::steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const char* s : items) PyTuple_SET_ITEM(t.ptr(), i++, rt::intern(s).release().ptr());
    return rt::keep(t);
}

struct Names {
    py::handle graph = name("_graph"), config = name("_config"), ainvoke = name("ainvoke"),
               astream = name("astream"), session_id = name("session_id"), metadata_filter = name("metadata_filter"),
               answer = name("answer"), structured_answer = name("structured_answer"), chunks = name("chunks"),
               warnings = name("warnings"), stream_gen = name("stream_gen"), stream = name("stream"),
               value = name("value"), error = name("error"), query_context = name("query_context"),
               agent_config = name("agent_config"), checkpointer = name("_checkpointer"),
               load = name("_load_checkpoint"), save = name("_save_checkpoint"), dict = name("__dict__");
    py::handle context_kw = names_tuple({"query", "session_id", "history"});
    py::handle state_kw = names_tuple({"query_context", "agent_config", "metadata_filter"});
    py::handle response_kw = names_tuple({"output", "structured", "chunks", "warnings"});
    py::handle error_kw = names_tuple({"warnings", "metadata"});
    py::handle warning_kw = names_tuple({"message", "stage"});
    py::handle thread_kw = names_tuple({"thread_id"});
};
const Names& names() {
    static const Names n;
    return n;
}

py::object global(const char* key) { return rt::module_global(g_ns, key); }

py::object attr(py::handle o, py::handle key) { return rt::steal_or_throw(PyObject_GetAttr(o.ptr(), key.ptr())); }

void set_attr(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), key.ptr(), value.ptr()) < 0) throw py::python_error();
}

// f(*positional, **dict(zip(kwnames, keyword)))
py::object call(py::handle f, std::initializer_list<py::handle> positional, std::initializer_list<py::handle> keyword,
                py::handle kwnames) {
    PyObject* args[8];
    size_t n = 0;
    for (py::handle v : positional) args[n++] = v.ptr();
    for (py::handle v : keyword) args[n++] = v.ptr();
    return rt::steal_or_throw(PyObject_Vectorcall(f.ptr(), args, positional.size(), kwnames.ptr()));
}

// ---- the state and the response -------------------------------------------------------------

// The state of one call, in the order the fields are gathered: the query's session id, the
// history (the caller's own list when it is non-empty), the query context, the configuration,
// the query's filter.
py::object build_state(py::handle self, py::handle query, py::handle history, py::handle state_class) {
    const Names& n = names();
    py::object session_id = attr(query, n.session_id);
    py::object turns = rt::truthy(history) ? py::borrow(history) : py::object(py::list());
    py::object context = call(global("QueryContext"), {}, {query, session_id, turns}, n.context_kw);
    py::object config = attr(self, n.config);
    py::object filter = attr(query, n.metadata_filter);
    return call(state_class, {}, {context, config, filter}, n.state_kw);
}

// The response shares the final state's chunk and warning lists.
py::object response(py::handle final_state) {
    const Names& n = names();
    py::object answer = attr(final_state, n.answer);
    py::object structured = attr(final_state, n.structured_answer);
    py::object chunks = attr(final_state, n.chunks);
    py::object warnings = attr(final_state, n.warnings);
    return call(global("AgentResponse"), {}, {answer, structured, chunks, warnings}, n.response_kw);
}

py::object error_response(py::handle error) {
    py::dict metadata;
    metadata["error"] = rt::steal_or_throw(PyObject_Str(error.ptr()));
    py::list warnings;
    return call(global("AgentResponse"), {}, {warnings, metadata}, names().error_kw);
}

// ---- threads --------------------------------------------------------------------------------

// Whether this call's thread is kept by the agent: a thread id was given and the graph keeps
// checkpoints with the engine's own load step (the rule being mended here).
bool agent_keeps_thread(py::handle graph, py::handle thread_id) {
    if (thread_id.is_none()) return false;
    const Names& n = names();
    py::object checkpointer = rt::optional_attr(graph, n.checkpointer);
    if (!checkpointer.is_valid() || checkpointer.is_none()) return false;
    py::object load = rt::optional_attr(graph, n.load);
    if (!load.is_valid() || !PyMethod_Check(load.ptr()) || PyMethod_GET_FUNCTION(load.ptr()) != g_own_load.ptr() ||
        PyMethod_GET_SELF(load.ptr()) != graph.ptr())
        return false;
    return rt::optional_attr(graph, n.save).is_valid();
}

rt::Task<py::object> save(py::object graph, py::object state, py::object thread_id) {
    py::object pending = rt::call(attr(graph, names().save), state, thread_id);
    co_await pending;
    co_return py::none();
}

// ---- streams --------------------------------------------------------------------------------

// The whole text of a stream of pieces; the stream is closed however the loop ends.
rt::Task<py::object> drain(py::object stream) {
    py::list pieces;
    rt::AsyncFor items = co_await rt::async_for(stream);
    std::exception_ptr failure;
    try {
        while (co_await items.next())
            if (PyList_Append(pieces.ptr(), items.value().ptr()) < 0) throw py::python_error();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await items.close(failure);
    py::object empty = rt::steal_or_throw(PyUnicode_FromStringAndSize("", 0));
    co_return rt::steal_or_throw(PyUnicode_Join(empty.ptr(), pieces.ptr()));
}

// A live stream left in the final state becomes its answer, and leaves the state. A stream that
// fails is a failed generation, as an Err from the provider is in the ordinary mode: the state gets
// the generator stage's warning and no answer.
rt::Task<py::object> settle_stream(py::object state) {
    const Names& n = names();
    py::object stream = rt::optional_attr(state, n.stream_gen);
    if (!stream.is_valid() || stream.is_none()) co_return py::none();
    rt::Outcome<py::object> text = co_await rt::attempt(drain(stream));
    set_attr(state, n.stream_gen, py::none());
    if (!text.failed()) {
        set_attr(state, n.answer, text.value());
        co_return py::none();
    }
    py::object message = rt::steal_or_throw(PyUnicode_FromFormat("Generation failed: %S", text.error().ptr()));
    py::object stage = rt::steal_or_throw(PyUnicode_FromString("GeneratorStage"));
    py::object warning = call(global("PipelineWarning"), {}, {message, stage}, n.warning_kw);
    py::object warnings = attr(state, n.warnings);
    py::object appended = rt::steal_or_throw(PyObject_CallMethod(warnings.ptr(), "append", "O", warning.ptr()));
    co_return py::none();
}

// A copy of a state yielded to the consumer, with its live stream left out: what the agent saves
// when a streamed run ends.
py::object without_stream(py::handle state) {
    py::dict memo;
    py::object stream = rt::optional_attr(state, names().stream_gen);
    if (stream.is_valid() && !stream.is_none()) {
        py::object key = rt::steal_or_throw(PyLong_FromVoidPtr(stream.ptr()));
        memo[key] = py::none();
    }
    return rt::call(global("copy").attr("deepcopy"), state, memo);
}

// ---- the streaming state --------------------------------------------------------------------
//
// The state of a run in stream mode. Deep copies of it (the states astream yields) are plain
// RAGState records that share the live stream rather than fail on it; a shallow copy keeps the
// class; pickled, it is a plain RAGState made by its constructor, without the stream.

py::object instance_dict(py::handle o) { return attr(o, names().dict); }

py::object streaming_deepcopy(py::object self, py::object memo) {
    py::object stream = rt::optional_attr(self, names().stream_gen);
    if (stream.is_valid() && !stream.is_none()) {
        py::object key = rt::steal_or_throw(PyLong_FromVoidPtr(stream.ptr()));
        if (PyObject_SetItem(memo.ptr(), key.ptr(), stream.ptr()) < 0) throw py::python_error();
    }
    py::object cls = global("RAGState");
    py::object copy = rt::call(cls.attr("__new__"), cls);
    py::object key = rt::steal_or_throw(PyLong_FromVoidPtr(self.ptr()));
    if (PyObject_SetItem(memo.ptr(), key.ptr(), copy.ptr()) < 0) throw py::python_error();
    py::object fields = rt::call(global("copy").attr("deepcopy"), instance_dict(self), memo);
    instance_dict(copy).attr("update")(fields);
    return copy;
}

py::object streaming_copy(py::object self) {
    py::object cls = py::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    py::object copy = rt::call(cls.attr("__new__"), cls);
    instance_dict(copy).attr("update")(instance_dict(self));
    return copy;
}

py::object streaming_reduce_ex(py::object self, py::object protocol) {
    const Names& n = names();
    py::object fields = rt::steal_or_throw(PyDict_Copy(instance_dict(self).ptr()));
    if (PyDict_SetItem(fields.ptr(), n.stream_gen.ptr(), Py_None) < 0) throw py::python_error();
    py::object required = py::make_tuple(attr(self, n.query_context), attr(self, n.agent_config));
    return py::make_tuple(global("RAGState"), required, fields);
}

// The state class of one call: the streaming one when the configuration asks for a stream.
py::object state_class(py::handle self) {
    const Names& n = names();
    py::object flag = rt::optional_attr(attr(self, n.config), n.stream);
    return global(flag.is_valid() && rt::truthy(flag) ? "_StreamingState" : "RAGState");
}

// ---- the agent ------------------------------------------------------------------------------

py::object agent_init(py::object self, py::object graph, py::object config) {
    set_attr(self, names().graph, graph);
    set_attr(self, names().config, config);
    return py::none();
}

rt::Task<py::object> ainvoke(py::object self, py::object query, py::object thread_id, py::object history) {
    const Names& n = names();
    rt::Local state = co_await rt::local(build_state(self, query, history, state_class(self)));
    rt::Local graph = co_await rt::local(attr(self, n.graph));
    bool keeps = agent_keeps_thread(*graph, thread_id);
    py::handle graph_thread = keeps ? py::handle(Py_None) : thread_id;
    py::object pending = call(attr(*graph, n.ainvoke), {*state}, {graph_thread}, n.thread_kw);
    py::object result = co_await pending;
    if (shared::is_ok(result)) {
        py::object final_state = attr(result, n.value);
        co_await settle_stream(final_state);
        if (keeps) co_await save(*graph, final_state, thread_id);
        co_return response(final_state);
    }
    if (shared::is_err(result)) co_return error_response(attr(result, n.error));
    co_return py::none();
}

// The graph's states, passed on as they come. When the agent keeps the thread, the state saved at
// the end is the last one yielded, copied without its live stream (the consumer keeps its own).
rt::AsyncGen<py::object> astream(py::object self, py::object query, py::object thread_id, py::object history) {
    const Names& n = names();
    rt::Local state = co_await rt::local(build_state(self, query, history, state_class(self)));
    rt::Local graph = co_await rt::local(attr(self, n.graph));
    bool keeps = agent_keeps_thread(*graph, thread_id);
    py::handle graph_thread = keeps ? py::handle(Py_None) : thread_id;
    rt::Local last = co_await rt::local(py::object());
    py::object stream = call(attr(*graph, n.astream), {*state}, {graph_thread}, n.thread_kw);
    rt::AsyncFor states = co_await rt::async_for(stream);
    std::exception_ptr failure;
    try {
        while (co_await states.next()) {
            if (keeps) last = states.value();
            co_yield states.value();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await states.close(failure);
    if (!keeps) co_return;
    py::object final_state = last.is_valid() ? without_stream(*last) : *state;
    co_await save(*graph, final_state, thread_id);
}

}  // namespace

QUENLO_MODULE("quenlo.application.agents.rag_agent", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
    m.future_annotations();
    m.import_module("copy");
    m.from("typing", {"AsyncIterator", "Optional"});
    m.from("quenlo.application.graph.compiled", {"CompiledGraph"});
    m.from("quenlo.application.graph.state", {"RAGState"});
    m.from("quenlo.domain.entities.config", {"AgentConfig"});
    m.from("quenlo.domain.entities.query", {"Query", "QueryContext"});
    m.from("quenlo.domain.entities.response", {"AgentResponse"});
    m.from("quenlo.shared.errors", {"PipelineError"});
    m.from("quenlo.shared.events", {"PipelineWarning"});
    m.from("quenlo.shared.result", {"Err", "Ok"});
    g_own_load = rt::keep(m.get("CompiledGraph").attr("__dict__")["_load_checkpoint"]);

    m.klass("_StreamingState")
        .base(m.get("RAGState"))
        .doc("RAGState of a streaming run: copies share the live stream; pickles leave it out.")
        .def("__deepcopy__", "(self, memo)", rt::bind(streaming_deepcopy))
        .def("__copy__", "(self)", rt::bind(streaming_copy))
        .def("__reduce_ex__", "(self, protocol)", rt::bind(streaming_reduce_ex))
        .build();

    m.klass("RAGAgent")
        .doc("Executes a query against a compiled graph and returns an AgentResponse.\n"
             "SRP: query orchestration + response assembly only. Does NOT build the graph.\n"
             "Pattern: Facade over CompiledGraph.")
        .def("__init__", "(self, graph: CompiledGraph[RAGState], config: AgentConfig) -> None", rt::bind(agent_init))
        .def("ainvoke",
             "(self, query: Query, *, thread_id: Optional[str] = None, history: Optional[list[dict]] = None)"
             " -> AgentResponse",
             rt::bind(ainvoke))
        .def("astream",
             "(self, query: Query, *, thread_id: Optional[str] = None, history: Optional[list[dict]] = None)"
             " -> AsyncIterator[RAGState]",
             rt::bind(astream))
        .build();
});

}  // namespace quenlo::application::agents

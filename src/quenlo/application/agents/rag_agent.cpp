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

rt::Globals globals;
py::handle g_own_load;  // CompiledGraph._load_checkpoint as the engine defines it (kept at import)

// QueryContext and PipelineWarning are made as their generated __init__ makes them while the
// module's names still bind those classes; RAGState and AgentResponse have fresh containers for
// the fields not given, so they are called by keyword.
rt::RecordMaker context_maker, warning_maker;

py::object attr(py::handle o, py::handle key) { return rt::steal_or_throw(PyObject_GetAttr(o.ptr(), key.ptr())); }

void set_attr(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), key.ptr(), value.ptr()) < 0) throw py::python_error();
}

// A tuple of interned keyword names, made once.
template <rt::Literal... Names>
py::handle kwnames() {
    static rt::Kept kept;
    return kept.get([] { return py::object(py::make_tuple(rt::interned<Names>()...)); });
}

// f(*positional, **dict(zip(names, keyword)))
py::object call(py::handle f, std::initializer_list<py::handle> positional, std::initializer_list<py::handle> keyword,
                py::handle names) {
    PyObject* args[8];
    size_t n = 0;
    for (py::handle v : positional) args[n++] = v.ptr();
    for (py::handle v : keyword) args[n++] = v.ptr();
    return rt::steal_or_throw(PyObject_Vectorcall(f.ptr(), args, positional.size(), names.ptr()));
}

// ---- the state and the response -------------------------------------------------------------

// The state class of one call: the streaming one when the configuration asks for a stream.
py::object state_class(py::handle self) {
    py::object flag = rt::optional_attr(attr(self, "_config"_n), "stream"_n);
    bool streaming = flag.is_valid() && rt::truthy(flag);
    return globals[streaming ? "_StreamingState"_n : "RAGState"_n];
}

// The state of one call, in the order the fields are gathered: the query's session id, the
// history (the caller's own list when it is non-empty), the query context, the configuration,
// the query's filter.
py::object build_state(py::handle self, py::handle query, py::handle history, py::handle cls) {
    py::object session_id = attr(query, "session_id"_n);
    py::object turns = rt::truthy(history) ? py::borrow(history) : py::object(py::list());
    py::object context = context_maker(globals["QueryContext"_n], {query, session_id, turns});
    py::object config = attr(self, "_config"_n);
    py::object filter = attr(query, "metadata_filter"_n);
    return call(cls, {}, {context, config, filter}, kwnames<"query_context", "agent_config", "metadata_filter">());
}

// The response shares the final state's chunk and warning lists.
py::object response(py::handle final_state) {
    py::object answer = attr(final_state, "answer"_n);
    py::object structured = attr(final_state, "structured_answer"_n);
    py::object chunks = attr(final_state, "chunks"_n);
    py::object warnings = attr(final_state, "warnings"_n);
    return call(globals["AgentResponse"_n], {}, {answer, structured, chunks, warnings},
                kwnames<"output", "structured", "chunks", "warnings">());
}

py::object error_response(py::handle error) {
    py::dict metadata;
    metadata["error"_n] = rt::steal_or_throw(PyObject_Str(error.ptr()));
    py::list warnings;
    return call(globals["AgentResponse"_n], {}, {warnings, metadata}, kwnames<"warnings", "metadata">());
}

// ---- threads --------------------------------------------------------------------------------

// Whether this call's thread is kept by the agent: a thread id was given and the graph keeps
// checkpoints with the engine's own load step (the rule being mended here).
bool agent_keeps_thread(py::handle graph, py::handle thread_id) {
    if (thread_id.is_none()) return false;
    py::object checkpointer = rt::optional_attr(graph, "_checkpointer"_n);
    if (!checkpointer.is_valid() || checkpointer.is_none()) return false;
    py::object load = rt::optional_attr(graph, "_load_checkpoint"_n);
    if (!load.is_valid() || !PyMethod_Check(load.ptr()) || PyMethod_GET_FUNCTION(load.ptr()) != g_own_load.ptr() ||
        PyMethod_GET_SELF(load.ptr()) != graph.ptr())
        return false;
    return rt::optional_attr(graph, "_save_checkpoint"_n).is_valid();
}

rt::Task<py::object> save(py::object graph, py::object state, py::object thread_id) {
    co_await rt::call(attr(graph, "_save_checkpoint"_n), state, thread_id);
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
    py::object stream = rt::optional_attr(state, "stream_gen"_n);
    if (!stream.is_valid() || stream.is_none()) co_return py::none();
    rt::Outcome<py::object> text = co_await rt::attempt(drain(stream));
    set_attr(state, "stream_gen"_n, py::none());
    if (!text.failed()) {
        set_attr(state, "answer"_n, text.value());
        co_return py::none();
    }
    py::object message = rt::steal_or_throw(PyUnicode_FromFormat("Generation failed: %S", text.error().ptr()));
    py::object stage = rt::steal_or_throw(PyUnicode_FromString("GeneratorStage"));
    py::object warning = warning_maker(globals["PipelineWarning"_n], {message, stage});
    py::object appended =
        rt::steal_or_throw(PyObject_CallMethodOneArg(attr(state, "warnings"_n).ptr(), "append"_n.ptr(), warning.ptr()));
    co_return py::none();
}

// A copy of a state yielded to the consumer, with its live stream left out: what the agent saves
// when a streamed run ends.
py::object without_stream(py::handle state) {
    py::dict memo;
    py::object stream = rt::optional_attr(state, "stream_gen"_n);
    if (stream.is_valid() && !stream.is_none())
        memo[rt::steal_or_throw(PyLong_FromVoidPtr(stream.ptr()))] = py::none();
    return rt::call(globals["copy"_n].attr("deepcopy"_n), state, memo);
}

// ---- the streaming state --------------------------------------------------------------------
//
// The state of a run in stream mode. Deep copies of it (the states astream yields) are plain
// RAGState records that share the live stream rather than fail on it; a shallow copy keeps the
// class; pickled, it is a plain RAGState made by its constructor, without the stream.

py::object instance_dict(py::handle o) { return attr(o, "__dict__"_n); }

py::object streaming_deepcopy(py::object self, py::object memo) {
    py::object stream = rt::optional_attr(self, "stream_gen"_n);
    if (stream.is_valid() && !stream.is_none()) {
        py::object key = rt::steal_or_throw(PyLong_FromVoidPtr(stream.ptr()));
        if (PyObject_SetItem(memo.ptr(), key.ptr(), stream.ptr()) < 0) throw py::python_error();
    }
    py::object cls = globals["RAGState"_n];
    py::object copy = rt::call(cls.attr("__new__"_n), cls);
    py::object key = rt::steal_or_throw(PyLong_FromVoidPtr(self.ptr()));
    if (PyObject_SetItem(memo.ptr(), key.ptr(), copy.ptr()) < 0) throw py::python_error();
    py::object fields = rt::call(globals["copy"_n].attr("deepcopy"_n), instance_dict(self), memo);
    instance_dict(copy).attr("update"_n)(fields);
    return copy;
}

py::object streaming_copy(py::object self) {
    py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    py::object copy = rt::call(cls.attr("__new__"_n), cls);
    instance_dict(copy).attr("update"_n)(instance_dict(self));
    return copy;
}

py::object streaming_reduce_ex(py::object self, py::object protocol) {
    py::object fields = rt::steal_or_throw(PyDict_Copy(instance_dict(self).ptr()));
    if (PyDict_SetItem(fields.ptr(), "stream_gen"_n.ptr(), Py_None) < 0) throw py::python_error();
    py::object required = py::make_tuple(attr(self, "query_context"_n), attr(self, "agent_config"_n));
    return py::make_tuple(globals["RAGState"_n], required, fields);
}

// ---- the agent ------------------------------------------------------------------------------

py::object agent_init(py::object self, py::object graph, py::object config) {
    set_attr(self, "_graph"_n, graph);
    set_attr(self, "_config"_n, config);
    return py::none();
}

rt::Task<py::object> ainvoke(py::object self, py::object query, py::object thread_id, py::object history) {
    rt::Local state = co_await rt::local(build_state(self, query, history, state_class(self)));
    rt::Local graph = co_await rt::local(attr(self, "_graph"_n));
    bool keeps = agent_keeps_thread(*graph, thread_id);
    py::handle graph_thread = keeps ? py::handle(Py_None) : thread_id;
    py::object pending = call(attr(*graph, "ainvoke"_n), {*state}, {graph_thread}, kwnames<"thread_id">());
    py::object result = co_await pending;
    if (shared::is_ok(result)) {
        py::object final_state = attr(result, "value"_n);
        co_await settle_stream(final_state);
        if (keeps) co_await save(*graph, final_state, thread_id);
        co_return response(final_state);
    }
    if (shared::is_err(result)) co_return error_response(attr(result, "error"_n));
    co_return py::none();
}

// The graph's states, passed on as they come. When the agent keeps the thread, the state saved at
// the end is the last one yielded, copied without its live stream (the consumer keeps its own).
rt::AsyncGen<py::object> astream(py::object self, py::object query, py::object thread_id, py::object history) {
    rt::Local state = co_await rt::local(build_state(self, query, history, state_class(self)));
    rt::Local graph = co_await rt::local(attr(self, "_graph"_n));
    bool keeps = agent_keeps_thread(*graph, thread_id);
    py::handle graph_thread = keeps ? py::handle(Py_None) : thread_id;
    rt::Local last = co_await rt::local(py::object());
    py::object stream = call(attr(*graph, "astream"_n), {*state}, {graph_thread}, kwnames<"thread_id">());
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

QUENLO_MODULE("quenlo.application.agents.rag_agent", globals, [](rt::Module& m) {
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
    context_maker.capture(m.get("QueryContext"), {"query", "session_id", "history"});
    warning_maker.capture(m.get("PipelineWarning"), {"message", "stage"});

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

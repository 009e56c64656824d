// quenlo.application.graph.state: the state records that flow through graphs, and merging two
// states field by field through the reducers their annotations name.
//
// RAGState and IndexingContext are pickled into checkpoints by module path and class name, so
// this module's path is part of the stored format. Annotations stay text; every name they use is
// imported here so that typing.get_type_hints can resolve them in this module.
#include "runtime/runtime.hpp"

namespace quenlo::application::graph {
namespace py = nanobind;

namespace {

py::handle g_ns;

py::object global(const char* name) { return rt::module_global(g_ns, name); }

py::object get_reducer(py::object cls, py::object field_name) {
    py::object hints;
    try {
        hints = rt::call(global("get_type_hints"), cls, rt::kw("include_extras", py::handle(Py_True)));
    } catch (py::python_error& e) {
        // Hints that do not resolve leave the field with the default reducer.
        if (!e.matches(PyExc_Exception)) throw;
        return global("overwrite");
    }
    py::object hint = hints.attr("get")(field_name);
    if (!hint.is_none()) {
        py::object origin = global("get_origin")(hint);
        if (origin.is(global("Annotated"))) {
            py::object args = global("get_args")(hint);
            Py_ssize_t n = PySequence_Size(args.ptr());
            if (n < 0) throw py::python_error();
            for (Py_ssize_t i = 1; i < n; ++i) {
                py::object meta = rt::steal_or_throw(PySequence_GetItem(args.ptr(), i));
                if (PyCallable_Check(meta.ptr())) return meta;
            }
        }
    }
    return global("overwrite");
}

py::object merge_state(py::object cls, py::object base, py::object update) {
    py::object merged = global("copy").attr("copy")(base);
    py::object fields = global("fields")(cls);
    py::object reducer_of = global("_get_reducer");
    for (py::handle f : fields) {
        py::object name = f.attr("name");
        py::object reducer = reducer_of(cls, name);
        py::object old = rt::steal_or_throw(PyObject_GetAttr(base.ptr(), name.ptr()));
        py::object new_ = rt::steal_or_throw(PyObject_GetAttr(update.ptr(), name.ptr()));
        py::object value = reducer(old, new_);
        if (PyObject_SetAttr(merged.ptr(), name.ptr(), value.ptr()) < 0) throw py::python_error();
    }
    return merged;
}

}  // namespace

QUENLO_MODULE("quenlo.application.graph.state", [](rt::Module& m) {
    g_ns = rt::keep(py::borrow(m.ns()));
    m.future_annotations();
    m.import_module("copy");
    m.from("dataclasses", {"dataclass", "field", "fields"});
    m.from("typing", {"Annotated", "Any", "AsyncIterator", "Optional", "get_args", "get_origin", "get_type_hints"});
    m.from("quenlo.application.graph.channels", {"extend", "overwrite"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.config", {"AgentConfig"});
    m.from("quenlo.domain.entities.query", {"MetadataFilter", "QueryContext"});
    m.from("quenlo.domain.entities.response", {"AgentResponse"});
    m.from("quenlo.shared.events", {"PipelineWarning"});

    py::handle none = Py_None;
    m.record("RAGState")
        .doc("Mutable channel state for a RAG query graph run.\n"
             "SRP: holds run-time state only — does NOT execute nodes or own infrastructure.")
        .field("query_context", "QueryContext")
        .field("agent_config", "AgentConfig")
        .field("metadata_filter", "Optional[MetadataFilter]", none)
        .field_factory("chunks", "Annotated[list[Chunk], extend]", rt::fresh_list())
        .field_factory("reranker_scores", "dict[str, float]", rt::fresh_dict())
        .field("answer", "Optional[str]", none)
        .field("structured_answer", "Optional[Any]", none)
        .field("stream_gen", "Optional[AsyncIterator]", none)
        .field("low_confidence", "bool", py::handle(Py_False))
        .field("retry_count", "int", py::int_(0))
        .field_factory("warnings", "Annotated[list[PipelineWarning], extend]", rt::fresh_list())
        .field_factory("parallel_results", "Annotated[list[AgentResponse | Exception], extend]", rt::fresh_list())
        .field_factory("extra", "dict[str, Any]", rt::fresh_dict())
        .build();

    m.record("IndexingContext")
        .doc("State for indexing pipeline runs.\n"
             "SRP: holds documents, chunks, and embeddings produced during indexing.")
        .field("collection", "str")
        .field_factory("documents", "list", rt::fresh_list())
        .field_factory("chunks", "list[Chunk]", rt::fresh_list())
        .field_factory("embeddings", "list[list[float]]", rt::fresh_list())
        .field_factory("warnings", "list[PipelineWarning]", rt::fresh_list())
        .field_factory("extra", "dict[str, Any]", rt::fresh_dict())
        .build();

    m.def("_get_reducer", "(cls: type, field_name: str)", rt::bind(get_reducer),
          "Return the channel reducer for a field, defaulting to overwrite.");
    m.def("merge_state", "(cls: type, base: Any, update: Any) -> Any", rt::bind(merge_state),
          "Combine two states field by field into a new one.\n\n"
          "Starts from a shallow copy of ``base`` and sets each field of ``cls`` to its reducer\n"
          "applied to ``base``'s and ``update``'s values, in that order. Neither argument is\n"
          "changed. Graph runs never merge: this is for callers combining states themselves.");
});

}  // namespace quenlo::application::graph

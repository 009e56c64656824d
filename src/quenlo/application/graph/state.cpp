// quenlo.application.graph.state: the state records that flow through graphs, and merging two
// states field by field through the reducers their annotations name.
//
// RAGState and IndexingContext are pickled into checkpoints by module path and class name, so
// this module's path is part of the stored format. Annotations stay text; every name they use is
// imported here so that typing.get_type_hints can resolve them in this module.
#include "runtime/compat.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::application::graph {
namespace py = nanobind;

namespace {

rt::Globals globals;
// The module's own _get_reducer and typing's get_type_hints, to tell them from replacements.
py::handle g_own_get_reducer, g_get_type_hints;

// The reducer a field's type hint names: the first callable metadata entry of an Annotated hint.
// An invalid object when it names none (the caller then uses `overwrite`).
py::object annotated_reducer(py::handle hint) {
    if (hint.is_none()) return py::object();
    py::object origin = globals["get_origin"_n](hint);
    if (!origin.is(globals["Annotated"_n])) return py::object();
    py::object args = globals["get_args"_n](hint);
    Py_ssize_t n = PySequence_Size(args.ptr());
    if (n < 0) throw py::python_error();
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object meta = rt::steal_or_throw(PySequence_GetItem(args.ptr(), i));
        if (PyCallable_Check(meta.ptr())) return meta;
    }
    return py::object();
}

// get_type_hints(cls, include_extras=True); an invalid object when the hints do not resolve.
py::object type_hints(py::handle cls) {
    try {
        return rt::call(globals["get_type_hints"_n], cls, rt::kw("include_extras", py::handle(Py_True)));
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
}

py::object get_reducer(py::object cls, py::object field_name) {
    py::object hints = type_hints(cls);
    if (!hints.is_valid()) return globals["overwrite"_n];
    py::object reducer = annotated_reducer(hints.attr("get"_n)(field_name));
    return reducer.is_valid() ? reducer : globals["overwrite"_n];
}

// The reducers of a class's annotated fields, resolved once per class. A class is a key held
// weakly, so a replaced class (a new object) is resolved afresh and a dropped one is forgotten;
// the entry also remembers the annotation dicts along the class's MRO, so annotations assigned
// anew are seen. Hints that do not resolve are not remembered (they may resolve later).
class ReducerCache {
public:
    // {field name: reducer} for the fields whose hint names one; invalid when the hints of `cls`
    // do not resolve.
    py::object reducers_of(py::handle cls) {
        if (!table_.is_valid()) table_ = rt::keep(rt::import_attr("weakref", "WeakKeyDictionary")());
        py::object stamp = annotations_stamp(cls);
        py::object entry = rt::mapping_get(table_, cls);
        if (!entry.is_none()) {
            py::object old = rt::steal_or_throw(PySequence_GetItem(entry.ptr(), 0));
            if (same_stamp(old, stamp)) return rt::steal_or_throw(PySequence_GetItem(entry.ptr(), 1));
        }
        py::object hints = type_hints(cls);
        if (!hints.is_valid()) return py::object();
        py::dict reducers;
        py::object items = rt::steal_or_throw(PyMapping_Items(hints.ptr()));
        for (py::handle item : items) {
            py::object reducer = annotated_reducer(PyTuple_GET_ITEM(item.ptr(), 1));
            if (reducer.is_valid()) reducers[PyTuple_GET_ITEM(item.ptr(), 0)] = reducer;
        }
        if (PyObject_SetItem(table_.ptr(), cls.ptr(), py::make_tuple(stamp, reducers).ptr()) < 0) {
            // A class that cannot be weakly referenced is simply resolved every time.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::python_error();
            PyErr_Clear();
        }
        return reducers;
    }

private:
    // The __annotations__ objects of the classes along the MRO, in order (None where a class has
    // none of its own).
    static py::object annotations_stamp(py::handle cls) {
        py::object mro = rt::optional_attr(cls, "__mro__"_n);
        if (!mro.is_valid() || !PyTuple_Check(mro.ptr())) return py::none();
        py::list out;
        for (py::handle t : mro) {
            py::object own = PyType_Check(t.ptr()) ? rt::compat::type_dict(reinterpret_cast<PyTypeObject*>(t.ptr()))
                                                   : py::object();
            PyObject* a = own.is_valid() ? PyDict_GetItemWithError(own.ptr(), "__annotations__"_n.ptr()) : nullptr;
            if (!a && PyErr_Occurred()) throw py::python_error();
            out.append(a ? py::handle(a) : py::handle(Py_None));
        }
        return out;
    }
    static bool same_stamp(py::handle a, py::handle b) {
        if (!PyList_Check(a.ptr()) || !PyList_Check(b.ptr())) return a.is(b);
        if (PyList_GET_SIZE(a.ptr()) != PyList_GET_SIZE(b.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a.ptr()); ++i)
            if (PyList_GET_ITEM(a.ptr(), i) != PyList_GET_ITEM(b.ptr(), i)) return false;
        return true;
    }
    py::handle table_;
};
ReducerCache g_reducers;

py::object merge_state(py::object cls, py::object base, py::object update) {
    py::object merged = globals["copy"_n].attr("copy"_n)(base);
    py::object fields = globals["fields"_n](cls);
    // The per-class table stands for _get_reducer while the module's _get_reducer and
    // get_type_hints are its own; a replaced one is called per field, as the merge is written.
    py::object reducer_of = globals["_get_reducer"_n];
    py::object reducers;
    if (reducer_of.is(g_own_get_reducer) && globals["get_type_hints"_n].is(g_get_type_hints))
        reducers = g_reducers.reducers_of(cls);
    for (py::handle f : fields) {
        py::object name = f.attr("name"_n);
        py::object reducer;
        if (reducers.is_valid()) {
            reducer = rt::mapping_get(reducers, name);
            if (reducer.is_none()) reducer = globals["overwrite"_n];
        } else {
            reducer = reducer_of(cls, name);
        }
        py::object old = rt::steal_or_throw(PyObject_GetAttr(base.ptr(), name.ptr()));
        py::object new_ = rt::steal_or_throw(PyObject_GetAttr(update.ptr(), name.ptr()));
        py::object value = reducer(old, new_);
        if (PyObject_SetAttr(merged.ptr(), name.ptr(), value.ptr()) < 0) throw py::python_error();
    }
    return merged;
}

}  // namespace

QUENLO_MODULE("quenlo.application.graph.state", globals, [](rt::Module& m) {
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

    g_own_get_reducer = rt::keep(m.def("_get_reducer", "(cls: type, field_name: str)", rt::bind(get_reducer),
                                       "Return the channel reducer for a field, defaulting to overwrite."));
    g_get_type_hints = rt::keep(m.get("get_type_hints"));
    m.def("merge_state", "(cls: type, base: Any, update: Any) -> Any", rt::bind(merge_state),
          "Combine two states field by field into a new one.\n\n"
          "Starts from a shallow copy of ``base`` and sets each field of ``cls`` to its reducer\n"
          "applied to ``base``'s and ``update``'s values, in that order. Neither argument is\n"
          "changed. Graph runs never merge: this is for callers combining states themselves.");
});

}  // namespace quenlo::application::graph

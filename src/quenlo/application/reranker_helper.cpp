// quenlo.application.reranker_helper: reranking in one call, without a pipeline or an agent.
// Nothing in the package imports this module.
#include "native/uuid_text.hpp"
#include "runtime/runtime.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quenlo::application {
namespace py = nanobind;

namespace {

// Module namespace filled by the imports in the module body; wrap_strings reads Chunk from it and
// rerank reads RerankerConfig from it, at each call.
rt::Globals globals;

// Fills all size bytes from the kernel's random source, looping because getrandom may return fewer
// bytes than asked.
void fill_random(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t r = getrandom(out + got, size - got, 0);
        if (r < 0) {
            // An interrupted call is retried; any other failure becomes a Python OSError carrying
            // errno.
            if (errno == EINTR) continue;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::python_error();
        }
        got += static_cast<std::size_t>(r);
    }
}

// Each string becomes a chunk of its own: a fresh version-4 UUID as id, document "inline".
py::object wrap_strings(py::handle inputs) {
    // The "inline" text and the keyword-name tuple are built on the first call and reused on every
    // later one.
    static rt::Kept inline_, kwnames;
    py::handle document_id = inline_.get([] { return py::str("inline"); });
    py::handle names = kwnames.get([] { return py::make_tuple("id"_n, "content"_n, "document_id"_n); });
    py::object chunk_class = globals["Chunk"_n];
    py::list chunks;
    unsigned char random[16];
    py::object it = rt::steal_or_throw(PyObject_GetIter(inputs.ptr()));
    // PyIter_Next returns null both at the end and on error, so the check after the loop tells the
    // two apart.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object text = py::steal(raw);
        fill_random(random, sizeof random);
        const auto uuid = native::uuid4_text(random);
        // The random bytes are cleared once the id text exists.
        std::memset(random, 0, sizeof random);
        py::object id = rt::steal_or_throw(PyUnicode_FromStringAndSize(uuid.data(), uuid.size()));
        // With no positional arguments and three keyword names, the three values go in by keyword,
        // in the order of names: id, content, document_id.
        PyObject* args[3] = {id.ptr(), text.ptr(), document_id.ptr()};
        chunks.append(rt::steal_or_throw(PyObject_Vectorcall(chunk_class.ptr(), args, 0, names.ptr())));
    }
    if (PyErr_Occurred()) throw py::python_error();
    return chunks;
}

// The keyword names arerank is called with, made once.
py::handle arerank_keywords() {
    static rt::Kept names;
    return names.get([] { return py::make_tuple("query"_n, "chunks"_n, "top_n"_n, "score_threshold"_n); });
}

// The config's top_n and score_threshold become the limits passed to the reranker's arerank.
rt::Task<py::object> rerank(py::object query, py::object inputs, py::object reranker, py::object config) {
    // None (or anything false) selects the defaults: every RerankerConfig is true.
    py::object settings = rt::truthy(config) ? config : rt::call(globals["RerankerConfig"_n]);
    py::object chunks = inputs;  // chunks, an empty list or anything else: passed on untouched
    // Only the first element is looked at: ["a", chunk] wraps both elements, so the chunk becomes
    // the content of a new chunk, while [chunk, "a"] passes on unchanged.
    if (rt::truthy(inputs)) {
        py::object zero = rt::steal_or_throw(PyLong_FromLong(0));
        py::object first = rt::steal_or_throw(PyObject_GetItem(inputs.ptr(), zero.ptr()));
        if (PyUnicode_Check(first.ptr())) chunks = wrap_strings(inputs);  // the first element decides
    }
    py::object top_n = settings.attr("top_n"_n), score_threshold = settings.attr("score_threshold"_n);
    py::handle names = arerank_keywords();
    // The reranker is args[0] and the one positional argument; the other four follow the keyword
    // names in order: query, chunks, top_n, score_threshold.
    PyObject* args[5] = {reranker.ptr(), query.ptr(), chunks.ptr(), top_n.ptr(), score_threshold.ptr()};
    // The reranker's Result, as it came.
    co_return co_await rt::steal_or_throw(
        PyObject_VectorcallMethod("arerank"_n.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

}  // namespace

// Registers the module; the imports below put Chunk, RerankerConfig and the typing names into
// globals.
QUENLO_MODULE("quenlo.application.reranker_helper", globals, [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Optional", "Union"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.reranker_config", {"RerankerConfig"});
    m.from("quenlo.domain.interfaces.reranker", {"BaseReranker"});
    m.from("quenlo.shared.errors", {"RerankError"});
    m.from("quenlo.shared.result", {"Result"});

    // The signature and docstring shown to Python; the example awaits the call, so rerank is used
    // as a coroutine.
    m.def("rerank",
          "(query: str, inputs: Union[list[Chunk], list[str]], reranker: BaseReranker, "
          "config: Optional[RerankerConfig] = None) -> Result[list[Chunk], RerankError]",
          rt::bind(rerank),
          "Convenience function: rerank chunks, or plain strings, with any reranker in one call.\n\n"
          "Strings are wrapped into chunks with generated ids. Returns the reranker's Result.\n\n"
          "Example::\n\n"
          "    result = await rerank(\n"
          "        \"refund policy\",\n"
          "        [\"Refunds are issued within 14 days.\", \"Shipping takes 3 days.\"],\n"
          "        CohereReranker(),\n"
          "        RerankerConfig(top_n=3, score_threshold=0.4),\n"
          "    )\n");
});

}  // namespace quenlo::application

// quenlo.infrastructure.embedders.huggingface_embedder: embeddings from a transformers
// "feature-extraction" pipeline run inside the process, behind the embedder port; registered as
// "huggingface".
//
// Each instance owns a pool of one worker thread. transformers is imported, and the pipeline
// built, on that worker at the first call (never at import or construction), and stored only once
// built, so a failed load comes back as an Err and is tried again at the next call. Every text is
// one pipeline call; its vector is the mean over the tokens of the pipeline's answer, column by
// column: [mean(column) for column in zip(*answer[0])], mean being statistics.mean.
#include "native/exact_mean.hpp"
#include "quenlo/infrastructure/adapter_support.hpp"
#include "quenlo/infrastructure/in_process_model.hpp"

#include <cmath>
#include <vector>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;
const rt::Library transformers{"transformers", "transformers", "HuggingFaceEmbedder",
                               "Install 'transformers' and 'torch' to use HuggingFaceEmbedder."};

// statistics.mean itself, kept only to tell whether the module's `mean` is still the standard
// one (a caller may rebind it); the module's binding is what is called.
rt::Kept standard_mean;

py::object embedder_init(py::object self, py::object model_name, py::object device) {
    in_process::init_model(globals, self, model_name, device, "_pipeline"_n);
    return py::none();
}

// `from transformers import pipeline`: a failure of the import, or of the library's own lazy
// loading of the name, is the install message chained to it.
py::object pipeline_factory() {
    py::object module = transformers.load();
    PyObject* factory = PyObject_GetAttrString(module.ptr(), "pipeline");
    if (factory) return py::steal(factory);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "cannot import name 'pipeline' from 'transformers'");
    }
    transformers.fail();
}

// On the worker.
py::object load(py::object self) {
    return in_process::stored(self, "_pipeline"_n, [&] {
        py::object factory = pipeline_factory();
        return rt::call(factory, "feature-extraction"_n, rt::kw("model", self.attr("_model_name"_n)),
                        rt::kw("device", self.attr("_device"_n)));
    });
}

// [mean(column) for column in zip(*rows)] where every entry is a plain finite float: computed
// here, to the same double statistics.mean gives (it is the exact mean, rounded once). Invalid
// when the rows are anything else, which then go the host's way.
py::object pooled_floats(py::handle rows) {
    if (!PyList_CheckExact(rows.ptr())) return {};
    const Py_ssize_t tokens = PyList_GET_SIZE(rows.ptr());
    Py_ssize_t width = tokens ? PY_SSIZE_T_MAX : 0;  // zip stops at the shortest row
    for (Py_ssize_t i = 0; i < tokens; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), i);
        if (!PyList_CheckExact(row)) return {};
        width = std::min(width, PyList_GET_SIZE(row));
    }
    std::vector<double> values(static_cast<std::size_t>(tokens * width));
    for (Py_ssize_t i = 0; i < tokens; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), i);
        for (Py_ssize_t j = 0; j < width; ++j) {
            PyObject* entry = PyList_GET_ITEM(row, j);
            if (!PyFloat_CheckExact(entry)) return {};
            const double x = PyFloat_AS_DOUBLE(entry);
            if (!std::isfinite(x)) return {};
            values[static_cast<std::size_t>(i * width + j)] = x;
        }
    }
    py::list vector;
    for (Py_ssize_t j = 0; j < width; ++j)
        vector.append(py::float_(native::exact_mean(values.data() + j, static_cast<std::size_t>(tokens),
                                                    static_cast<std::size_t>(width))));
    return vector;
}

// One text's vector from the pipeline's answer: the mean of each column of its first element.
py::object pool(py::handle answer) {
    py::object rows = rt::subscript(answer, py::int_(0));
    py::object mean = globals["mean"_n];
    if (mean.is(standard_mean.get([] { return rt::import_attr("statistics", "mean"); }))) {
        py::object vector = pooled_floats(rows);
        if (vector.is_valid()) return vector;
    }
    py::list vector;
    // zip itself: the builtin, whatever the module's namespace holds
    py::object columns = rt::call(py::handle(reinterpret_cast<PyObject*>(&PyZip_Type)), rt::star(rows));
    for (py::handle column : columns) vector.append(mean(column));
    return vector;
}

// On the worker: one pipeline call per text, in order; the pipeline is loaded first even for an
// empty list, so a model that cannot load is reported then too.
py::object encode_sync(py::object self, py::object texts) {
    py::object pipe = self.attr("_load"_n)();
    py::list vectors;
    for (py::handle text : texts) vectors.append(pool(pipe(text)));
    return vectors;
}

// A pool that refuses the work is reported like a failure of the work itself.
rt::Task<py::object> embed_documents(py::object self, py::object texts) {
    py::object loop = in_process::event_loop(globals);  // before the capture: no loop raises
    co_return co_await shared::result_of(shared::EmbeddingError,
                                         in_process::on_worker(loop, self, "_encode_sync"_n, texts));
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.embedders.huggingface_embedder", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("asyncio");
    m.from("concurrent.futures", {"ThreadPoolExecutor"});
    m.from("statistics", {"mean"});
    m.from("typing", {"Any"});
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.shared.errors", {"EmbeddingError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("HuggingFaceEmbedder")
        .base(m.get("BaseEmbedder"))
        .doc("Local embedder using a HuggingFace transformers feature-extraction pipeline.\n"
             "Loads lazily; blocking inference runs in a threadpool.\n"
             "Pattern: Adapter.")
        .def("__init__",
             "(self, model_name: str = 'sentence-transformers/all-MiniLM-L6-v2', device: str = 'cpu') -> None",
             rt::bind(embedder_init))
        .def("_load", "(self) -> Any", rt::bind(load))
        .def("_encode_sync", "(self, texts: list[str]) -> list[list[float]]", rt::bind(encode_sync))
        .def("embed_query", "(self, text: str) -> Result[list[float], EmbeddingError]", rt::bind(adapters::query_as_batch))
        .def("embed_documents", "(self, texts: list[str]) -> Result[list[list[float]], EmbeddingError]",
             rt::bind(embed_documents))
        .build();

    shared::register_adapter(m, shared::Category::embedder, "huggingface", m.get("HuggingFaceEmbedder"));
});

}  // namespace quenlo::infrastructure

// quenlo.infrastructure.embedders.sentence_transformer: embeddings computed inside the process by
// a sentence-transformers model, behind the embedder port; registered as "sentence-transformer".
//
// sentence-transformers is imported on the worker at the first call, never at import or
// construction, so the package imports, the key registers and the class constructs without it.
// A whole batch is one encode call on the instance's own worker thread.
#include "quenlo/infrastructure/adapter_support.hpp"
#include "quenlo/infrastructure/in_process_model.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;
const rt::Library sentence_transformers{"sentence_transformers", "sentence-transformers",
                                        "SentenceTransformerEmbedder"};

py::object embedder_init(py::object self, py::object model_name, py::object device) {
    in_process::init_model(globals, self, model_name, device, "_model"_n);
    return py::none();
}

// On the worker.
py::object load(py::object self) {
    return in_process::stored(self, "_model"_n, [&] {
        py::object SentenceTransformer = sentence_transformers.load("SentenceTransformer");
        return rt::call(SentenceTransformer, self.attr("_model_name"_n), rt::kw("device", self.attr("_device"_n)));
    });
}

// On the worker: the whole list in one encode call, converted there to plain nested lists.
py::object encode_sync(py::object self, py::object texts) {
    py::object model = self.attr("_load"_n)();
    py::object array = rt::call(model.attr("encode"_n), texts, rt::kw("convert_to_numpy", py::bool_(true)));
    return array.attr("tolist"_n)();
}

// The caller's list itself goes to the worker; an empty one is encoded like any other, so a
// model that cannot load is reported even when there is nothing to embed.
rt::Task<py::object> embed_documents(py::object self, py::object texts) {
    py::object loop = in_process::event_loop(globals);  // before the capture: no loop raises
    co_return co_await shared::result_of(shared::EmbeddingError,
                                         in_process::on_worker(loop, self, "_encode_sync"_n, texts));
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.embedders.sentence_transformer", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("asyncio");
    m.from("concurrent.futures", {"ThreadPoolExecutor"});
    m.from("typing", {"Any"});
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.shared.errors", {"EmbeddingError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("SentenceTransformerEmbedder")
        .base(m.get("BaseEmbedder"))
        .doc("Local embedder using sentence-transformers.\n"
             "Loads lazily on first call; blocking encode runs in a threadpool.\n"
             "Pattern: Adapter.")
        .def("__init__", "(self, model_name: str = 'all-MiniLM-L6-v2', device: str = 'cpu') -> None",
             rt::bind(embedder_init))
        .def("_load", "(self) -> Any", rt::bind(load))
        .def("_encode_sync", "(self, texts: list[str]) -> list[list[float]]", rt::bind(encode_sync))
        .def("embed_query", "(self, text: str) -> Result[list[float], EmbeddingError]", rt::bind(adapters::query_as_batch))
        .def("embed_documents", "(self, texts: list[str]) -> Result[list[list[float]], EmbeddingError]",
             rt::bind(embed_documents))
        .build();

    shared::register_adapter(m, shared::Category::embedder, "sentence-transformer", m.get("SentenceTransformerEmbedder"));
});

}  // namespace quenlo::infrastructure

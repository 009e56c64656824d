// quenlo.infrastructure.embedders.ollama_embedder: a local Ollama server's /api/embeddings behind
// the embedder port; registered as "ollama" (in the embedder registry: the chat provider of the
// same name lives in the LLM registry).
//
// The one adapter that makes its HTTP requests itself, with httpx, imported at the start of every
// call (never by the module or the constructor). Each call opens its own client, sends one request
// per text, strictly one after another, and closes the client whichever way the call ends.
#include "quenlo/infrastructure/adapter_support.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

const rt::Library httpx{"httpx", "httpx", "OllamaEmbedder"};

py::object embedder_init(py::object self, py::object model, py::object base_url, py::dict kwargs) {
    // Extra keywords (an api_key from creation by name, say) are accepted and dropped.
    self.attr("_model"_n) = adapters::model_or_default(self, model);
    self.attr("_base_url"_n) = base_url.attr("rstrip"_n)("/");
    return py::none();
}

// async with httpx.AsyncClient() as client:
//     for text in texts:
//         response = await client.post(url, json={"model": ..., "prompt": text})
//         response.raise_for_status()
//         vectors.append(response.json()["embedding"])
// The vectors are handed back only once the client is closed.
rt::Task<py::object> post_each(py::object self, py::object library, py::object texts) {
    py::object url = rt::steal_or_throw(PyNumber_Add(self.attr("_base_url"_n).ptr(), "/api/embeddings"_n.ptr()));
    py::object model = self.attr("_model"_n);
    py::list vectors;
    rt::AsyncWith client = co_await rt::async_with(library.attr("AsyncClient"_n)());
    std::exception_ptr failure;
    try {
        py::object post = client.value().attr("post"_n);
        py::object each = rt::steal_or_throw(PyObject_GetIter(texts.ptr()));
        while (true) {
            py::object text = py::steal(PyIter_Next(each.ptr()));
            if (!text.is_valid()) {
                if (PyErr_Occurred()) throw py::python_error();
                break;
            }
            py::dict body;
            body["model"_n] = model;
            body["prompt"_n] = text;
            py::object response = co_await rt::call(post, url, rt::kw("json", body));
            response.attr("raise_for_status"_n)();
            vectors.append(rt::subscript(response.attr("json"_n)(), "embedding"_n));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await client.exit(failure);
    co_return vectors;
}

rt::Task<py::object> embed_documents(py::object self, py::object texts) {
    // Raised, not returned: a missing httpx is an installation fault, not a failed request.
    py::object library = httpx.load();
    co_return co_await shared::result_of(shared::EmbeddingError, post_each(self, library, texts));
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.embedders.ollama_embedder", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any"});
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.shared.errors", {"EmbeddingError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("OllamaEmbedder")
        .base(m.get("BaseEmbedder"))
        .doc("Local embedder via Ollama's /api/embeddings HTTP endpoint.\n"
             "SRP: wraps Ollama embedding into the BaseEmbedder port. Does NOT manage the Ollama process.\n"
             "Pattern: Adapter.")
        .attr("DEFAULT_MODEL", py::str("nomic-embed-text"))
        .def("__init__", "(self, model: str = '', base_url: str = 'http://localhost:11434', **kwargs: Any) -> None",
             rt::bind(embedder_init))
        .def("embed_query", "(self, text: str) -> Result[list[float], EmbeddingError]", rt::bind(adapters::query_as_batch))
        .def("embed_documents", "(self, texts: list[str]) -> Result[list[list[float]], EmbeddingError]",
             rt::bind(embed_documents))
        .build();

    shared::register_adapter(m, shared::Category::embedder, "ollama", m.get("OllamaEmbedder"));
});

}  // namespace quenlo::infrastructure

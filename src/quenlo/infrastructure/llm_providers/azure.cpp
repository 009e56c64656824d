// quenlo.infrastructure.llm_providers.azure: chat completions of an Azure OpenAI deployment. Only
// the constructor is its own (an Azure client, endpoint, API version, deployment); the requests
// are OpenAIProvider's.
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

const rt::Library azure_openai{"openai", "openai", "AzureOpenAIProvider"};

py::object azure_init(py::object self, py::object model, py::object api_key, py::object azure_endpoint,
                      py::object api_version, py::object azure_deployment, py::dict kwargs) {
    py::object library = azure_openai.load();
    py::object chosen_model = rt::truthy(model)              ? model
                              : rt::truthy(azure_deployment) ? azure_deployment
                                                             : py::object(self.attr("DEFAULT_MODEL"_n));
    self.attr("_model"_n) = chosen_model;
    // Empty texts are "not given": no key lets the library read AZURE_OPENAI_API_KEY, no endpoint
    // lets it read AZURE_OPENAI_ENDPOINT (an empty endpoint would make every URL relative), and
    // the deployment is named after the model.
    self.attr("_client"_n) = rt::call(
        library.attr("AsyncAzureOpenAI"_n), rt::kw("api_key", rt::truthy(api_key) ? api_key : py::none()),
        rt::kw("azure_endpoint", rt::truthy(azure_endpoint) ? azure_endpoint : py::none()),
        rt::kw("api_version", api_version),
        rt::kw("azure_deployment", rt::truthy(azure_deployment) ? azure_deployment : chosen_model));
    self.attr("_kwargs"_n) = kwargs;
    return py::none();
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.llm_providers.azure", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any", "AsyncIterator", "Optional"});
    m.from("quenlo.infrastructure.llm_providers.openai_provider", {"OpenAIProvider"});
    m.from("quenlo.shared.errors", {"GenerationError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    py::object cls =
        m.klass("AzureOpenAIProvider")
            .base(m.get("OpenAIProvider"))
            .doc("LLM adapter for Azure OpenAI Service.\n"
                 "SRP: extends OpenAIProvider with Azure-specific auth (api_version + deployment).\n"
                 "Pattern: Adapter. Does NOT extend OpenAICompatibleProvider \xe2\x80\x94 Azure has distinct auth.")
            .attr("DEFAULT_MODEL", py::str("gpt-4o"))
            .def("__init__",
                 "(self, model: str = '', api_key: str = '', azure_endpoint: str = '',"
                 " api_version: str = '2024-08-01-preview', azure_deployment: str = '', **kwargs: Any) -> None",
                 rt::bind(azure_init))
            .build();

    shared::register_adapter(m, shared::Category::llm, "azure", cls);
});

}  // namespace quenlo::infrastructure

// quenlo.infrastructure.llm_providers.openai_compatible: the base of every service that speaks
// OpenAI's chat-completions wire format at a base URL of its own. It only picks the model, the
// base URL and the key; the client, the requests and streaming are OpenAIProvider's.
//
// The caller's OpenAI credentials stay with OpenAI: a provider whose requests go anywhere but the
// library's default endpoint never takes the key, organization or project from the OPENAI_*
// variables. Without a key of its own it reads its vendor's variable (API_KEY_ENV), and with
// none at all construction fails before any client is made.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

#include <string>

namespace quenlo::infrastructure::llm_providers {
namespace py = nanobind;

namespace {

// Only for the missing-key error: the library's own error class, as when its client finds no key.
const rt::Library openai{"openai", "openai", "OpenAIProvider"};

py::handle defining_class(rt::Data holder) { return PyList_GET_ITEM(holder.ptr(), 0); }

// super(<defining class>, self).__init__
py::object base_init(py::handle cls, py::handle self) {
    py::object bound = rt::call(py::handle(reinterpret_cast<PyObject*>(&PySuper_Type)), cls, self);
    return bound.attr("__init__"_n);
}

[[noreturn]] void missing_key(py::handle variable) {
    py::object openai_error = openai.load().attr("OpenAIError"_n);  // ImportError first, as the base raises it
    py::object message =
        rt::truthy(variable)
            ? rt::steal_or_throw(PyUnicode_FromFormat(
                  "Missing credentials. Please pass an `api_key`, or set the `%S` environment variable.", variable.ptr()))
            : py::object(py::str("Missing credentials. Please pass an `api_key`: the OPENAI_API_KEY variable is "
                                 "only used for OpenAI's own endpoint."));
    rt::raise_object(openai_error(message));
}

py::object compatible_init(rt::Data holder, py::object self, py::object model, py::object api_key, py::object base_url,
                           py::dict kwargs) {
    py::object chosen_model = rt::truthy(model) ? model : py::object(self.attr("DEFAULT_MODEL"_n));
    py::object url = base_url;
    if (!rt::truthy(url)) {
        url = self.attr("BASE_URL"_n);
        if (!rt::truthy(url)) url = py::none();
    }
    py::object key = api_key;
    if (!rt::truthy(key)) {
        py::object variable = self.attr("API_KEY_ENV"_n);
        if (rt::truthy(variable)) {
            py::object value = rt::env(rt::str_of(variable).c_str());
            if (value.is_valid()) key = value;
        }
        if (!rt::truthy(key) && !url.is_none()) missing_key(variable);
    }
    rt::call(base_init(defining_class(holder), self), rt::kw("model", chosen_model), rt::kw("api_key", key),
             rt::kw("base_url", url), rt::kwargs(kwargs));
    if (!url.is_none()) {
        // The client filled these from OPENAI_ORG_ID / OPENAI_PROJECT_ID; another service gets
        // neither, only an organization the caller names.
        py::object client = self.attr("_client"_n);
        int named = PyDict_Contains(kwargs.ptr(), "organization"_n.ptr());
        if (named < 0) throw py::python_error();
        if (!named) client.attr("organization"_n) = py::none();
        client.attr("project"_n) = py::none();
    }
    return py::none();
}

// The local servers' constructor: no key parameter, the class's placeholder key instead. An
// `api_key` among the extras is the host's "got multiple values" TypeError, before any client.
py::object local_init(rt::Data data, py::object self, py::object model, py::object base_url, py::dict kwargs) {
    py::handle cls = PyList_GET_ITEM(data.ptr(), 0);
    py::handle key = PyList_GET_ITEM(data.ptr(), 1);
    rt::call(base_init(cls, self), rt::kw("model", model), rt::kw("api_key", key), rt::kw("base_url", base_url),
             rt::kwargs(kwargs));
    return py::none();
}

}  // namespace

void define_hosted_vendor(rt::Module& m, const HostedVendor& vendor) {
    m.from("quenlo.infrastructure.llm_providers.openai_compatible", {"OpenAICompatibleProvider"});
    m.from("quenlo.shared.registry", {"AdapterRegistry"});
    py::object cls = m.klass(vendor.name)
                         .base(m.get("OpenAICompatibleProvider"))
                         .doc(vendor.doc)
                         .attr("DEFAULT_MODEL", py::str(vendor.default_model))
                         .attr("BASE_URL", py::str(vendor.base_url))
                         .attr("API_KEY_ENV", py::str(vendor.key_variable))
                         .build();
    shared::register_adapter(m, shared::Category::llm, vendor.registry_key, cls);
}

void define_local_server(rt::Module& m, const LocalServer& server) {
    m.from("typing", {"Any"});
    m.from("quenlo.infrastructure.llm_providers.openai_compatible", {"OpenAICompatibleProvider"});
    m.from("quenlo.shared.registry", {"AdapterRegistry"});
    py::list data;  // [the class, once made; its placeholder key]
    py::object cls = m.klass(server.name)
                         .base(m.get("OpenAICompatibleProvider"))
                         .doc(server.doc)
                         .attr("DEFAULT_MODEL", py::str(server.default_model))
                         .attr("BASE_URL", py::str(server.base_url))
                         .def("__init__", "(self, model: str = '', base_url: str = '', **kwargs: Any) -> None",
                              rt::bind(local_init, data))
                         .build();
    data.append(cls);
    data.append(py::str(server.placeholder_key));
    shared::register_adapter(m, shared::Category::llm, server.registry_key, cls);
}

QUENLO_MODULE("quenlo.infrastructure.llm_providers.openai_compatible", [](rt::Module& m) {
    m.from("typing", {"Any"});
    m.from("quenlo.infrastructure.llm_providers.openai_provider", {"OpenAIProvider"});
    py::list holder;  // the class, once made: the constructor's super() needs it
    py::object cls =
        m.klass("OpenAICompatibleProvider")
            .base(m.get("OpenAIProvider"))
            .doc("Base for any vendor exposing the OpenAI chat-completions wire format.\n"
                 "SRP: hosts BASE_URL + DEFAULT_MODEL class constants. Does NOT duplicate OpenAI logic.\n"
                 "Pattern: Adapter (thin extension of OpenAIProvider).\n"
                 "To add a new compatible vendor: subclass, set DEFAULT_MODEL and BASE_URL. Done.\n"
                 "API_KEY_ENV names the vendor's key variable, read when no api_key is given; the OpenAI\n"
                 "key, organization and project are never sent to another endpoint.")
            .attr("DEFAULT_MODEL", py::str(""))
            .attr("BASE_URL", py::str(""))
            .attr("API_KEY_ENV", py::str(""))
            .def("__init__", "(self, model: str = '', api_key: str = '', base_url: str = '', **kwargs: Any) -> None",
                 rt::bind(compatible_init, holder))
            .build();
    holder.append(cls);
});

}  // namespace quenlo::infrastructure::llm_providers

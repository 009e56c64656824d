// quenlo.infrastructure.llm_providers.bedrock: Anthropic models served by AWS Bedrock, through
// aioboto3's asynchronous Bedrock runtime client. The chat messages become one Anthropic-format
// JSON body for invoke_model; the answer is the text of the reply's first content block. There is
// no streaming of its own: astream yields the whole answer once.
//
// Each call makes its own session and runtime client and closes the client before it returns;
// nothing is kept on the instance between calls, and aioboto3 is imported at every call, so a
// library installed after a failed call is used by the next one.
#include "quenlo/infrastructure/llm_providers/provider_support.hpp"

#include <exception>

namespace quenlo::infrastructure {
namespace py = nanobind;
using llm_providers::message_entry;

namespace {

rt::Globals globals;
const rt::Library aioboto3{"aioboto3", "aioboto3", "BedrockProvider"};

py::object provider_init(py::object self, py::object model, py::object region, py::object aws_access_key_id,
                         py::object aws_secret_access_key, py::dict kwargs) {
    // Nothing is imported, checked or connected here.
    self.attr("_model"_n) = adapters::model_or_default(self, model);
    self.attr("_region"_n) = region;  // an empty region stays empty
    self.attr("_aws_access_key_id"_n) = adapters::or_none(aws_access_key_id);
    self.attr("_aws_secret_access_key"_n) = adapters::or_none(aws_secret_access_key);
    self.attr("_kwargs"_n) = kwargs;  // accepted (a registry caller's api_key lands here) and never read
    return py::none();
}

// aioboto3.Session(...) with only the credentials that are set; with none, the AWS library's own
// configuration supplies them. The region goes to the client, not the session.
py::object get_session(py::object self) {
    py::object library = aioboto3.load();
    py::dict credentials;
    if (py::object key = self.attr("_aws_access_key_id"_n); rt::truthy(key)) credentials["aws_access_key_id"] = key;
    if (py::object secret = self.attr("_aws_secret_access_key"_n); rt::truthy(secret))
        credentials["aws_secret_access_key"] = secret;
    return rt::call(library.attr("Session"_n), rt::kwargs(credentials));
}

// The JSON text of the request: {"anthropic_version", "max_tokens", "messages"[, "system"]}, by
// json.dumps with its default settings. System messages leave the conversation and join the system
// text (see joined_system_text), sent only when it is not empty; every other message is copied as
// {"role", "content"} by strict lookup, so one lacking either key is the host's KeyError.
py::object build_body(py::object self, py::object messages) {
    (void)self;
    py::list system_contents;
    py::list human;
    py::str no_content("");
    py::object iterator = rt::steal_or_throw(PyObject_GetIter(messages.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object message = py::steal(next);
        if (rt::equal(message_entry(message, "role"_n, py::none()), "system"_n)) {
            system_contents.append(message_entry(message, "content"_n, no_content));
            continue;
        }
        py::dict copied;
        copied["role"_n] = rt::subscript(message, "role"_n);
        copied["content"_n] = rt::subscript(message, "content"_n);
        human.append(copied);
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::dict body;
    body["anthropic_version"_n] = py::str("bedrock-2023-05-31");
    body["max_tokens"_n] = py::int_(4096);
    body["messages"_n] = human;
    py::object system = llm_providers::joined_system_text(system_contents);
    if (rt::truthy(system)) body["system"_n] = system;
    return globals["json"_n].attr("dumps"_n)(body);
}

// async with self._get_session().client("bedrock-runtime", region_name=self._region) as client:
//     reply = await client.invoke_model(modelId=..., body=self._build_body(messages), ...)
//     return json.loads(await reply["body"].read())["content"][0]["text"]
// The body is built only once the client has been entered.
rt::Task<py::object> invoke(py::object self, py::object messages) {
    py::object session = self.attr("_get_session"_n)();
    rt::AsyncWith client = co_await rt::async_with(
        rt::call(session.attr("client"_n), "bedrock-runtime"_n, rt::kw("region_name", self.attr("_region"_n))));
    session = py::object();
    rt::Local reply = co_await rt::local();
    rt::Local text = co_await rt::local();
    std::exception_ptr failure;
    try {
        py::object invoke_model = client.value().attr("invoke_model"_n);
        py::object body = self.attr("_build_body"_n)(messages);
        *reply = co_await rt::call(invoke_model, rt::kw("modelId", self.attr("_model"_n)), rt::kw("body", body),
                                   rt::kw("contentType", "application/json"_n), rt::kw("accept", "application/json"_n));
        py::object payload = co_await rt::subscript(*reply, "body"_n).attr("read"_n)();
        py::object answer = globals["json"_n].attr("loads"_n)(payload);
        *text = rt::subscript(rt::subscript(rt::subscript(answer, "content"_n), py::int_(0)), "text"_n);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await client.exit(failure);  // closes the client, seeing the failure if there was one
    co_return *text;
}

rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict kwargs) {
    (void)kwargs;  // accepted for the port's sake; nothing of them is sent
    // Every ordinary failure, the missing library included, is an Err; cancellation and interrupts
    // go on as they are.
    co_return co_await shared::result_of(shared::GenerationError, invoke(self, messages));
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.llm_providers.bedrock", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("json");
    m.from("typing", {"Any", "AsyncIterator"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.shared.errors", {"GenerationError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    py::object cls =
        m.klass("BedrockProvider")
            .base(m.get("BaseLLMProvider"))
            .doc("LLM adapter for AWS Bedrock (Claude on Bedrock).\n"
                 "SRP: wraps aioboto3 Bedrock runtime. Not OpenAI-compatible \xe2\x80\x94 own adapter.\n"
                 "Pattern: Adapter.")
            .attr("DEFAULT_MODEL", py::str("anthropic.claude-3-5-sonnet-20241022-v2:0"))
            .def("__init__",
                 "(self, model: str = '', region: str = 'us-east-1', aws_access_key_id: str = '',"
                 " aws_secret_access_key: str = '', **kwargs: Any) -> None",
                 rt::bind(provider_init))
            .def("ainvoke", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> Result[str, GenerationError]",
                 rt::bind(ainvoke))
            .def("astream", "(self, messages: list[dict[str, Any]], **kwargs: Any) -> AsyncIterator[str]",
                 rt::bind(llm_providers::whole_answer))
            .def("_get_session", "(self) -> Any", rt::bind(get_session))
            .def("_build_body", "(self, messages: list[dict[str, Any]]) -> str", rt::bind(build_body))
            .build();

    shared::register_adapter(m, shared::Category::llm, "bedrock", cls);
});

}  // namespace quenlo::infrastructure

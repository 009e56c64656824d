"""OpenAIEmbedder drives the real `openai` client library against the fake embedding server."""

import asyncio
import inspect
import sys

import pytest

from embedder_package import reach_embedder_modules  # noqa: E402
from embedding_servers import Body, Failure, Hang, vector_for  # noqa: E402

reach_embedder_modules()

from quenlo.domain.interfaces.embedder import BaseEmbedder  # noqa: E402
from quenlo.infrastructure.embedders.openai_embedder import OpenAIEmbedder  # noqa: E402
from quenlo.shared.errors import EmbeddingError  # noqa: E402
from quenlo.shared.registry import AdapterRegistry  # noqa: E402
from quenlo.shared.result import Err, Ok  # noqa: E402

openai = pytest.importorskip("openai", reason="the openai client library is not installed")

ENVIRONMENT = ["OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID", "OPENAI_ADMIN_KEY",
               "OPENAI_WEBHOOK_SECRET"]  # the proxies are conftest's


@pytest.fixture(autouse=True)
def environment(monkeypatch):
    for name in ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
async def clients(monkeypatch):
    """Records the arguments of every AsyncOpenAI made, in order; closes the clients after the test
    (the embedder never closes its own)."""
    made, instances = [], []
    base = openai.AsyncOpenAI

    class Recorded(base):
        def __init__(self, *args, **kwargs):
            made.append((args, list(kwargs.items())))
            super().__init__(*args, **kwargs)
            instances.append(self)

    monkeypatch.setattr(openai, "AsyncOpenAI", Recorded)
    yield made
    for client in instances:
        await client.close()


def test_surface():
    assert issubclass(OpenAIEmbedder, BaseEmbedder)
    assert OpenAIEmbedder.DEFAULT_MODEL == "text-embedding-3-small"
    assert OpenAIEmbedder.__doc__ == "Embedder using OpenAI's text-embedding models. Pattern: Adapter."
    assert str(inspect.signature(OpenAIEmbedder)) == "(model: 'str' = '', api_key: 'str' = '', **kwargs: 'Any') -> 'None'"
    assert AdapterRegistry.embedder()._factories["openai"] is OpenAIEmbedder


async def test_without_arguments_the_library_key_and_base_url_apply(server, clients, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-environment")
    monkeypatch.setenv("OPENAI_BASE_URL", server.root + "/v1")
    embedder = OpenAIEmbedder()
    assert clients == [((), [("api_key", None)])]
    assert embedder._model == "text-embedding-3-small"
    assert await embedder.embed_query("hello") == Ok(vector_for("hello"))
    (request,) = server.requests
    assert (request.method, request.path) == ("POST", "/v1/embeddings")
    assert request.headers["authorization"] == "Bearer sk-from-environment"
    assert request.body["model"] == "text-embedding-3-small"
    assert request.body["input"] == ["hello"]


@pytest.mark.parametrize(
    "args, kwargs, model",
    [
        (("text-embedding-3-large", "sk-positional"), {}, "text-embedding-3-large"),
        ((), {"model": "my-model", "api_key": "sk-keyword"}, "my-model"),
        (("", "sk-empty-model"), {}, "text-embedding-3-small"),
    ],
)
async def test_model_and_key_reach_the_request(server, clients, args, kwargs, model):
    embedder = OpenAIEmbedder(*args, base_url=server.root + "/v1", **kwargs)
    key = args[1] if args else kwargs["api_key"]
    assert clients == [((), [("api_key", key), ("base_url", server.root + "/v1")])]
    await embedder.embed_documents(["a"])
    assert server.requests[0].body["model"] == model
    assert server.requests[0].headers["authorization"] == f"Bearer {key}"


async def test_a_subclass_default_model_is_read_through_the_instance(server, clients):
    class Large(OpenAIEmbedder):
        DEFAULT_MODEL = "text-embedding-3-large"

    await Large(api_key="k", base_url=server.root).embed_query("x")
    assert server.requests[0].body["model"] == "text-embedding-3-large"
    assert server.requests[0].path == "/embeddings"


async def test_extra_keywords_are_accepted_and_change_nothing(server, clients, monkeypatch):
    monkeypatch.setenv("OPENAI_BASE_URL", server.root + "/v1")
    plain = OpenAIEmbedder(api_key="k")
    extra = OpenAIEmbedder(api_key="k", dimensions=3, organization="org-x", timeout=1)
    assert clients[0] == clients[1] == ((), [("api_key", "k")])
    assert await plain.embed_query("same") == await extra.embed_query("same")
    first, second = server.requests
    assert first.body == second.body
    assert "openai-organization" not in second.headers


async def test_empty_api_key_and_base_url_mean_the_library_defaults(server, clients, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    monkeypatch.setenv("OPENAI_BASE_URL", server.root + "/env")
    embedder = OpenAIEmbedder(api_key="", base_url="")
    assert clients == [((), [("api_key", None)])]
    await embedder.embed_query("t")
    assert server.requests[0].path == "/env/embeddings"
    assert server.requests[0].headers["authorization"] == "Bearer sk-env"


async def test_a_query_is_sent_as_a_one_element_list_and_answers_one_flat_vector(server, clients):
    embedder = OpenAIEmbedder(api_key="k", base_url=server.root + "/v1")
    result = await embedder.embed_query("banana")
    assert result == Ok(vector_for("banana"))
    assert all(isinstance(x, float) for x in result.value)
    assert server.requests[0].body["input"] == ["banana"]


async def test_documents_go_in_one_request_and_come_back_in_the_order_of_data(server, clients):
    embedder = OpenAIEmbedder(api_key="k", base_url=server.root + "/v1")
    texts = ["one", "banana", "three"]
    assert await embedder.embed_documents(texts) == Ok([vector_for(t) for t in texts])
    assert len(server.requests) == 1 and server.requests[0].body["input"] == texts

    # the items' own index fields are not consulted: the order of `data` is the order of the result
    data = [{"object": "embedding", "index": 1, "embedding": [2.0]},
            {"object": "embedding", "index": 0, "embedding": [1.0]}]
    server.queue(Body({"object": "list", "data": data, "model": "m", "usage": {"prompt_tokens": 1, "total_tokens": 1}}))
    assert await embedder.embed_documents(["first", "second"]) == Ok([[2.0], [1.0]])


async def library_error(server, reply, **request):
    """The text of the exception the library raises for `reply`, from a direct call on a client of
    our own: what the embedder must hand on, word for word."""
    server.queue(reply)
    async with openai.AsyncOpenAI(api_key="k", base_url=server.root) as client:
        with pytest.raises(Exception) as raised:
            await client.embeddings.create(**request)
    return str(raised.value)


EMPTY_DATA = Body({"object": "list", "data": [], "model": "m", "usage": {"prompt_tokens": 0, "total_tokens": 0}})


async def test_an_empty_batch_is_sent_and_the_answer_decides(server, clients):
    embedder = OpenAIEmbedder(api_key="k", base_url=server.root + "/v1")
    expected = await library_error(server, Failure(400, "'$.input' is invalid."), model="m", input=[])
    server.queue(Failure(400, "'$.input' is invalid."))
    result = await embedder.embed_documents([])
    assert isinstance(result, Err) and str(result.error) == expected
    assert server.requests[-1].body["input"] == []


@pytest.mark.parametrize(
    "reply",
    [Failure(401, "Incorrect API key provided"), Failure(404, "The model does not exist"),
     Failure(400, "Input is too long"), EMPTY_DATA, Body({"unexpected": True})],
    ids=["401", "404", "400", "no-vectors", "not-an-embedding-answer"],
)
async def test_a_failed_request_is_an_err_with_the_exception_text(server, clients, reply):
    expected = await library_error(server, reply, model="m", input=["x"])
    embedder = OpenAIEmbedder(api_key="k", base_url=server.root)
    for operation in (embedder.embed_query, embedder.embed_documents):
        server.queue(reply)
        result = await operation("x" if operation == embedder.embed_query else ["x"])
        assert isinstance(result, Err) and type(result.error) is EmbeddingError
        assert str(result.error) == expected


async def test_cancellation_passes_through_unwrapped(server, clients):
    embedder = OpenAIEmbedder(api_key="k", base_url=server.root)
    server.queue(Hang())
    task = asyncio.ensure_future(embedder.embed_documents(["slow"]))
    await server.wait_for_requests(1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.wait_for(server.requests[0].closed.wait(), 10)  # the library let go of the request


async def test_one_instance_serves_concurrent_calls_over_one_client(server, clients):
    embedder = OpenAIEmbedder(api_key="k", base_url=server.root)
    texts = [f"text {i} " + "a" * i for i in range(8)]
    results = await asyncio.gather(*(embedder.embed_query(t) for t in texts))
    assert results == [Ok(vector_for(t)) for t in texts]
    assert len(clients) == 1


def test_without_the_library_the_constructor_raises_the_install_message(monkeypatch):
    monkeypatch.setitem(sys.modules, "openai", None)
    with pytest.raises(ImportError, match=r"^Install 'openai' to use OpenAIEmbedder\.$") as raised:
        OpenAIEmbedder(api_key="k")
    assert isinstance(raised.value.__cause__, ImportError)
    with pytest.raises(ImportError, match="Install 'openai'"):
        AdapterRegistry.embedder().create("openai")


def test_an_unusable_client_constructor_passes_its_error(monkeypatch, clients):
    # no key anywhere: the library refuses to make a client
    with pytest.raises(openai.OpenAIError):
        OpenAIEmbedder()

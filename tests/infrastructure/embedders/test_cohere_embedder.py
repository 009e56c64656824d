"""CohereEmbedder drives the real `cohere` client library (AsyncClientV2) against the fake
server's /v2/embed.

The library reads CO_API_URL once, when it is imported, as the default base URL of its clients.
One test runs a fresh interpreter with CO_API_URL pointing at the fake before the import, as a
deployment configures it; the others, in this process, give each client the fake's URL instead
(recording what the embedder itself passed)."""

import asyncio
import inspect
import json
import os
import sys
import textwrap
from pathlib import Path

import pytest

FAKES = Path(__file__).resolve().parents[2] / "fakes"
sys.path.insert(0, str(FAKES))
from embedder_package import reach_embedder_modules  # noqa: E402
from embedding_servers import Body, Failure, Hang, vector_for  # noqa: E402

reach_embedder_modules()

from quenlo.domain.interfaces.embedder import BaseEmbedder  # noqa: E402
from quenlo.infrastructure.embedders.cohere_embedder import CohereEmbedder  # noqa: E402
from quenlo.shared.errors import EmbeddingError  # noqa: E402
from quenlo.shared.registry import AdapterRegistry  # noqa: E402
from quenlo.shared.result import Err, Ok  # noqa: E402

cohere = pytest.importorskip("cohere", reason="the cohere client library is not installed")

# the library's own use of a pydantic feature its newer releases deprecate
pytestmark = pytest.mark.filterwarnings("ignore:Accessing the 'model_fields' attribute")


@pytest.fixture(autouse=True)
def environment(monkeypatch):
    for name in ["CO_API_KEY", "COHERE_API_KEY"]:  # the proxies are conftest's
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
async def clients(monkeypatch, server):
    """Records the arguments the embedder gives AsyncClientV2, and points the client at the fake;
    closes every client after the test (the embedder never closes its own)."""
    made, instances = [], []

    class AtTheFake(cohere.AsyncClientV2):
        def __init__(self, *args, **kwargs):
            made.append((args, list(kwargs.items())))
            super().__init__(*args, base_url=server.root, **kwargs)
            instances.append(self)

    monkeypatch.setattr(cohere, "AsyncClientV2", AtTheFake)
    yield made
    for client in instances:
        await client.__aexit__(None, None, None)


def test_surface():
    assert issubclass(CohereEmbedder, BaseEmbedder)
    assert CohereEmbedder.DEFAULT_MODEL == "embed-english-v3.0"
    assert CohereEmbedder.__doc__ == "Embedder using Cohere's embed API. Pattern: Adapter."
    assert str(inspect.signature(CohereEmbedder)) == "(model: 'str' = '', api_key: 'str' = '', **kwargs: 'Any') -> 'None'"
    assert AdapterRegistry.embedder()._factories["cohere"] is CohereEmbedder
    assert AdapterRegistry.reranker()._factories.get("cohere") is not CohereEmbedder


@pytest.mark.parametrize(
    "args, kwargs, model, key",
    [
        ((), {"api_key": "co-key"}, "embed-english-v3.0", "co-key"),
        (("embed-multilingual-v3.0", "co-positional"), {}, "embed-multilingual-v3.0", "co-positional"),
        ((), {"model": "", "api_key": "k", "base_url": "ignored", "truncate": "END"}, "embed-english-v3.0", "k"),
    ],
)
async def test_construction_and_what_reaches_the_service(server, clients, args, kwargs, model, key):
    embedder = CohereEmbedder(*args, **kwargs)
    assert clients == [((), [("api_key", key)])]  # one keyword, extra ones dropped
    assert embedder._model == model
    assert await embedder.embed_documents(["alpha", "beta"]) == Ok([vector_for("alpha"), vector_for("beta")])
    (request,) = server.requests
    assert (request.method, request.path) == ("POST", "/v2/embed")
    assert request.body == {"texts": ["alpha", "beta"], "model": model, "input_type": "search_document"}
    assert list(request.body) == ["texts", "model", "input_type"]
    assert request.headers["authorization"] == f"Bearer {key}"


async def test_without_a_key_the_library_looks_for_its_own(server, clients, monkeypatch):
    monkeypatch.setenv("CO_API_KEY", "from-environment")
    embedder = CohereEmbedder()
    assert clients == [((), [("api_key", None)])]
    await embedder.embed_query("x")
    assert server.requests[0].headers["authorization"] == "Bearer from-environment"


def test_a_client_constructor_failure_passes_unchanged(clients):
    with pytest.raises(cohere.core.api_error.ApiError, match="CO_API_KEY"):
        CohereEmbedder()


async def test_a_subclass_default_model_is_read_through_the_instance(server, clients):
    class Multilingual(CohereEmbedder):
        DEFAULT_MODEL = "embed-multilingual-v3.0"

    await Multilingual(api_key="k").embed_query("x")
    assert server.requests[0].body["model"] == "embed-multilingual-v3.0"


async def test_a_query_is_a_batch_of_one_with_the_same_input_type(server, clients):
    embedder = CohereEmbedder(api_key="k")
    result = await embedder.embed_query("banana")
    assert result == Ok(vector_for("banana")) and all(isinstance(x, float) for x in result.value)
    assert server.requests[0].body == {"texts": ["banana"], "model": "embed-english-v3.0",
                                       "input_type": "search_document"}


async def test_an_empty_list_is_sent_too(server, clients):
    embedder = CohereEmbedder(api_key="k")
    assert await embedder.embed_documents([]) == Ok([])
    assert server.requests[0].body["texts"] == []


async def library_error(server, reply):
    """The text of the exception the library raises for `reply`, from a direct call on a client of
    our own."""
    server.queue(reply)
    client = cohere.AsyncClientV2(api_key="k")
    try:
        with pytest.raises(Exception) as raised:
            await client.embed(texts=["x"], model="m", input_type="search_document")
    finally:
        await client.__aexit__(None, None, None)
    return str(raised.value)


@pytest.mark.parametrize(
    "reply",
    [Failure(401, "invalid api token"), Failure(400, "invalid request: texts must not be empty"),
     Failure(404, "model 'nope' not found"), Failure(422, "input_type is required")],
    ids=["401", "400", "404", "422"],
)
async def test_a_failed_request_is_an_err_and_a_query_hands_on_the_same_err(server, clients, reply):
    expected = await library_error(server, reply)
    embedder = CohereEmbedder(api_key="k")
    server.queue(reply)
    result = await embedder.embed_documents(["x"])
    assert isinstance(result, Err) and type(result.error) is EmbeddingError
    assert str(result.error) == expected

    server.queue(reply)
    query = await embedder.embed_query("x")
    assert isinstance(query, Err) and str(query.error) == expected


async def test_embed_query_returns_the_very_err_of_embed_documents(clients):
    failure = Err(EmbeddingError("from the subclass"))
    seen = []

    class Traced(CohereEmbedder):
        async def embed_documents(self, texts):
            seen.append(texts)
            return failure

    assert await Traced(api_key="k").embed_query("q") is failure
    assert seen == [["q"]]


async def test_an_answer_without_float_vectors(server, clients):
    embedder = CohereEmbedder(api_key="k")
    # the service answered, but with no vector for the query
    server.queue(Body({"id": "1", "embeddings": {"float": []}, "texts": [], "response_type": "embeddings_by_type"}))
    result = await embedder.embed_query("x")
    assert isinstance(result, Err) and str(result.error) == "Cohere returned no embedding for the query."


async def test_a_client_of_the_callers_own_with_a_float_member(clients):
    class Client:
        calls = []

        async def embed(self, **kwargs):
            self.calls.append(kwargs)
            embeddings = type("Embeddings", (), {"float": [[1.5, 2.5]]})()
            return type("Response", (), {"embeddings": embeddings})()

    embedder = CohereEmbedder(api_key="k")
    embedder._client = Client()
    assert await embedder.embed_query("own") == Ok([1.5, 2.5])
    assert Client.calls == [{"texts": ["own"], "model": "embed-english-v3.0", "input_type": "search_document"}]
    texts = ["a", "b"]
    await embedder.embed_documents(texts)
    assert Client.calls[-1]["texts"] is texts  # the caller's list itself, not a copy


async def test_cancellation_passes_through_unwrapped(server, clients):
    embedder = CohereEmbedder(api_key="k")
    server.queue(Hang())
    task = asyncio.ensure_future(embedder.embed_query("slow"))
    await server.wait_for_requests(1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_without_the_library_the_constructor_raises_the_install_message(monkeypatch):
    monkeypatch.setitem(sys.modules, "cohere", None)
    with pytest.raises(ImportError, match=r"^Install 'cohere' to use CohereEmbedder\.$") as raised:
        CohereEmbedder(api_key="k")
    assert isinstance(raised.value.__cause__, ImportError)


async def test_co_api_url_configures_the_client_when_set_before_the_library_is_imported(server):
    """A fresh interpreter, as a deployment runs it: nothing patched, the service's URL from the
    environment the library reads at its import."""
    script = textwrap.dedent(
        f"""
        import asyncio, json, sys
        sys.path.insert(0, {str(FAKES)!r})
        from embedder_package import reach_embedder_modules
        reach_embedder_modules()
        from quenlo.infrastructure.embedders.cohere_embedder import CohereEmbedder

        async def main():
            embedder = CohereEmbedder(api_key="deployed-key")
            documents = await embedder.embed_documents(["one", "banana"])
            query = await embedder.embed_query("apple")
            await embedder._client.__aexit__(None, None, None)
            print(json.dumps([documents.value, query.value]))

        asyncio.run(main())
        """
    )
    env = {k: v for k, v in os.environ.items() if k not in ("CO_API_KEY", "COHERE_API_KEY")}
    env["CO_API_URL"] = server.root
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-c", script, env=env, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out, err = await asyncio.wait_for(process.communicate(), 120)
    assert process.returncode == 0, err.decode()
    documents, query = json.loads(out)
    assert documents == [vector_for("one"), vector_for("banana")] and query == vector_for("apple")
    assert [r.body["texts"] for r in server.requests] == [["one", "banana"], ["apple"]]
    assert {r.headers["authorization"] for r in server.requests} == {"Bearer deployed-key"}
    assert {r.path for r in server.requests} == {"/v2/embed"}

"""OllamaEmbedder sends its own requests with httpx to the fake server's /api/embeddings."""

import asyncio
import inspect
import socket
import sys

import pytest

from embedder_package import reach_embedder_modules  # noqa: E402
from embedding_servers import Body, Drop, Failure, Hang, Raw, vector_for  # noqa: E402

reach_embedder_modules()

from quenlo.domain.interfaces.embedder import BaseEmbedder  # noqa: E402
from quenlo.infrastructure.embedders.ollama_embedder import OllamaEmbedder  # noqa: E402
from quenlo.shared.errors import EmbeddingError  # noqa: E402
from quenlo.shared.registry import AdapterRegistry  # noqa: E402
from quenlo.shared.result import Err, Ok  # noqa: E402

httpx = pytest.importorskip("httpx", reason="httpx is not installed")


@pytest.fixture
def clients(monkeypatch):
    """Every httpx.AsyncClient made: its constructor arguments and whether it was closed."""
    made = []

    class Recorded(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            self.arguments = (args, kwargs)
            self.exited = None
            made.append(self)
            super().__init__(*args, **kwargs)

        async def __aexit__(self, *exc_info):
            self.exited = exc_info[0]
            return await super().__aexit__(*exc_info)

    monkeypatch.setattr(httpx, "AsyncClient", Recorded)
    return made


def test_surface():
    assert issubclass(OllamaEmbedder, BaseEmbedder)
    assert OllamaEmbedder.DEFAULT_MODEL == "nomic-embed-text"
    assert OllamaEmbedder.__doc__.splitlines()[0] == "Local embedder via Ollama's /api/embeddings HTTP endpoint."
    assert "Pattern: Adapter." in OllamaEmbedder.__doc__ and "Does NOT manage" in OllamaEmbedder.__doc__
    assert str(inspect.signature(OllamaEmbedder)) == (
        "(model: 'str' = '', base_url: 'str' = 'http://localhost:11434', **kwargs: 'Any') -> 'None'"
    )
    assert AdapterRegistry.embedder()._factories["ollama"] is OllamaEmbedder


@pytest.mark.parametrize(
    "kwargs, model, base_url",
    [
        ({}, "nomic-embed-text", "http://localhost:11434"),
        ({"model": "mxbai-embed-large"}, "mxbai-embed-large", "http://localhost:11434"),
        ({"model": "", "base_url": "http://gpu-box:11434/"}, "nomic-embed-text", "http://gpu-box:11434"),
        ({"base_url": "http://gpu-box:11434///"}, "nomic-embed-text", "http://gpu-box:11434"),
        ({"base_url": "http://proxy/ollama/"}, "nomic-embed-text", "http://proxy/ollama"),
        ({"api_key": "ignored", "timeout": 5}, "nomic-embed-text", "http://localhost:11434"),
    ],
)
def test_construction(kwargs, model, base_url, clients):
    embedder = OllamaEmbedder(**kwargs)
    assert (embedder._model, embedder._base_url) == (model, base_url)
    assert not hasattr(embedder, "api_key") and not hasattr(embedder, "_api_key")
    assert clients == []  # nothing is made before a call


def test_creation_by_name_drops_the_key():
    embedder = AdapterRegistry.embedder().create("ollama", model="all-minilm", api_key="sk")
    assert isinstance(embedder, OllamaEmbedder) and embedder._model == "all-minilm"


async def test_one_request_per_text_in_order_with_exactly_model_and_prompt(server, clients):
    embedder = OllamaEmbedder(model="all-minilm", base_url=server.root + "/")
    texts = ["alpha", "banana", "alpha", ""]
    assert await embedder.embed_documents(texts) == Ok([vector_for(t) for t in texts])
    assert [(r.method, r.path) for r in server.requests] == [("POST", "/api/embeddings")] * 4
    assert [r.body for r in server.requests] == [{"model": "all-minilm", "prompt": t} for t in texts]
    assert all(list(r.body) == ["model", "prompt"] for r in server.requests)
    assert all("authorization" not in r.headers for r in server.requests)
    assert all(r.headers["content-type"] == "application/json" for r in server.requests)
    # one client for the call, made without arguments, closed at the end
    assert [(c.arguments, c.exited, c.is_closed) for c in clients] == [(((), {}), None, True)]


async def test_requests_are_strictly_sequential(server, clients):
    embedder = OllamaEmbedder(base_url=server.root)
    server.queue(Hang())
    task = asyncio.ensure_future(embedder.embed_documents(["first", "second"]))
    await server.wait_for_requests(1)
    await asyncio.sleep(0.05)
    assert len(server.requests) == 1  # the second waits for the first answer
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # cancelled, not wrapped, and the client closed all the same
    assert clients[0].exited is asyncio.CancelledError and clients[0].is_closed
    await asyncio.wait_for(server.requests[0].closed.wait(), 10)


async def test_a_base_url_with_a_path_keeps_it(server):
    embedder = OllamaEmbedder(base_url=server.root + "/behind/a/proxy//")
    await embedder.embed_query("x")
    assert server.requests[0].path == "/behind/a/proxy/api/embeddings"


async def test_an_empty_list_sends_nothing_but_opens_and_closes_a_client(server, clients):
    assert await OllamaEmbedder(base_url=server.root).embed_documents([]) == Ok([])
    assert server.requests == [] and len(clients) == 1 and clients[0].is_closed


async def reference_error(url, reply_server, reply):
    """The text of what httpx raises for `reply`, from the same exchange made directly."""
    reply_server.queue(reply)
    async with httpx.AsyncClient() as client:
        try:
            response = await client.post(url, json={"model": "m", "prompt": "p"})
            response.raise_for_status()
            response.json()["embedding"]
        except Exception as exc:  # noqa: BLE001 - the text is what is compared
            return str(exc)
    raise AssertionError("the reply did not fail")


@pytest.mark.parametrize(
    "reply",
    [Failure(500, "model failed to load"), Failure(404, 'model "nope" not found'), Body({"vector": [1.0]}),
     Raw(b"<html>busy</html>", "text/html"), Drop()],
    ids=["500", "404", "no-embedding-member", "not-json", "dropped"],
)
async def test_a_failure_on_the_third_of_five_texts_drops_everything(server, clients, reply):
    url = server.root + "/api/embeddings"
    expected = await reference_error(url, server, reply)
    server.requests.clear()

    server.queue(Body({"embedding": [1.0]}), Body({"embedding": [2.0]}), reply)
    result = await OllamaEmbedder(base_url=server.root).embed_documents(["t1", "t2", "t3", "t4", "t5"])
    assert isinstance(result, Err) and type(result.error) is EmbeddingError
    assert str(result.error) == expected
    assert [r.body["prompt"] for r in server.requests] == ["t1", "t2", "t3"]  # t4 and t5 never sent
    assert clients[-1].is_closed


async def test_a_missing_embedding_member_reads_as_the_key(server):
    server.queue(Body({"embeddings": [[1.0]]}))
    result = await OllamaEmbedder(base_url=server.root).embed_query("x")
    assert isinstance(result, Err) and str(result.error) == "'embedding'"


async def test_an_unreachable_server_is_an_err(clients):
    with socket.socket() as probe:  # a port nothing listens on
        probe.bind(("127.0.0.1", 0))
        url = "http://127.0.0.1:%d" % probe.getsockname()[1]
    async with httpx.AsyncClient() as client:
        with pytest.raises(httpx.ConnectError) as raised:
            await client.post(url + "/api/embeddings", json={})
    result = await OllamaEmbedder(base_url=url).embed_documents(["x"])
    assert isinstance(result, Err) and str(result.error) == str(raised.value)
    assert clients[-1].is_closed


async def test_embed_query_goes_through_the_instance_embed_documents(server):
    embedder = OllamaEmbedder(base_url=server.root)
    assert await embedder.embed_query("pear") == Ok(vector_for("pear"))
    assert (await embedder.embed_documents(["pear"])).value[0] == vector_for("pear")

    failure = Err(EmbeddingError("from the subclass"))
    seen = []

    class Traced(OllamaEmbedder):
        async def embed_documents(self, texts):
            seen.append(texts)
            return failure

    assert await Traced().embed_query("q") is failure
    assert seen == [["q"]]


async def test_concurrent_calls_each_use_their_own_client(server, clients):
    embedder = OllamaEmbedder(base_url=server.root)
    results = await asyncio.gather(*(embedder.embed_documents([f"t{i}", f"u{i}"]) for i in range(5)))
    assert results == [Ok([vector_for(f"t{i}"), vector_for(f"u{i}")]) for i in range(5)]
    assert len(clients) == 5 and all(c.is_closed for c in clients)


async def test_without_httpx_every_call_raises_and_the_next_one_tries_again(server, monkeypatch):
    embedder = OllamaEmbedder(base_url=server.root)  # constructed without needing httpx
    monkeypatch.setitem(sys.modules, "httpx", None)
    for operation in (embedder.embed_documents(["x"]), embedder.embed_query("x"), embedder.embed_documents([])):
        with pytest.raises(ImportError, match=r"^Install 'httpx' to use OllamaEmbedder\.$") as raised:
            await operation
        assert isinstance(raised.value.__cause__, ImportError)
    assert server.requests == []
    monkeypatch.setitem(sys.modules, "httpx", httpx)
    assert await embedder.embed_query("x") == Ok(vector_for("x"))

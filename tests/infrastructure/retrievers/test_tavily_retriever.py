"""The web-search retriever runs the real `tavily` client against the JSON fake of tests/fakes:
the client's constructor takes its service address, so the library's class is replaced by one
that gives it the fake's address and records what the retriever passed. Where the exact keywords
of a search matter (the real client drops None values before sending), a recording client is put
in the manager's place instead."""

import asyncio
import re
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fakes"))

from json_post_server import HOLD, JsonPostServer, Reply  # noqa: E402

import quenlo.infrastructure.retrievers.tavily_retriever as module  # noqa: E402
from quenlo.domain.entities.query import MetadataFilter  # noqa: E402
from quenlo.domain.interfaces.retriever import BaseRetriever  # noqa: E402
from quenlo.infrastructure.retrievers.tavily_retriever import TavilyRetriever, _TavilyClientManager  # noqa: E402
from quenlo.shared.errors import RetrievalError  # noqa: E402
from quenlo.shared.registry import AdapterRegistry  # noqa: E402
from quenlo.shared.result import Err, Ok  # noqa: E402

SERVER = JsonPostServer()
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
PREFIX = "Tavily search failed: "


@pytest.fixture
def service(monkeypatch):
    """The fake service; `service.built` lists the api_key of every client the library built."""
    tavily = pytest.importorskip("tavily")
    for name in ("TAVILY_API_KEY", "TAVILY_PROJECT", "TAVILY_ORG_ID", "TAVILY_HTTP_PROXY", "TAVILY_HTTPS_PROXY"):
        monkeypatch.delenv(name, raising=False)
    real = tavily.AsyncTavilyClient
    built = []

    class PointedAtTheFake(real):
        def __init__(self, **kwargs):
            built.append(kwargs)
            super().__init__(api_base_url=SERVER.url, **kwargs)

    monkeypatch.setattr(tavily, "AsyncTavilyClient", PointedAtTheFake)
    monkeypatch.setattr(_TavilyClientManager, "_clients", {})
    SERVER.reset()
    SERVER.built = built
    yield SERVER
    SERVER.reset()


class RecordingClient:
    def __init__(self, response):
        self.response = response
        self.calls = []

    async def search(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.response


@pytest.mark.parametrize(
    "result, expected",
    [
        ({"content": "Paris is the capital.", "url": "https://a.example/p", "score": 0.83, "title": "Paris"},
         ("Paris is the capital.", "https://a.example/p", 0.83, {"title": "Paris", "url": "https://a.example/p", "source": "web"})),
        ({"url": "https://only.example"},
         ("", "https://only.example", 0.0, {"title": "", "url": "https://only.example", "source": "web"})),
        ({"content": "c", "score": "0.75"}, ("c", "", 0.75, {"title": "", "url": "", "source": "web"})),
        ({"content": "c", "score": 2, "title": "T", "raw_content": "ignored"},
         ("c", "", 2.0, {"title": "T", "url": "", "source": "web"})),
    ],
)
async def test_each_result_becomes_a_web_chunk(service, result, expected):
    service.queue({"query": "q", "results": [result]})
    outcome = await TavilyRetriever(api_key="k").aretrieve("q")
    assert isinstance(outcome, Ok)
    (chunk,) = outcome.value
    assert (chunk.content, chunk.document_id, chunk.score, chunk.metadata) == expected
    assert type(chunk.score) is float and list(chunk.metadata) == ["title", "url", "source"]
    assert UUID4.match(chunk.id)


async def test_the_search_request_and_the_services_order_uncut(service):
    pages = [{"url": f"https://p{i}.example", "content": f"c{i}", "score": s} for i, s in enumerate([0.1, 0.9, 0.5, 0.7])]
    service.queue({"results": pages})
    retriever = TavilyRetriever(api_key="key-1", search_depth="advanced", include_domains=["p1.example"])
    outcome = await retriever.aretrieve("who?", top_k=2)
    assert [c.document_id for c in outcome.value] == [p["url"] for p in pages]  # neither cut nor sorted
    (request,) = service.requests
    assert request.path == "/search" and request.headers["authorization"] == "Bearer key-1"
    body = request.body
    assert (body["query"], body["max_results"], body["search_depth"], body["include_domains"]) == (
        "who?", 2, "advanced", ["p1.example"])


async def test_every_keyword_is_sent_and_the_filter_is_ignored():
    client = RecordingClient({"results": [{"url": "u", "content": "x", "score": 0.2}]})
    retriever = TavilyRetriever.__new__(TavilyRetriever)
    retriever._client, retriever._search_depth, retriever._include_domains = client, "basic", None
    unmatched = MetadataFilter(must={"lang": "xx"})
    first = await retriever.aretrieve("q")
    second = await retriever.aretrieve(query="q", top_k=-3, metadata_filter=unmatched)
    assert client.calls == [(("q",), {"max_results": 20, "search_depth": "basic", "include_domains": None}),
                            (("q",), {"max_results": -3, "search_depth": "basic", "include_domains": None})]
    assert [c.content for c in first.value] == [c.content for c in second.value] == ["x"]
    assert first.value[0].id != second.value[0].id  # the same page twice: two chunks, two ids


@pytest.mark.parametrize(
    "response, detail",
    [
        ({"results": [{"url": "a", "score": 0.5}, {"url": "b", "score": None}]}, None),
        ({"results": [{"url": "a", "score": "high"}]}, None),
        ({"results": ["not a mapping"]}, "'str' object has no attribute 'get'"),
        (["not", "a", "mapping"], "'list' object has no attribute 'get'"),
        ({"results": 5}, "'int' object is not iterable"),
    ],
)
async def test_a_bad_response_fails_the_whole_call(response, detail):
    if detail is None:  # exactly what float() says of the bad score
        bad = [r.get("score") for r in response["results"]][-1]
        with pytest.raises((TypeError, ValueError)) as float_error:
            float(bad)
        detail = str(float_error.value)
    retriever = TavilyRetriever.__new__(TavilyRetriever)
    retriever._client, retriever._search_depth, retriever._include_domains = RecordingClient(response), "basic", None
    outcome = await retriever.aretrieve("q")
    assert isinstance(outcome, Err) and type(outcome.error) is RetrievalError
    assert str(outcome.error) == PREFIX + detail


@pytest.mark.parametrize("answer", [{"query": "q"}, {"results": []}])
async def test_no_results_is_an_empty_list(service, answer):
    service.queue(answer)
    assert await TavilyRetriever(api_key="k").aretrieve("q") == Ok([])


async def test_service_errors_are_errs_and_cancellation_passes(service):
    retriever = TavilyRetriever(api_key="k")
    service.queue(Reply(400, {"detail": {"error": "Query is too long"}}))
    outcome = await retriever.aretrieve("q")
    assert isinstance(outcome, Err) and str(outcome.error) == PREFIX + "Query is too long"
    service.queue(Reply(200, "{not json", raw=True))
    outcome = await retriever.aretrieve("q")
    assert isinstance(outcome, Err) and str(outcome.error).startswith(PREFIX)

    service.queue(HOLD)
    task = asyncio.ensure_future(retriever.aretrieve("q"))
    assert await asyncio.to_thread(service.held.acquire, timeout=10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 10)


def test_one_client_per_resolved_key(service, monkeypatch):
    a = TavilyRetriever("k1")
    assert TavilyRetriever(api_key="k1", search_depth="advanced")._client is a._client
    b = TavilyRetriever("k2")
    assert b._client is not a._client
    monkeypatch.setenv("TAVILY_API_KEY", "k1")
    assert TavilyRetriever()._client is a._client  # the same key taken from the environment
    assert TavilyRetriever(None)._client is a._client  # None counts as empty
    assert TavilyRetriever("k2")._client is b._client  # the argument wins over the environment
    env_one = TavilyRetriever()
    monkeypatch.setenv("TAVILY_API_KEY", "k3")
    assert env_one._client is a._client  # read once, at construction
    monkeypatch.setenv("TAVILY_API_KEY", "")
    keyless = TavilyRetriever("")
    assert service.built == [{"api_key": "k1"}, {"api_key": "k2"}, {"api_key": None}]
    assert list(_TavilyClientManager._clients) == ["k1", "k2", ""]
    assert _TavilyClientManager._clients[""] is keyless._client
    assert _TavilyClientManager() is _TavilyClientManager()
    assert _TavilyClientManager().get("k2") is b._client


def test_settings_and_extra_keywords(service):
    r = TavilyRetriever("k", "advanced", ["a.example"], top_k=3, whatever=object())
    assert isinstance(r, BaseRetriever)
    assert (r._search_depth, r._include_domains) == ("advanced", ["a.example"])
    assert set(vars(r)) == {"_client", "_search_depth", "_include_domains"}
    d = TavilyRetriever(api_key="k")
    assert (d._search_depth, d._include_domains) == ("basic", None)


def test_missing_library_then_other_failures_store_nothing(service, monkeypatch):
    import tavily

    working = tavily.AsyncTavilyClient
    monkeypatch.setitem(sys.modules, "tavily", None)
    with pytest.raises(ImportError, match=r"^Install 'tavily-python' to use TavilyRetriever\.$") as caught:
        TavilyRetriever("k")
    assert isinstance(caught.value.__cause__, ImportError)
    monkeypatch.setitem(sys.modules, "tavily", tavily)

    def refuses(**kwargs):
        raise RuntimeError("no client today")

    monkeypatch.setattr(tavily, "AsyncTavilyClient", refuses)
    with pytest.raises(RuntimeError, match="no client today"):
        TavilyRetriever("k")
    assert _TavilyClientManager._clients == {}
    monkeypatch.setattr(tavily, "AsyncTavilyClient", working)
    assert TavilyRetriever("k")._client is _TavilyClientManager._clients["k"]


def test_registered_only_once_its_module_is_imported():
    pytest.importorskip("tavily")
    code = (
        "import sys, quenlo\n"
        "from quenlo.shared.registry import AdapterRegistry\n"
        "from quenlo.shared.errors import RegistryError\n"
        "import quenlo.infrastructure.retrievers as package\n"
        "try:\n"
        "    AdapterRegistry.retriever().create('tavily')\n"
        "except RegistryError:\n"
        "    print('absent')\n"
        "import quenlo.infrastructure.retrievers.tavily_retriever as m\n"
        "print('tavily' in sys.modules, hasattr(package, 'TavilyRetriever'))\n"
        "r = AdapterRegistry.retriever().create('tavily', api_key='k', extra=1)\n"
        "print(type(r) is m.TavilyRetriever)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    # the library is not imported until a client is needed
    assert lines[:3] == ["absent", "False False", "True"]


def test_the_module_keeps_its_key():
    assert AdapterRegistry.retriever()._factories["tavily"] is TavilyRetriever
    assert module.TavilyRetriever is TavilyRetriever

import asyncio
import inspect
import math
import shutil
import subprocess
import sys
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor

import pytest

from quenlo.domain.interfaces.embedder import BaseEmbedder
from quenlo.infrastructure.embedders.sentence_transformer import SentenceTransformerEmbedder
from quenlo.shared.errors import EmbeddingError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok

INSTALL = "Install 'sentence-transformers' to use SentenceTransformerEmbedder."


def test_construction_stores_settings_and_loads_nothing(monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)  # no library is needed to construct
    embedder = SentenceTransformerEmbedder()
    assert list(vars(embedder)) == ["_model_name", "_device", "_model", "_executor"]
    assert (embedder._model_name, embedder._device, embedder._model) == ("all-MiniLM-L6-v2", "cpu", None)
    assert isinstance(embedder._executor, ThreadPoolExecutor) and embedder._executor._max_workers == 1
    assert SentenceTransformerEmbedder()._executor is not embedder._executor
    assert vars(SentenceTransformerEmbedder("/models/x", "cuda:1"))["_device"] == "cuda:1"
    assert isinstance(embedder, BaseEmbedder)
    assert list(inspect.signature(SentenceTransformerEmbedder).parameters) == ["model_name", "device"]


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {"model": "x"}), ((), {"api_key": "k"}), (("m", "cpu", 3), {}), (("m",), {"model_name": "n"})],
)
def test_construction_takes_only_the_model_name_and_the_device(args, kwargs):
    with pytest.raises(TypeError):
        SentenceTransformerEmbedder(*args, **kwargs)
    if not args:
        with pytest.raises(TypeError):
            AdapterRegistry.embedder().create("sentence-transformer", **kwargs)


def test_registered_by_name_and_exported_by_the_package():
    import quenlo.infrastructure.embedders as embedders

    registry = AdapterRegistry.embedder()
    assert registry._factories["sentence-transformer"] is SentenceTransformerEmbedder
    made = registry.create("sentence-transformer")
    assert type(made) is SentenceTransformerEmbedder and (made._model_name, made._device) == ("all-MiniLM-L6-v2", "cpu")
    assert registry.create("sentence-transformer", model_name="m", device="mps")._device == "mps"
    assert embedders.SentenceTransformerEmbedder is SentenceTransformerEmbedder
    assert "SentenceTransformerEmbedder" in embedders.__all__
    assert asyncio.iscoroutinefunction(SentenceTransformerEmbedder.embed_documents)


def test_importing_registering_and_constructing_leave_the_library_unimported():
    # Where sentence-transformers is installed, a stray import would show in sys.modules.
    code = ("import sys; import quenlo.infrastructure.embedders as e; from quenlo.shared.registry import AdapterRegistry;"
            "AdapterRegistry.embedder().create('sentence-transformer'); e.SentenceTransformerEmbedder('x');"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('sentence_transformers', 'torch', 'transformers')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "[]\n"


async def test_library_calls_are_exactly_the_stored_settings_and_the_callers_list(fake_st):
    embedder = SentenceTransformerEmbedder("/models/minilm", "cpu:0")
    texts = ["alpha", "beta", "alpha"]
    assert await embedder.embed_documents(texts) == Ok([[5.0, 2.0], [4.0, 1.0], [5.0, 2.0]])
    assert [(args, kwargs) for args, kwargs, _ in fake_st.built] == [(("/models/minilm",), {"device": "cpu:0"})]
    (given, kwargs, _), = fake_st.calls
    assert given is texts and kwargs == {"convert_to_numpy": True}  # one call, the list itself


async def test_embed_query_is_the_first_vector_of_a_one_text_batch(fake_st):
    embedder = SentenceTransformerEmbedder()
    assert await embedder.embed_query("banana") == Ok([6.0, 3.0])
    (given, _, _), = fake_st.calls
    assert given == ["banana"]


class Scripted(SentenceTransformerEmbedder):
    """embed_documents answers from a script, so embed_query's handling shows alone."""

    def __init__(self, outcome):
        super().__init__()
        self.outcome = outcome
        self.seen = []

    async def embed_documents(self, texts):
        self.seen.append(texts)
        return self.outcome


async def test_embed_query_goes_through_the_instances_embed_documents():
    err = Err(EmbeddingError("quota"))
    scripted = Scripted(err)
    assert await scripted.embed_query("q") is err and scripted.seen == [["q"]]
    assert await Scripted(Ok([[1.0], [2.0]])).embed_query("q") == Ok([1.0])
    with pytest.raises(IndexError):  # no capture of its own: an empty batch answer raises
        await Scripted(Ok([])).embed_query("q")


async def test_an_empty_list_still_loads_and_encodes(fake_st):
    embedder = SentenceTransformerEmbedder()
    assert await embedder.embed_documents([]) == Ok([])
    assert len(fake_st.built) == 1 and [c[0] for c in fake_st.calls] == [[]]
    fake_st.load_failures = [OSError("no such model: nowhere")]
    failed = await SentenceTransformerEmbedder("nowhere").embed_documents([])
    assert type(failed.error) is EmbeddingError and str(failed.error) == "no such model: nowhere"


async def test_the_model_loads_once_on_the_worker_on_first_use(fake_st):
    embedder = SentenceTransformerEmbedder()
    assert fake_st.built == []
    await embedder.embed_documents(["a"])
    await embedder.embed_query("b")
    assert len(fake_st.built) == 1 and embedder._model is not None and len(fake_st.calls) == 2
    assert len(fake_st.threads) == 1 and threading.get_ident() not in fake_st.threads
    other = SentenceTransformerEmbedder()
    await other.embed_query("c")
    assert len(fake_st.built) == 2 and other._model is not embedder._model


def _module(**attrs):
    module = types.ModuleType("sentence_transformers")
    for name, value in attrs.items():
        setattr(module, name, value)
    return module


def _raising_getattr(name):
    raise RuntimeError("torch failed to initialise")


@pytest.mark.parametrize(
    "installed, message",
    [
        (None, INSTALL),  # not installed
        (_module(), INSTALL),  # installed without the class
        (_module(__getattr__=_raising_getattr), "torch failed to initialise"),  # passes as is
    ],
)
async def test_an_unimportable_library_is_reported_on_every_call_until_it_imports(
    fake_st, monkeypatch, installed, message
):
    monkeypatch.setitem(sys.modules, "sentence_transformers", installed)
    embedder = SentenceTransformerEmbedder()
    for call in (embedder.embed_documents(["x"]), embedder.embed_query("x")):
        result = await call
        assert type(result.error) is EmbeddingError and str(result.error) == message
        assert result.error.__cause__ is None and embedder._model is None
    monkeypatch.setitem(sys.modules, "sentence_transformers", fake_st.module)
    assert await embedder.embed_query("x") == Ok([1.0, 0.0]) and len(fake_st.built) == 1


def test_load_chains_the_install_message_to_the_import_failure(monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    with pytest.raises(ImportError) as raised:
        SentenceTransformerEmbedder()._load()
    assert str(raised.value) == INSTALL
    assert isinstance(raised.value.__cause__, ImportError) and raised.value.__suppress_context__


class NoList:
    pass


@pytest.mark.parametrize(
    "failure, message",
    [
        ({"load": ValueError("Unrecognized model in /m")}, "Unrecognized model in /m"),
        ({"encode": RuntimeError("CUDA out of memory")}, "CUDA out of memory"),
        ({"vectors": NoList()}, "'NoList' object has no attribute 'tolist'"),
    ],
)
async def test_failures_are_errs_and_the_next_call_tries_again(fake_st, failure, message):
    if "load" in failure:
        fake_st.load_failures = [failure["load"]]
    if "encode" in failure:
        def fail_once(texts):
            fake_st.on_encode = lambda texts: None
            raise failure["encode"]
        fake_st.on_encode = fail_once
    if "vectors" in failure:
        odd, real = [failure["vectors"]], fake_st.vectors
        fake_st.vectors = lambda texts: odd.pop() if odd else real(texts)
    embedder = SentenceTransformerEmbedder()
    result = await embedder.embed_documents(["abc"])
    assert type(result.error) is EmbeddingError and str(result.error) == message and result.error.__cause__ is None
    assert (embedder._model is None) == ("load" in failure)
    assert await embedder.embed_documents(["abc"]) == Ok([[3.0, 1.0]]) and len(fake_st.built) == 1


async def test_a_pool_that_takes_no_work_is_an_err(fake_st):
    embedder = SentenceTransformerEmbedder()
    embedder._executor.shutdown()
    result = await embedder.embed_query("x")
    assert type(result.error) is EmbeddingError and str(result.error) == "cannot schedule new futures after shutdown"


async def test_calls_reach_the_model_one_at_a_time_in_submission_order(fake_st):
    busy, peak, lock = [0], [0], threading.Lock()

    def occupy(texts):
        with lock:
            busy[0] += 1
            peak[0] = max(peak[0], busy[0])
        time.sleep(0.005)
        with lock:
            busy[0] -= 1

    fake_st.on_encode = occupy
    embedder = SentenceTransformerEmbedder()
    calls = [embedder.embed_documents(["a" * i]) if i % 2 else embedder.embed_query("a" * i) for i in range(8)]
    results = await asyncio.gather(*calls)
    assert [c[0] for c in fake_st.calls] == [["a" * i] for i in range(8)]
    assert results[3] == Ok([[3.0, 3.0]]) and results[4] == Ok([4.0, 4.0])
    assert peak[0] == 1 and len(fake_st.built) == 1  # concurrent first calls still load once


async def test_two_instances_run_side_by_side(fake_st):
    meet = threading.Barrier(2, timeout=10)
    fake_st.on_encode = lambda texts: meet.wait()
    a, b = SentenceTransformerEmbedder(), SentenceTransformerEmbedder()
    assert all(isinstance(r, Ok) for r in await asyncio.gather(a.embed_query("x"), b.embed_query("y")))


async def test_the_event_loop_keeps_running_while_the_model_loads_and_encodes(fake_st):
    # The load and the encoding each wait for the event loop to tick: run on the loop's own
    # thread, they would wait in vain and the call would fail.
    ticked = threading.Event()

    def wait_for_a_tick(*_):
        ticked.clear()
        if not ticked.wait(10):
            raise TimeoutError("the event loop did not run while the model worked")

    fake_st.on_load = wait_for_a_tick
    fake_st.on_encode = wait_for_a_tick

    async def ticker():
        while True:
            await asyncio.sleep(0.001)
            ticked.set()

    ticking = asyncio.ensure_future(ticker())
    try:
        assert isinstance(await SentenceTransformerEmbedder().embed_query("x"), Ok)
    finally:
        ticking.cancel()


async def test_cancelling_the_caller_propagates_and_the_encoding_runs_to_its_end(fake_st):
    started, release, finished = threading.Event(), threading.Event(), threading.Event()

    def slow(texts):
        started.set()
        release.wait(10)
        finished.set()

    fake_st.on_encode = slow
    embedder = SentenceTransformerEmbedder()
    task = asyncio.ensure_future(embedder.embed_documents(["x"]))
    assert await asyncio.get_running_loop().run_in_executor(None, started.wait, 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not finished.is_set()
    release.set()
    assert isinstance(await embedder.embed_query("y"), Ok)
    assert finished.is_set() and len(fake_st.calls) == 2


async def test_a_failing_loop_lookup_raises_to_the_caller(fake_st, monkeypatch):
    def no_loop():
        raise RuntimeError("There is no current event loop")

    embedder = SentenceTransformerEmbedder()
    monkeypatch.setattr(asyncio, "get_event_loop", no_loop)
    try:
        with pytest.raises(RuntimeError, match="no current event loop"):
            await embedder.embed_query("x")
    finally:
        monkeypatch.undo()
    assert fake_st.built == []


# ---- the real library and the real all-MiniLM-L6-v2 model -------------------------------------


def cosine(u, v):
    return sum(a * b for a, b in zip(u, v)) / math.sqrt(sum(a * a for a in u) * sum(b * b for b in v))


async def test_real_model_embeds_texts_by_meaning(minilm):
    embedder = SentenceTransformerEmbedder(str(minilm))
    texts = ["A cat sleeps on the warm windowsill.", "The kitten naps in the sun by the window.",
             "Interest rates rose again this quarter."]
    docs = await embedder.embed_documents(texts)
    assert isinstance(docs, Ok) and len(docs.value) == 3
    assert all(len(v) == 384 and all(type(x) is float for x in v) for v in docs.value)
    cat, kitten, rates = docs.value
    assert cosine(cat, kitten) > cosine(cat, rates) + 0.3
    query = await embedder.embed_query(texts[1])
    assert query.value == pytest.approx(kitten, abs=1e-5)
    assert await embedder.embed_documents([]) == Ok([])


async def test_real_library_reports_a_broken_model_and_loads_once_it_is_repaired(minilm, tmp_path):
    model = tmp_path / "model"
    model.mkdir()
    (model / "modules.json").write_text("not json")
    embedder = SentenceTransformerEmbedder(str(model))
    failed = await embedder.embed_query("hello")
    assert type(failed.error) is EmbeddingError and str(failed.error) and embedder._model is None
    shutil.rmtree(model)
    shutil.copytree(minilm, model)
    repaired = await embedder.embed_query("hello")
    assert isinstance(repaired, Ok) and len(repaired.value) == 384 and embedder._model is not None

    # a name that is neither on disk nor fetchable (the hub is offline) fails the same way
    absent = await SentenceTransformerEmbedder(str(tmp_path / "absent")).embed_documents(["x"])
    assert type(absent.error) is EmbeddingError and "absent" in str(absent.error)


async def test_real_model_leaves_the_event_loop_ticking(minilm):
    ticks, spans = [], {}

    class Watched(SentenceTransformerEmbedder):
        """Counts the loop's ticks while the worker loads the model and while it encodes."""

        def _load(self):
            start, first = len(ticks), self._model is None
            model = super()._load()
            if first:
                spans.setdefault("load", len(ticks) - start)
            return model

        def _encode_sync(self, texts):
            start = len(ticks)
            vectors = super()._encode_sync(texts)
            spans["encode"] = len(ticks) - start
            return vectors

    async def ticker():
        while True:
            await asyncio.sleep(0.002)
            ticks.append(None)

    ticking = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.01)
    try:
        result = await Watched(str(minilm)).embed_documents([f"sentence number {i}" for i in range(256)])
    finally:
        ticking.cancel()
    assert isinstance(result, Ok) and len(result.value) == 256
    # Run on the loop's own thread, either step would see no tick at all.
    assert spans["load"] >= 3 and spans["encode"] >= 3, spans

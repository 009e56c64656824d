"""HuggingFaceEmbedder: a recording stand-in for `transformers` for the exact library calls, the
worker thread, retries, failures and the pooling; then a real feature-extraction pipeline over a
tiny random BERT whose WordPiece vocabulary and weights the test writes itself (no download: the
hub is kept offline)."""

import asyncio
import math
import os
import statistics
import sys
import threading
import types
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction
from pathlib import Path

import pytest

os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fakes"))
from embedder_package import reach_embedder_modules  # noqa: E402

reach_embedder_modules()

import quenlo.infrastructure.embedders.huggingface_embedder as module  # noqa: E402
from quenlo.domain.interfaces.embedder import BaseEmbedder  # noqa: E402
from quenlo.infrastructure.embedders.huggingface_embedder import HuggingFaceEmbedder  # noqa: E402
from quenlo.shared.errors import EmbeddingError  # noqa: E402
from quenlo.shared.registry import AdapterRegistry  # noqa: E402
from quenlo.shared.result import Err, Ok  # noqa: E402

INSTALL = "Install 'transformers' and 'torch' to use HuggingFaceEmbedder."


def reference(answer):
    """The pooling, as the host computes it."""
    return [statistics.mean(column) for column in zip(*answer[0])]


def token_rows(text):
    """A feature-extraction answer for one text: one row per character (a space for ""), three
    features per row."""
    return [[[ord(c) / 7, i / 3, 0.1 * len(text)] for i, c in enumerate(text or " ")]]


class FakeTransformers:
    """`transformers` with a `pipeline` factory that records every construction and every call
    (with the thread it ran on), and whose answers and failures a test sets."""

    def __init__(self):
        self.built = []  # (args, kwargs, thread)
        self.calls = []  # (args, kwargs, thread)
        self.load_failures = []  # raised by the next constructions, in order
        self.answer = token_rows
        self.on_call = lambda text: None
        lib = self

        def pipeline(*args, **kwargs):
            if lib.load_failures:
                raise lib.load_failures.pop(0)
            lib.built.append((args, kwargs, threading.get_ident()))

            def extract(*args, **kwargs):
                lib.calls.append((args, kwargs, threading.get_ident()))
                lib.on_call(args[0])
                return lib.answer(args[0])

            return extract

        self.module = types.ModuleType("transformers")
        self.module.pipeline = pipeline

    @property
    def texts(self):
        return [args[0] for args, _, _ in self.calls]

    @property
    def threads(self):
        return {t for _, _, t in self.built} | {t for _, _, t in self.calls}


@pytest.fixture
def fake(monkeypatch):
    lib = FakeTransformers()
    monkeypatch.setitem(sys.modules, "transformers", lib.module)
    return lib


# ---- construction ---------------------------------------------------------------------------------


def test_construction_loads_nothing(monkeypatch):
    monkeypatch.setitem(sys.modules, "transformers", None)  # nothing may import it yet
    embedder = HuggingFaceEmbedder()
    assert isinstance(embedder, BaseEmbedder)
    assert (embedder._model_name, embedder._device, embedder._pipeline) == (
        "sentence-transformers/all-MiniLM-L6-v2", "cpu", None)
    assert isinstance(embedder._executor, ThreadPoolExecutor) and embedder._executor._max_workers == 1
    other = HuggingFaceEmbedder("my/model", "cuda:1")
    assert (other._model_name, other._device) == ("my/model", "cuda:1")
    assert other._executor is not embedder._executor
    assert HuggingFaceEmbedder.__doc__ == (
        "Local embedder using a HuggingFace transformers feature-extraction pipeline.\n"
        "Loads lazily; blocking inference runs in a threadpool.\n"
        "Pattern: Adapter.")


@pytest.mark.parametrize("args, kwargs", [((), {"model": "x"}), ((), {"api_key": "k"}), (("a", "cpu", "extra"), {})])
def test_anything_but_model_name_and_device_is_a_type_error(args, kwargs):
    with pytest.raises(TypeError):
        HuggingFaceEmbedder(*args, **kwargs)
    if kwargs:
        with pytest.raises(TypeError):
            AdapterRegistry.embedder().create("huggingface", **kwargs)


def test_creation_by_name():
    embedder = AdapterRegistry.embedder().create("huggingface")
    assert type(embedder) is HuggingFaceEmbedder
    assert (embedder._model_name, embedder._device) == ("sentence-transformers/all-MiniLM-L6-v2", "cpu")


# ---- the library calls, on the worker -------------------------------------------------------------


async def test_the_pipeline_is_built_once_on_the_worker_and_called_once_per_text(fake):
    embedder = HuggingFaceEmbedder("some/model", "cpu")
    texts = ["one", "two", "one"]
    assert await embedder.embed_documents(texts) == Ok([reference(token_rows(t)) for t in texts])
    assert await embedder.embed_query("three") == Ok(reference(token_rows("three")))
    assert [(a, k) for a, k, _ in fake.built] == [(("feature-extraction",), {"model": "some/model", "device": "cpu"})]
    assert [(a, k) for a, k, _ in fake.calls] == [(("one",), {}), (("two",), {}), (("one",), {}), (("three",), {})]
    assert len(fake.threads) == 1 and threading.get_ident() not in fake.threads
    assert embedder._pipeline is not None


async def test_an_empty_list_loads_the_pipeline_first(fake):
    embedder = HuggingFaceEmbedder()
    assert await embedder.embed_documents([]) == Ok([])
    assert len(fake.built) == 1 and fake.calls == []
    fake.load_failures.append(OSError("no such model"))
    fresh = HuggingFaceEmbedder()
    result = await fresh.embed_documents([])
    assert isinstance(result, Err) and str(result.error) == "no such model"


async def test_a_failed_load_is_an_err_and_the_next_call_tries_again(fake):
    embedder = HuggingFaceEmbedder("gated/model")
    fake.load_failures.append(OSError("gated/model is not a local folder"))
    first = await embedder.embed_query("x")
    assert isinstance(first, Err) and type(first.error) is EmbeddingError
    assert str(first.error) == "gated/model is not a local folder"
    assert embedder._pipeline is None
    assert await embedder.embed_query("x") == Ok(reference(token_rows("x")))
    assert len(fake.built) == 1


@pytest.mark.parametrize("missing", ["module", "lazy-name", "no-name"])
async def test_without_transformers_every_call_is_the_install_err(fake, monkeypatch, missing):
    if missing == "module":
        monkeypatch.setitem(sys.modules, "transformers", None)
    else:
        broken = types.ModuleType("transformers")

        def __getattr__(name):  # the library's lazy loading, failing for want of torch
            if missing == "lazy-name":
                raise ModuleNotFoundError("No module named 'torch'")
            raise AttributeError(name)

        broken.__getattr__ = __getattr__
        monkeypatch.setitem(sys.modules, "transformers", broken)
    embedder = HuggingFaceEmbedder()
    for _ in range(2):
        for result in (await embedder.embed_documents(["x"]), await embedder.embed_query("x")):
            assert isinstance(result, Err) and str(result.error) == INSTALL
    assert embedder._pipeline is None
    # the cause is chained on the worker, where the message is made
    with pytest.raises(ImportError, match=INSTALL) as raised:
        embedder._load()
    assert isinstance(raised.value.__cause__, ImportError)
    monkeypatch.setitem(sys.modules, "transformers", fake.module)
    assert await embedder.embed_query("x") == Ok(reference(token_rows("x")))


async def test_a_failure_on_the_last_text_fails_the_whole_call(fake):
    def fail_on_last(text):
        if text == "last":
            raise RuntimeError("CUDA out of memory")

    fake.on_call = fail_on_last
    result = await HuggingFaceEmbedder().embed_documents(["first", "second", "last"])
    assert isinstance(result, Err) and str(result.error) == "CUDA out of memory"
    assert fake.texts == ["first", "second", "last"]


async def test_embed_query_goes_through_the_instance_embed_documents(fake):
    failure = Err(EmbeddingError("from the subclass"))
    seen = []

    class Traced(HuggingFaceEmbedder):
        async def embed_documents(self, texts):
            seen.append(texts)
            return failure

    assert await Traced().embed_query("q") is failure
    assert seen == [["q"]]
    plain = HuggingFaceEmbedder()
    assert (await plain.embed_query("same")).value == (await plain.embed_documents(["same"])).value[0]


async def test_calls_reach_the_model_one_at_a_time_in_submission_order(fake):
    embedder = HuggingFaceEmbedder()
    active, overlaps = [0], []

    def slow(text):
        active[0] += 1
        overlaps.append(active[0])
        threading.Event().wait(0.01)
        active[0] -= 1

    fake.on_call = slow
    results = await asyncio.gather(embedder.embed_documents(["a1", "a2"]), embedder.embed_query("b"),
                                   embedder.embed_documents(["c"]))
    assert [r.value for r in results] == [[reference(token_rows("a1")), reference(token_rows("a2"))],
                                          reference(token_rows("b")), [reference(token_rows("c"))]]
    assert fake.texts == ["a1", "a2", "b", "c"] and max(overlaps) == 1


async def test_the_event_loop_keeps_running_while_the_worker_computes(fake):
    release = threading.Event()
    fake.on_call = lambda text: release.wait(10)
    task = asyncio.ensure_future(HuggingFaceEmbedder().embed_query("x"))
    for _ in range(5):
        await asyncio.sleep(0)  # the loop turns while the worker is blocked
    assert not task.done()
    release.set()
    assert await asyncio.wait_for(task, 10) == Ok(reference(token_rows("x")))


async def test_cancellation_propagates_and_the_started_call_finishes_on_the_worker(fake):
    embedder = HuggingFaceEmbedder()
    started, release = threading.Event(), threading.Event()

    def blocking(text):
        started.set()
        release.wait(10)

    fake.on_call = blocking
    task = asyncio.ensure_future(embedder.embed_documents(["x"]))
    await asyncio.get_running_loop().run_in_executor(None, started.wait, 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    release.set()
    fake.on_call = lambda text: None
    assert await embedder.embed_query("y") == Ok(reference(token_rows("y")))
    assert fake.texts == ["x", "y"]


async def test_a_pool_that_refuses_work_is_an_err(fake):
    embedder = HuggingFaceEmbedder()
    embedder._executor.shutdown()
    result = await embedder.embed_documents(["x"])
    assert isinstance(result, Err) and "shutdown" in str(result.error)


async def test_a_failing_loop_lookup_raises_to_the_caller(monkeypatch):
    def no_loop():
        raise RuntimeError("no current event loop")

    monkeypatch.setattr(module, "asyncio", types.SimpleNamespace(get_event_loop=no_loop))
    with pytest.raises(RuntimeError, match="no current event loop"):
        await HuggingFaceEmbedder().embed_documents(["x"])


# ---- pooling ----------------------------------------------------------------------------------------


def gaussian_rows(tokens, width, seed):
    import random

    rng = random.Random(seed)
    return [[[rng.gauss(0, 1) for _ in range(width)] for _ in range(tokens)]]


def magnitude_rows(seed):
    import random

    rng = random.Random(seed)
    return [[[rng.uniform(-1, 1) * 10.0 ** rng.randint(-300, 300) for _ in range(6)] for _ in range(rng.randint(2, 30))]]


POOLING_CASES = {
    "gaussian 20x64": gaussian_rows(20, 64, 1),
    "gaussian 1x8": gaussian_rows(1, 8, 2),
    "magnitudes a": magnitude_rows(3),
    "magnitudes b": magnitude_rows(4),
    "cancellation": [[[1e308, 0.1], [1e308, 0.2], [-1e308, 0.3]]],
    "subnormals": [[[5e-324, -0.0], [5e-324, 0.0], [0.0, 0.0], [5e-324, -0.0]]],
    "rows of unequal length": [[[1.0, 2.0, 3.0], [4.0, 5.0], [6.0, 7.0, 8.0, 9.0]]],
    "no tokens": [[]],
    "tokens without features": [[[], []]],
    "ints": [[[1, 2], [2, 3]]],
    "ints and floats": [[[1, 2.5], [2, 3]]],
    "fractions": [[[Fraction(1, 3), 1.0], [Fraction(1, 6), 2.0]]],
    "tuples": [[(0.1, 0.2), (0.3, 0.4)]],
    "a nan": [[[float("nan"), 1.0], [2.0, 3.0]]],
    "an infinity": [[[float("inf"), 1.0], [2.0, 3.0]]],
    "a float subclass": [[[type("F", (float,), {})(1.5), 1.0], [2.0, 3.0]]],
}


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("case", list(POOLING_CASES))
async def test_pooling_is_the_mean_of_each_column_of_the_first_element(fake, case):
    answer = POOLING_CASES[case]
    fake.answer = lambda text: answer
    (vector,) = (await HuggingFaceEmbedder().embed_documents(["t"])).value
    expected = reference(answer)
    assert len(vector) == len(expected)
    assert all(same(a, b) for a, b in zip(vector, expected)), (vector, expected)


async def test_pooling_uses_the_module_mean(fake, monkeypatch):
    monkeypatch.setattr(module, "mean", statistics.median)
    fake.answer = lambda text: [[[1.0, 10.0], [2.0, 20.0], [9.0, 90.0]]]
    assert await HuggingFaceEmbedder().embed_query("t") == Ok([2.0, 20.0])


@pytest.mark.parametrize("answer", [[], [[[1.0], "ab"]]], ids=["no-first-element", "a-text-entry"])
async def test_an_answer_the_pooling_cannot_read_is_an_err_with_the_host_text(fake, answer):
    with pytest.raises(Exception) as raised:  # the host's own words for it, on this interpreter
        reference(answer)
    fake.answer = lambda t: answer
    result = await HuggingFaceEmbedder().embed_query("t")
    assert isinstance(result, Err) and str(result.error) == str(raised.value)


# ---- a real pipeline ------------------------------------------------------------------------------

VOCABULARY = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "a", "cat", "dog", "sat", "on", "mat",
              "hello", "world", "rag", "query", "##s", "##ing", "##ed", "."]
HIDDEN = 16


@pytest.fixture(scope="session")
def tiny_bert(tmp_path_factory):
    """A directory holding a randomly initialised two-layer BERT and its WordPiece tokenizer."""
    transformers = pytest.importorskip(
        "transformers", reason="transformers (with torch) is not installed: CI installs it for Python 3.11 only")
    torch = pytest.importorskip("torch", reason="torch is not installed: CI installs it for Python 3.11 only")
    folder = tmp_path_factory.mktemp("tiny-bert")
    (folder / "vocab.txt").write_text("\n".join(VOCABULARY) + "\n")
    torch.manual_seed(1234)
    config = transformers.BertConfig(vocab_size=len(VOCABULARY), hidden_size=HIDDEN, num_hidden_layers=2,
                                     num_attention_heads=2, intermediate_size=32, max_position_embeddings=64)
    transformers.BertModel(config).eval().save_pretrained(folder)
    transformers.BertTokenizer(str(folder / "vocab.txt")).save_pretrained(folder)
    return folder


async def test_a_real_feature_extraction_pipeline(tiny_bert):
    import transformers

    embedder = HuggingFaceEmbedder(str(tiny_bert), "cpu")
    texts = ["the cat sat on the mat.", "hello world", "the cat sat on the mat.", "unknown words here", ""]
    result = await embedder.embed_documents(texts)
    assert isinstance(result, Ok), result
    vectors = result.value
    direct = transformers.pipeline("feature-extraction", model=str(tiny_bert), device="cpu")
    assert vectors == [reference(direct(t)) for t in texts]
    assert all(len(v) == HIDDEN and all(isinstance(x, float) for x in v) for v in vectors)
    assert vectors[0] == vectors[2] and vectors[0] != vectors[1]
    assert await embedder.embed_query("hello world") == Ok(vectors[1])
    assert type(embedder._pipeline).__name__ == "FeatureExtractionPipeline"


async def test_a_real_pipeline_for_a_model_that_is_not_there(tiny_bert, tmp_path):
    embedder = HuggingFaceEmbedder(str(tmp_path / "absent-model"))
    result = await embedder.embed_query("x")
    assert isinstance(result, Err) and type(result.error) is EmbeddingError and str(result.error)
    assert embedder._pipeline is None

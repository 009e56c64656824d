import asyncio
import inspect
import math
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.interfaces.reranker import BaseReranker
from quenlo.infrastructure.rerankers.cross_encoder import CrossEncoderReranker
from quenlo.shared.errors import RerankError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok

INSTALL = "Install 'sentence-transformers' to use CrossEncoderReranker."


class Scores:
    """What predict gives: an array-like whose tolist is the plain list."""

    def __init__(self, values):
        self.values = values

    def tolist(self):
        return list(self.values)


def chunks(*names):
    return [Chunk(id=n, content=n, document_id="d", score=-1.0, metadata={"name": n}) for n in names]


def scored_by(table):
    """Scores that the fake model gives each text (the text is the chunk's id here)."""
    return lambda pairs: Scores([table[text] for _, text in pairs])


def test_construction_stores_settings_and_loads_nothing(monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    reranker = CrossEncoderReranker()
    assert list(vars(reranker)) == ["_model_name", "_device", "_model", "_executor"]
    assert (reranker._model_name, reranker._device, reranker._model) == ("cross-encoder/ms-marco-MiniLM-L-6-v2", "cpu", None)
    assert isinstance(reranker._executor, ThreadPoolExecutor) and reranker._executor._max_workers == 1
    assert CrossEncoderReranker()._executor is not reranker._executor
    assert (CrossEncoderReranker("/m", "cuda:1")._model_name, CrossEncoderReranker(device="mps")._device) == ("/m", "mps")
    assert isinstance(reranker, BaseReranker)
    assert list(inspect.signature(CrossEncoderReranker).parameters) == ["model_name", "device"]


@pytest.mark.parametrize("kwargs", [{"model": "x"}, {"api_key": "k"}, {"model_name": "m", "top_n": 3}])
def test_other_keywords_are_refused_directly_and_through_the_registry(kwargs):
    with pytest.raises(TypeError):
        CrossEncoderReranker(**kwargs)
    with pytest.raises(TypeError):
        AdapterRegistry.reranker().create("cross-encoder", **kwargs)


def test_registered_as_cross_encoder():
    registry = AdapterRegistry.reranker()
    assert registry._factories["cross-encoder"] is CrossEncoderReranker
    made = registry.create("cross-encoder", model_name="/models/ce", device="cpu:0")
    assert type(made) is CrossEncoderReranker and (made._model_name, made._device) == ("/models/ce", "cpu:0")


@pytest.mark.parametrize(
    "table, top_n, threshold, expected",
    [
        ({"A": 0.2, "B": 0.9, "C": 0.9, "D": 0.5}, 2, 0.0, [("B", 0.9), ("C", 0.9)]),  # ties keep input order
        ({"A": 0.9, "B": 0.7, "C": 0.5, "D": 0.4}, 3, 0.6, [("A", 0.9), ("B", 0.7)]),
        ({"A": 0.5, "B": 0.4999}, 5, 0.5, [("A", 0.5)]),  # equal to the threshold passes
        ({"A": -0.1, "B": 0.0, "C": 3.5}, 5, None, [("C", 3.5), ("B", 0.0)]),  # default threshold 0.0
        ({"A": 0.3, "B": 0.6}, 0, 0.0, []),
        ({"A": 0.3, "B": 0.6, "C": 0.1}, 10, 0.2, [("B", 0.6), ("A", 0.3)]),
        # the cut comes before the threshold: -1 drops the lowest of all, not of those that pass
        ({"A": 0.9, "B": 0.1, "C": 0.8}, -1, 0.5, [("A", 0.9), ("C", 0.8)]),
        ({"A": 0.9, "B": 0.8, "C": 0.7}, -2, 0.0, [("A", 0.9)]),
        ({"A": -4.0, "B": 7.25, "C": 1.5}, 3, -5.0, [("B", 7.25), ("C", 1.5), ("A", -4.0)]),  # raw logits, untouched
    ],
)
async def test_sort_then_cut_then_threshold(fake_st, table, top_n, threshold, expected):
    given = chunks(*table)
    fake_st.scores = scored_by(table)
    extra = {} if threshold is None else {"score_threshold": threshold}
    result = await CrossEncoderReranker().arerank(query="q", chunks=given, top_n=top_n, **extra)
    assert isinstance(result, Ok)
    assert [(c.id, c.score) for c in result.value] == expected
    assert all(c.score == -1.0 for c in given)  # the inputs keep their scores
    by_id = {c.id: c for c in given}
    for out in result.value:
        assert out is not by_id[out.id] and out.metadata is by_id[out.id].metadata


async def test_a_nan_score_never_passes_and_sorting_stays_defined(fake_st):
    fake_st.scores = scored_by({"A": float("nan"), "B": 0.4, "C": 0.9})
    result = await CrossEncoderReranker().arerank("q", chunks("A", "B", "C"), 5, float("-inf"))
    assert isinstance(result, Ok)
    assert sorted(c.id for c in result.value) == ["B", "C"] and not any(math.isnan(c.score) for c in result.value)


async def test_fewer_scores_than_chunks_rank_only_the_scored(fake_st):
    fake_st.scores = lambda pairs: Scores([0.1, 0.7])
    result = await CrossEncoderReranker().arerank("q", chunks("A", "B", "C"), 5)
    assert [(c.id, c.score) for c in result.value] == [("B", 0.7), ("A", 0.1)]


async def test_one_predict_of_query_text_pairs_on_the_instances_worker(fake_st):
    reranker = CrossEncoderReranker("/models/ce", "cpu:0")
    given = [Chunk(id=str(i), content=f"text {i}", document_id="d") for i in range(3)]
    await reranker.arerank("the query", given, 3)
    await reranker.arerank("again", given[:1], 3)
    assert [(args, kwargs) for args, kwargs, _ in fake_st.built] == [(("/models/ce",), {"device": "cpu:0"})]
    (first, args, kwargs, thread), (second, _, _, thread2) = fake_st.calls
    assert first == [("the query", "text 0"), ("the query", "text 1"), ("the query", "text 2")]
    assert all(type(p) is tuple for p in first) and type(first) is list
    assert (args, kwargs) == ((), {})  # the library's own defaults
    assert second == [("again", "text 0")]
    assert thread == thread2 == fake_st.built[0][2] != threading.get_ident()


async def test_empty_input_needs_no_library_and_no_job(monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    reranker = CrossEncoderReranker()
    reranker._executor = None  # any attempt to hand over a job would fail
    result = await reranker.arerank("q", [], 3)
    assert result == Ok([]) and reranker._model is None


async def test_missing_library_is_an_err_until_it_can_be_imported(fake_st, monkeypatch):
    reranker = CrossEncoderReranker()
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    for _ in range(2):
        result = await reranker.arerank("q", chunks("A"), 1)
        assert isinstance(result, Err) and type(result.error) is RerankError and str(result.error) == INSTALL
    assert reranker._model is None
    monkeypatch.setitem(sys.modules, "sentence_transformers", fake_st.module)
    assert [c.id for c in (await reranker.arerank("q", chunks("A"), 1)).value] == ["A"]
    assert len(fake_st.built) == 1


async def test_failed_load_and_failed_predict_are_errs_with_the_exceptions_text(fake_st):
    reranker = CrossEncoderReranker()
    fake_st.load_failures = [OSError("no such model: /nowhere")]
    result = await reranker.arerank("q", chunks("A"), 1)
    assert isinstance(result, Err) and str(result.error) == "no such model: /nowhere"
    assert reranker._model is None

    def broken(pairs):
        raise ValueError("tensor shape mismatch")

    fake_st.on_predict = broken
    result = await reranker.arerank("q", chunks("A"), 1)
    assert isinstance(result, Err) and str(result.error) == "tensor shape mismatch"
    assert reranker._model is not None  # the load went through; only predict failed
    fake_st.on_predict = lambda pairs: None
    assert isinstance(await reranker.arerank("q", chunks("A"), 1), Ok)
    assert len(fake_st.built) == 1


@pytest.mark.parametrize(
    "given, top_n, scores, error",
    [
        ([object()], 1, [0.5], AttributeError),  # a chunk without content
        (chunks("A", "B"), "2", [0.5, 0.4], TypeError),  # a top_n that is not an integer
        (chunks("A", "B"), 2, [0.5, "high"], TypeError),  # scores that cannot be compared
    ],
)
async def test_faults_of_the_caller_are_raised_not_wrapped(fake_st, given, top_n, scores, error):
    fake_st.scores = lambda pairs: Scores(scores)
    with pytest.raises(error):
        await CrossEncoderReranker().arerank("q", given, top_n)


async def test_the_loop_keeps_running_while_the_model_scores(fake_st):
    started, release = threading.Event(), threading.Event()

    def slow(pairs):
        started.set()
        assert release.wait(10)

    fake_st.on_predict = slow
    reranker = CrossEncoderReranker()
    task = asyncio.ensure_future(reranker.arerank("q", chunks("A", "B"), 2))
    ticks = 0
    while not started.is_set():
        await asyncio.sleep(0.001)
    for _ in range(5):  # the loop serves other work while predict is blocked
        await asyncio.sleep(0)
        ticks += 1
    assert ticks == 5 and not task.done()
    release.set()
    assert isinstance(await asyncio.wait_for(task, 10), Ok)


async def test_concurrent_calls_share_one_load_and_run_one_at_a_time(fake_st):
    inside, overlap = [0], []

    def track(pairs):
        inside[0] += 1
        overlap.append(inside[0])
        threading.Event().wait(0.01)
        inside[0] -= 1

    fake_st.on_predict = track
    reranker = CrossEncoderReranker()
    results = await asyncio.wait_for(
        asyncio.gather(*(reranker.arerank(f"q{i}", chunks("A", "B"), 2) for i in range(4))), 30)
    assert all(isinstance(r, Ok) and len(r.value) == 2 for r in results)
    assert len(fake_st.built) == 1 and overlap == [1, 1, 1, 1]
    assert [pairs[0][0] for pairs, _, _, _ in fake_st.calls] == ["q0", "q1", "q2", "q3"]


async def test_cancelling_the_caller_passes_through(fake_st):
    started, release = threading.Event(), threading.Event()
    fake_st.on_predict = lambda pairs: (started.set(), release.wait(10))
    task = asyncio.ensure_future(CrossEncoderReranker().arerank("q", chunks("A"), 1))
    while not started.is_set():
        await asyncio.sleep(0.001)
    task.cancel()
    try:
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 10)
    finally:
        release.set()


# ---- a real, tiny cross-encoder ---------------------------------------------------------------

WORDS = ["paris", "is", "the", "capital", "of", "france", "berlin", "germany", "cheese", "what", "city", "rain"]


@pytest.fixture(scope="module")
def tiny_cross_encoder(tmp_path_factory):
    """A one-layer BERT cross-encoder with random (seeded) weights and a word vocabulary, built and
    saved here; loaded by its path."""
    if sys.version_info[:2] != (3, 11):
        pytest.skip("the real model runs on Python 3.11 only (CI installs sentence-transformers and torch there)")
    pytest.importorskip("sentence_transformers", reason="sentence-transformers is not installed")
    import torch
    from transformers import BertConfig, BertForSequenceClassification, BertTokenizerFast

    path = tmp_path_factory.mktemp("tiny-cross-encoder")
    vocab = path / "vocab.txt"
    vocab.write_text("\n".join(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", *WORDS]) + "\n")
    tokenizer = BertTokenizerFast(vocab_file=str(vocab))
    torch.manual_seed(7)
    config = BertConfig(vocab_size=len(WORDS) + 5, hidden_size=16, num_hidden_layers=1, num_attention_heads=2,
                        intermediate_size=32, max_position_embeddings=64, num_labels=1)
    BertForSequenceClassification(config).save_pretrained(path)
    tokenizer.save_pretrained(path)
    return str(path)


async def test_a_real_cross_encoder_loaded_by_path(tiny_cross_encoder):
    from sentence_transformers import CrossEncoder

    texts = ["paris is the capital of france", "cheese", "berlin is the capital of germany", "rain rain", "what city"]
    given = [Chunk(id=str(i), content=t, document_id="d", metadata={"i": i}) for i, t in enumerate(texts)]
    query = "what is the capital of france"
    expected = CrossEncoder(tiny_cross_encoder, device="cpu").predict([(query, t) for t in texts]).tolist()
    reranker = CrossEncoderReranker(tiny_cross_encoder)

    result = await reranker.arerank(query, given, top_n=10, score_threshold=float("-inf"))
    assert isinstance(result, Ok)
    ranked = sorted(range(len(texts)), key=lambda i: expected[i], reverse=True)
    assert [c.id for c in result.value] == [str(i) for i in ranked]
    assert [c.score for c in result.value] == pytest.approx([expected[i] for i in ranked], abs=1e-6)

    cut = await reranker.arerank(query, given, top_n=3, score_threshold=expected[ranked[1]])
    assert [c.id for c in cut.value] == [str(i) for i in ranked[:2]]
    assert reranker._model is not None and type(reranker._model).__name__ == "CrossEncoder"


async def test_a_model_path_that_does_not_exist_is_an_err(tiny_cross_encoder, tmp_path):
    result = await CrossEncoderReranker(str(tmp_path / "absent")).arerank("q", chunks("A"), 1)
    assert isinstance(result, Err) and type(result.error) is RerankError and str(result.error)

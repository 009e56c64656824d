"""The Hugging Face pipeline provider against a recording stand-in for the `transformers` module
(exact library calls, the worker thread, retries, ordering, cancellation, a loop that keeps
running), and against the real library with a tiny GPT-2 built here and saved to a temporary
directory, where transformers and torch are installed (CI installs them for Python 3.11 only)."""

import asyncio
import concurrent.futures
import importlib.util
import os
import sys
import threading
import types

import pytest

from quenlo.infrastructure.llm_providers.hf_pipeline import HuggingFacePipelineProvider
from quenlo.shared.errors import GenerationError
from quenlo.shared.result import Err, Ok

QUESTION = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]
PROMPT = "system: Be brief.\nuser: Hi\nassistant:"
INSTALL = "Install 'transformers' and 'torch' to use HuggingFacePipelineProvider."


class FakeTransformers:
    """`transformers` with a `pipeline` factory that records every construction and generation
    (with the thread it ran on), and whose loading, answer and failures a test sets."""

    def __init__(self):
        self.built = []  # (positional args, keyword items in order, thread id)
        self.calls = []  # (positional args, keyword items in order, thread id)
        self.load_failures = []  # exceptions the next constructions raise, in order
        self.on_load = lambda: None
        self.on_call = lambda prompt: None
        self.answer = lambda prompt: [{"generated_text": "answer to " + prompt.splitlines()[-2]}]
        lib = self

        class Pipeline:
            def __call__(self, *args, **kwargs):
                lib.calls.append((args, list(kwargs.items()), threading.get_ident()))
                lib.on_call(args[0])
                return lib.answer(args[0])

        def pipeline(*args, **kwargs):
            lib.on_load()
            if lib.load_failures:
                raise lib.load_failures.pop(0)
            lib.built.append((args, list(kwargs.items()), threading.get_ident()))
            return Pipeline()

        self.module = types.ModuleType("transformers")
        self.module.pipeline = pipeline

    @property
    def prompts(self):
        return [args[0] for args, _, _ in self.calls]

    @property
    def threads(self):
        return {t for _, _, t in self.built} | {t for _, _, t in self.calls}


@pytest.fixture
def fake_transformers(monkeypatch):
    lib = FakeTransformers()
    monkeypatch.setitem(sys.modules, "transformers", lib.module)
    return lib


class Ticker:
    """Counts the event loop's turns while it runs."""

    def __init__(self):
        self.ticks = 0
        self.task = asyncio.ensure_future(self._run())

    async def _run(self):
        while True:
            self.ticks += 1
            await asyncio.sleep(0)

    def wait_for_ticks(self, count, timeout=30):
        """On a worker thread: blocks until the loop has turned `count` more times. A loop that does
        not turn meanwhile (because the caller blocks it) makes this raise instead of hang."""
        start = self.ticks
        deadline = threading.Event()
        for _ in range(int(timeout * 1000)):
            if self.ticks - start >= count:
                return
            deadline.wait(0.001)
        raise TimeoutError("the event loop did not turn while the model was busy")

    def stop(self):
        self.task.cancel()


# ---- construction and the prompt ---------------------------------------------------------------


def test_constructor_stores_its_arguments_and_makes_its_own_single_worker(monkeypatch):
    monkeypatch.setitem(sys.modules, "transformers", None)  # nothing is imported at construction
    p = HuggingFacePipelineProvider("gpt2", "cuda:1", 64, trust_remote_code=True, model_kwargs={"a": 1})
    assert (p._model_name, p._device, p._max_new_tokens) == ("gpt2", "cuda:1", 64)
    assert p._kwargs == {"trust_remote_code": True, "model_kwargs": {"a": 1}} and p._pipeline is None
    assert isinstance(p._executor, concurrent.futures.ThreadPoolExecutor) and p._executor._max_workers == 1
    defaults = HuggingFacePipelineProvider(model_name="m")
    assert (defaults._device, defaults._max_new_tokens, defaults._kwargs) == ("cpu", 512, {})
    assert defaults._executor is not p._executor


@pytest.mark.parametrize("args, kwargs", [((), {}), (("m", "cpu", 5, "fourth"), {}), ((), {"device": "cpu"})])
def test_constructor_arguments_bind_as_declared(args, kwargs):
    with pytest.raises(TypeError):
        HuggingFacePipelineProvider(*args, **kwargs)


@pytest.mark.parametrize(
    "messages, prompt",
    [
        (QUESTION, PROMPT),
        ([], "\nassistant:"),
        ([{"content": "no role"}, {"role": "assistant"}], "user: no role\nassistant: \nassistant:"),
        ([{"role": None, "content": None}, {"role": "tool", "content": 42}], "None: None\ntool: 42\nassistant:"),
    ],
)
def test_prompt_layout(messages, prompt):
    assert HuggingFacePipelineProvider("m")._format_messages(messages) == prompt


# ---- ainvoke and astream -----------------------------------------------------------------------


async def test_the_pipeline_is_built_once_on_the_worker_and_generates_with_fixed_keywords(fake_transformers):
    p = HuggingFacePipelineProvider("tiny-gpt2", "cpu", 32, torch_dtype="float32")
    assert await p.ainvoke(QUESTION, max_new_tokens=1, temperature=2.0) == Ok("answer to user: Hi")
    assert await p.ainvoke([{"role": "user", "content": "again"}]) == Ok("answer to user: again")
    [(args, keywords, _)] = fake_transformers.built
    assert args == ("text-generation",)
    assert keywords == [("model", "tiny-gpt2"), ("device", "cpu"), ("torch_dtype", "float32")]
    assert [(args, keywords) for args, keywords, _ in fake_transformers.calls] == [
        ((PROMPT,), [("max_new_tokens", 32), ("return_full_text", False)]),
        (("user: again\nassistant:",), [("max_new_tokens", 32), ("return_full_text", False)])]
    [worker] = fake_transformers.threads
    assert worker != threading.get_ident() and p._pipeline is not None


async def test_astream_yields_the_whole_answer_once(fake_transformers):
    fake_transformers.answer = lambda prompt: [{"generated_text": ""}]
    p = HuggingFacePipelineProvider("m")
    assert await p.ainvoke(QUESTION) == Ok("")
    stream = p.astream(QUESTION, temperature=1.0)
    assert len(fake_transformers.calls) == 1  # nothing before the first piece is asked for
    assert [piece async for piece in stream] == [""]


async def test_without_the_library_every_call_is_an_err_until_it_is_importable(fake_transformers, monkeypatch):
    p = HuggingFacePipelineProvider("m")
    with monkeypatch.context() as hidden:
        hidden.setitem(sys.modules, "transformers", None)
        result = await p.ainvoke(QUESTION)
        assert type(result.error) is GenerationError and str(result.error) == INSTALL
        with pytest.raises(GenerationError) as info:
            await p.astream(QUESTION).__anext__()
        assert str(info.value) == INSTALL and info.value.__cause__ is None
        assert p._pipeline is None
    assert await p.ainvoke(QUESTION) == Ok("answer to user: Hi") and len(fake_transformers.built) == 1


async def test_a_failed_load_is_an_err_and_the_next_call_loads_again(fake_transformers):
    fake_transformers.load_failures = [OSError("tiny-gpt2 is not a local folder"), MemoryError("no memory")]
    p = HuggingFacePipelineProvider("tiny-gpt2")
    first, second = await p.ainvoke(QUESTION), await p.ainvoke(QUESTION)
    assert (str(first.error), type(first.error)) == ("tiny-gpt2 is not a local folder", GenerationError)
    assert str(second.error) == "no memory" and p._pipeline is None
    assert await p.ainvoke(QUESTION) == Ok("answer to user: Hi") and len(fake_transformers.built) == 1


async def test_an_extra_named_model_fails_every_load(fake_transformers):
    p = HuggingFacePipelineProvider("m", model="again")
    for _ in range(2):
        result = await p.ainvoke(QUESTION)
        assert "got multiple values for keyword argument 'model'" in str(result.error)
    assert fake_transformers.built == [] and p._pipeline is None


@pytest.mark.parametrize(
    "answer, text",
    [
        (lambda prompt: [], "list index out of range"),
        (lambda prompt: [{"text": "x"}], "'generated_text'"),
        (lambda prompt: 1 / 0, "division by zero"),
    ],
)
async def test_a_failed_generation_is_an_err_with_its_text(fake_transformers, answer, text):
    fake_transformers.answer = answer
    p = HuggingFacePipelineProvider("m")
    result = await p.ainvoke(QUESTION)
    assert isinstance(result, Err) and type(result.error) is GenerationError and str(result.error) == text
    with pytest.raises(GenerationError, match=text):
        await p.astream(QUESTION).__anext__()


@pytest.mark.parametrize("messages, error", [(None, TypeError), (["not a mapping"], AttributeError)])
async def test_malformed_messages_raise_to_the_caller(fake_transformers, messages, error):
    p = HuggingFacePipelineProvider("m")
    with pytest.raises(error):
        await p.ainvoke(messages)
    with pytest.raises(error):
        await p.astream(messages).__anext__()
    assert fake_transformers.calls == []


async def test_a_failing_loop_lookup_raises_to_the_caller(fake_transformers, monkeypatch):
    def no_loop():
        raise RuntimeError("There is no current event loop")

    p = HuggingFacePipelineProvider("m")
    with monkeypatch.context() as patched:
        patched.setattr(asyncio, "get_event_loop", no_loop)
        with pytest.raises(RuntimeError, match="no current event loop"):
            await p.ainvoke(QUESTION)
    assert fake_transformers.built == []


async def test_a_pool_that_refuses_work_is_an_err(fake_transformers):
    p = HuggingFacePipelineProvider("m")
    p._executor.shutdown()
    result = await p.ainvoke(QUESTION)
    assert type(result.error) is GenerationError and "shutdown" in str(result.error)


async def test_calls_of_one_instance_run_one_at_a_time_in_order_and_instances_apart(fake_transformers):
    running, overlaps = set(), []

    def call(prompt):
        overlaps.append(len(running))
        running.add(prompt)
        threading.Event().wait(0.01)
        running.discard(prompt)

    fake_transformers.on_call = call
    one = HuggingFacePipelineProvider("m")
    questions = [[{"role": "user", "content": str(i)}] for i in range(6)]
    results = await asyncio.gather(*(one.ainvoke(q) for q in questions))
    assert [r.value for r in results] == [f"answer to user: {i}" for i in range(6)]
    assert fake_transformers.prompts == [f"user: {i}\nassistant:" for i in range(6)] and set(overlaps) == {0}
    other = HuggingFacePipelineProvider("m")
    await other.ainvoke(QUESTION)
    assert len(fake_transformers.built) == 2 and len(fake_transformers.threads) == 2


async def test_cancelling_a_running_call_lets_it_finish_and_a_queued_one_never_runs(fake_transformers):
    started, release = threading.Event(), threading.Event()

    def call(prompt):
        if prompt.startswith("user: running"):
            started.set()
            assert release.wait(10)

    fake_transformers.on_call = call
    p = HuggingFacePipelineProvider("m")
    running = asyncio.ensure_future(p.ainvoke([{"role": "user", "content": "running"}]))
    assert await asyncio.get_running_loop().run_in_executor(None, started.wait, 10)
    queued = asyncio.ensure_future(p.ainvoke([{"role": "user", "content": "queued"}]))
    await asyncio.sleep(0.05)  # submitted to the worker, behind the running call
    for task in (running, queued):
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    release.set()
    assert await p.ainvoke([{"role": "user", "content": "after"}]) == Ok("answer to user: after")
    assert fake_transformers.prompts == ["user: running\nassistant:", "user: after\nassistant:"]


async def test_the_loop_keeps_running_while_the_model_loads_and_generates(fake_transformers):
    ticker = Ticker()
    fake_transformers.on_load = lambda: ticker.wait_for_ticks(20)
    fake_transformers.on_call = lambda prompt: ticker.wait_for_ticks(20)
    try:
        result = await asyncio.wait_for(HuggingFacePipelineProvider("m").ainvoke(QUESTION), 60)
    finally:
        ticker.stop()
    assert result == Ok("answer to user: Hi")


# ---- the real library and a tiny GPT-2 -------------------------------------------------------------


def _real_library_skip_reason():
    for name in ("transformers", "torch", "tokenizers"):
        if importlib.util.find_spec(name) is None:
            return f"{name} is not installed (CI installs transformers and CPU torch for Python 3.11 only)"
    return None


@pytest.fixture(scope="session")
def tiny_gpt2(tmp_path_factory):
    """A one-layer GPT-2 with a word-level tokenizer, saved to a temporary directory. Its weights are
    set so that greedy decoding always continues with the word "hello"."""
    reason = _real_library_skip_reason()
    if reason:
        pytest.skip(reason)
    os.environ["HF_HUB_OFFLINE"] = "1"  # a local folder is all it may read
    import torch
    from tokenizers import Tokenizer, models, pre_tokenizers
    from transformers import GPT2Config, GPT2LMHeadModel, PreTrainedTokenizerFast

    words = ["<unk>", "<eos>", "system", "user", "assistant", ":", "hello", "brief", "be", "hi", "."]
    vocab = {w: i for i, w in enumerate(words)}
    tokenizer = Tokenizer(models.WordLevel(vocab=vocab, unk_token="<unk>"))
    tokenizer.pre_tokenizer = pre_tokenizers.Whitespace()
    folder = tmp_path_factory.mktemp("tiny-gpt2")
    PreTrainedTokenizerFast(tokenizer_object=tokenizer, unk_token="<unk>", eos_token="<eos>",
                            pad_token="<eos>").save_pretrained(folder)
    config = GPT2Config(vocab_size=len(words), n_positions=256, n_embd=16, n_layer=1, n_head=2,
                        bos_token_id=1, eos_token_id=1, tie_word_embeddings=False)
    model = GPT2LMHeadModel(config)
    with torch.no_grad():
        # the last hidden state is the constant `direction`, and only "hello" scores along it
        direction = torch.linspace(0.5, 1.5, config.n_embd)
        model.transformer.ln_f.weight.zero_()
        model.transformer.ln_f.bias.copy_(direction)
        model.lm_head.weight.zero_()
        model.lm_head.weight[vocab["hello"]] = direction
    model.generation_config.eos_token_id = None
    model.generation_config.do_sample = False
    model.save_pretrained(folder)
    return str(folder)


async def test_real_model_answers_with_the_continuation_alone(tiny_gpt2):
    p = HuggingFacePipelineProvider(tiny_gpt2, max_new_tokens=5)
    assert await p.ainvoke(QUESTION) == Ok("hello hello hello hello hello")
    pipeline = p._pipeline
    assert pipeline is not None and pipeline.task == "text-generation"
    assert [piece async for piece in p.astream(QUESTION, max_new_tokens=1)] == ["hello hello hello hello hello"]
    assert p._pipeline is pipeline  # loaded once


async def test_real_library_reports_a_missing_model_and_loads_once_it_exists(tiny_gpt2, tmp_path):
    folder = tmp_path / "model"
    p = HuggingFacePipelineProvider(str(folder), max_new_tokens=2)
    failed = await p.ainvoke(QUESTION)
    assert type(failed.error) is GenerationError and str(failed.error) and p._pipeline is None
    folder.symlink_to(tiny_gpt2)
    assert await p.ainvoke(QUESTION) == Ok("hello hello")


async def test_real_model_leaves_the_loop_running_while_it_loads_and_generates(tiny_gpt2):
    ticker = Ticker()
    spans = {}

    class Watched(HuggingFacePipelineProvider):
        def _load(self):
            if self._pipeline is not None:
                return self._pipeline
            before = ticker.ticks
            pipeline = super()._load()
            spans["load"] = ticker.ticks - before
            return pipeline

        def _invoke_sync(self, prompt):
            self._load()
            before = ticker.ticks
            text = super()._invoke_sync(prompt)
            spans["completion"] = ticker.ticks - before
            return text

    try:
        result = await Watched(tiny_gpt2, max_new_tokens=200).ainvoke(QUESTION)
    finally:
        ticker.stop()
    assert result == Ok(" ".join(["hello"] * 200))
    # Run on the loop's own thread, either step would see no tick at all.
    assert spans["load"] >= 3 and spans["completion"] >= 3, spans

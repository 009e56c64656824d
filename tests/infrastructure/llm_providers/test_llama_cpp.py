import asyncio
import collections.abc
import inspect
import os
import subprocess
import sys
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor

import pytest

from quenlo.domain.interfaces.llm import BaseLLMProvider
from quenlo.infrastructure.llm_providers.llama_cpp import LlamaCppProvider
from quenlo.shared.errors import GenerationError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok

INSTALL = "Install 'llama-cpp-python' to use LlamaCppProvider."
QUESTION = [{"role": "system", "content": "Answer in one short sentence."},
            {"role": "user", "content": "What is the capital of France?"}]
# Small and single-threaded: the real model's tests stay quick and steady on a busy 2-core machine
# (a full context bounds any completion at a few hundred tokens).
REAL = {"n_ctx": 256, "n_threads": 1, "n_threads_batch": 1, "seed": 7, "verbose": False}


async def collect(agen):
    return [piece async for piece in agen]


class Mapping:
    """A mapping that is not a dict: only its own get is used."""

    def __init__(self, **items):
        self.items = items

    def get(self, key, default=None):
        return self.items.get(key, default)


@pytest.mark.parametrize(
    "messages, prompt",
    [
        (QUESTION, "[SYSTEM]: Answer in one short sentence.\n[USER]: What is the capital of France?\n[ASSISTANT]:"),
        ([], "\n[ASSISTANT]:"),
        ([{"content": "no role"}], "[USER]: no role\n[ASSISTANT]:"),
        ([{"role": "assistant"}], "[ASSISTANT]: \n[ASSISTANT]:"),
        ([{"role": "Tool", "content": None}, {"role": "ß", "content": 4.5}], "[TOOL]: None\n[SS]: 4.5\n[ASSISTANT]:"),
        ([{"role": "user", "content": "two\nlines"}], "[USER]: two\nlines\n[ASSISTANT]:"),
        ((Mapping(role="user", content="x"), Mapping()), "[USER]: x\n[USER]: \n[ASSISTANT]:"),
    ],
)
async def test_the_model_receives_the_prompt_layout(fake_llama, messages, prompt):
    provider = LlamaCppProvider("model.gguf")
    assert provider._format_messages(messages) == prompt
    assert await provider.ainvoke(messages) == Ok("answer to " + prompt.splitlines()[0])
    assert fake_llama.prompts == [prompt]


@pytest.mark.parametrize(
    "messages, error",
    [
        ([{"role": None, "content": "x"}], AttributeError),
        ([["role", "user"]], AttributeError),
        (["user: hi"], AttributeError),
        (42, TypeError),
    ],
)
async def test_a_malformed_message_list_raises_before_anything_runs(fake_llama, messages, error):
    provider = LlamaCppProvider("model.gguf")
    with pytest.raises(error):
        await provider.ainvoke(messages)
    with pytest.raises(error):
        await collect(provider.astream(messages))
    assert fake_llama.built == [] and fake_llama.calls == []


async def test_library_calls_are_exactly_the_stored_settings_and_the_fixed_token_limit(fake_llama):
    provider = LlamaCppProvider("/models/m.gguf", 1024, n_gpu_layers=3, verbose=False, seed=11)
    await provider.ainvoke(QUESTION, max_tokens=5, temperature=0.0, stop=["\n"])
    await collect(provider.astream(QUESTION, max_tokens=5))
    assert fake_llama.built == [
        ([("model_path", "/models/m.gguf"), ("n_ctx", 1024), ("n_gpu_layers", 3), ("verbose", False), ("seed", 11)],
         fake_llama.built[0][1])
    ]
    assert [(args, kwargs) for args, kwargs, _ in fake_llama.calls] == [((fake_llama.prompts[0],), {"max_tokens": 2048})] * 2


def test_construction_stores_settings_and_loads_nothing(monkeypatch):
    monkeypatch.setitem(sys.modules, "llama_cpp", None)  # no library is needed to construct
    provider = LlamaCppProvider("m.gguf")
    assert list(vars(provider)) == ["_model_path", "_n_ctx", "_n_gpu_layers", "_kwargs", "_llm", "_executor"]
    assert (provider._model_path, provider._n_ctx, provider._n_gpu_layers, provider._kwargs, provider._llm) == (
        "m.gguf", 4096, 0, {}, None)
    assert isinstance(provider._executor, ThreadPoolExecutor) and provider._executor._max_workers == 1
    assert LlamaCppProvider("a", 1, 2)._n_gpu_layers == 2
    assert LlamaCppProvider("m.gguf")._executor is not provider._executor
    assert isinstance(provider, BaseLLMProvider)
    assert list(inspect.signature(LlamaCppProvider).parameters) == ["model_path", "n_ctx", "n_gpu_layers", "kwargs"]
    with pytest.raises(TypeError):
        LlamaCppProvider()
    with pytest.raises(TypeError):
        LlamaCppProvider("m.gguf", 1, 2, 3)


def test_it_has_no_registry_key_and_the_package_exports_it():
    import quenlo.infrastructure.llm_providers as providers

    assert providers.LlamaCppProvider is LlamaCppProvider and "LlamaCppProvider" in providers.__all__
    assert "AdapterRegistry" not in providers.__all__
    assert LlamaCppProvider not in AdapterRegistry.llm()._factories.values()
    assert asyncio.iscoroutinefunction(LlamaCppProvider.ainvoke)
    assert isinstance(LlamaCppProvider("m.gguf").astream([]), collections.abc.AsyncGenerator)


def test_importing_and_constructing_leave_the_library_unimported():
    # Where llama-cpp-python is installed, a stray import would show in sys.modules.
    code = ("import sys; import quenlo.infrastructure.llm_providers as p; p.LlamaCppProvider('m.gguf', seed=1);"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('llama_cpp', 'numpy')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "[]\n"


async def test_the_model_loads_once_on_the_worker_on_first_use(fake_llama):
    provider = LlamaCppProvider("m.gguf")
    assert fake_llama.built == []
    for _ in range(3):
        assert isinstance(await provider.ainvoke(QUESTION), Ok)
    assert len(fake_llama.built) == 1 and provider._llm is not None
    # the load and every completion ran on one thread, not the event loop's
    assert len(fake_llama.threads) == 1 and threading.get_ident() not in fake_llama.threads
    other = LlamaCppProvider("m.gguf")
    await other.ainvoke(QUESTION)
    assert len(fake_llama.built) == 2 and other._llm is not provider._llm  # each instance its own model


async def test_a_failed_load_is_an_err_and_is_tried_again(fake_llama):
    fake_llama.load_failures = [ValueError("Failed to load model from file: m.gguf"), MemoryError()]
    provider = LlamaCppProvider("m.gguf")
    first = await provider.ainvoke(QUESTION)
    assert type(first.error) is GenerationError and str(first.error) == "Failed to load model from file: m.gguf"
    assert first.error.__cause__ is None and provider._llm is None
    with pytest.raises(GenerationError) as raised:
        await collect(provider.astream(QUESTION))
    assert str(raised.value) == "" and raised.value.__cause__ is None  # MemoryError() has no text
    assert await provider.ainvoke(QUESTION) == Ok("answer to [SYSTEM]: Answer in one short sentence.")
    assert len(fake_llama.built) == 1


def _module(**attrs):
    module = types.ModuleType("llama_cpp")
    for name, value in attrs.items():
        setattr(module, name, value)
    return module


def _raising_getattr(name):
    raise RuntimeError("the library's native part failed to start")


@pytest.mark.parametrize(
    "installed, message",
    [
        (None, INSTALL),  # not installed
        (_module(), INSTALL),  # installed without the class: `from llama_cpp import Llama` fails
        (_module(__getattr__=_raising_getattr), "the library's native part failed to start"),  # passes as is
    ],
)
async def test_an_unimportable_library_is_reported_on_every_call_until_it_imports(
    fake_llama, monkeypatch, installed, message
):
    monkeypatch.setitem(sys.modules, "llama_cpp", installed)
    provider = LlamaCppProvider("m.gguf")
    for _ in range(2):
        result = await provider.ainvoke(QUESTION)
        assert type(result.error) is GenerationError and str(result.error) == message and provider._llm is None
    with pytest.raises(GenerationError) as raised:
        await collect(provider.astream(QUESTION))
    assert str(raised.value) == message and raised.value.__cause__ is None
    monkeypatch.setitem(sys.modules, "llama_cpp", fake_llama.module)
    assert isinstance(await provider.ainvoke(QUESTION), Ok) and len(fake_llama.built) == 1


def test_load_chains_the_install_message_to_the_import_failure(monkeypatch):
    monkeypatch.setitem(sys.modules, "llama_cpp", None)
    with pytest.raises(ImportError) as raised:
        LlamaCppProvider("m.gguf")._load()
    assert str(raised.value) == INSTALL
    assert isinstance(raised.value.__cause__, ImportError) and raised.value.__suppress_context__


@pytest.mark.parametrize(
    "answer, outcome",
    [
        ({"choices": [{"text": ""}]}, Ok("")),
        ({"choices": [{"text": "Paris.", "index": 0}], "usage": {}}, Ok("Paris.")),
        ({}, Err(GenerationError("'choices'"))),
        ({"choices": []}, Err(GenerationError("list index out of range"))),
        ({"choices": [{"finish_reason": "stop"}]}, Err(GenerationError("'text'"))),
        (None, Err(GenerationError("'NoneType' object is not subscriptable"))),
    ],
)
async def test_the_completion_is_read_from_the_first_choice(fake_llama, answer, outcome):
    fake_llama.answer = lambda prompt: answer
    result = await LlamaCppProvider("m.gguf").ainvoke(QUESTION)
    assert type(result) is type(outcome)
    if isinstance(outcome, Ok):
        assert result == outcome
        assert await collect(LlamaCppProvider("m.gguf").astream(QUESTION)) == [outcome.value]
    else:
        assert type(result.error) is GenerationError and str(result.error) == str(outcome.error)


async def test_a_failing_completion_is_an_err_and_the_model_stays_loaded(fake_llama):
    def fail_once(prompt):
        fake_llama.on_call = lambda prompt: None
        raise RuntimeError("llama_decode returned -1")

    fake_llama.on_call = fail_once
    provider = LlamaCppProvider("m.gguf")
    result = await provider.ainvoke(QUESTION)
    assert type(result.error) is GenerationError and str(result.error) == "llama_decode returned -1"
    assert isinstance(await provider.ainvoke(QUESTION), Ok) and len(fake_llama.built) == 1


async def test_a_pool_that_takes_no_work_is_an_err(fake_llama):
    provider = LlamaCppProvider("m.gguf")
    provider._executor.shutdown()
    result = await provider.ainvoke(QUESTION)
    assert type(result.error) is GenerationError and str(result.error) == "cannot schedule new futures after shutdown"


class Scripted(LlamaCppProvider):
    """ainvoke answers from a script, so astream's handling of each outcome shows alone."""

    def __init__(self, outcome):
        super().__init__("unused.gguf")
        self.outcome = outcome
        self.seen = []

    async def ainvoke(self, messages, **kwargs):
        self.seen.append((messages, kwargs))
        return self.outcome


async def test_astream_yields_the_whole_completion_once_or_raises_without_a_cause():
    ok = Scripted(Ok("one piece"))
    assert await collect(ok.astream(QUESTION, temperature=0.2)) == ["one piece"]
    assert ok.seen == [(QUESTION, {"temperature": 0.2})]

    failed = Scripted(Err(GenerationError("model crashed")))
    pieces = []
    with pytest.raises(GenerationError) as raised:
        async for piece in failed.astream(QUESTION):
            pieces.append(piece)
    assert pieces == [] and str(raised.value) == "model crashed"
    assert raised.value.__cause__ is None and raised.value is not failed.outcome.error

    with pytest.raises(GenerationError, match="^ainvoke returned str, not Ok or Err$"):
        await collect(Scripted("text").astream(QUESTION))


async def test_calls_reach_the_model_one_at_a_time_in_submission_order(fake_llama):
    busy, peak, lock = [0], [0], threading.Lock()

    def occupy(prompt):
        with lock:
            busy[0] += 1
            peak[0] = max(peak[0], busy[0])
        time.sleep(0.005)
        with lock:
            busy[0] -= 1

    fake_llama.on_call = occupy
    provider = LlamaCppProvider("m.gguf")
    results = await asyncio.gather(*(provider.ainvoke([{"content": str(i)}]) for i in range(8)))
    assert results == [Ok(f"answer to [USER]: {i}") for i in range(8)]
    assert fake_llama.prompts == [f"[USER]: {i}\n[ASSISTANT]:" for i in range(8)]
    assert peak[0] == 1 and len(fake_llama.built) == 1  # concurrent first calls still load once


async def test_two_instances_run_side_by_side(fake_llama):
    # Each completion waits until the other one has started: that only ends if they run at once.
    meet = threading.Barrier(2, timeout=10)
    fake_llama.on_call = lambda prompt: meet.wait()
    a, b = LlamaCppProvider("a.gguf"), LlamaCppProvider("b.gguf")
    assert all(isinstance(r, Ok) for r in await asyncio.gather(a.ainvoke(QUESTION), b.ainvoke(QUESTION)))


async def test_the_event_loop_keeps_running_while_the_model_loads_and_completes(fake_llama):
    # The load and the completion each wait for the event loop to tick: run on the loop's own
    # thread, they would wait in vain and the call would fail.
    ticked = threading.Event()

    def wait_for_a_tick(*_):
        ticked.clear()
        if not ticked.wait(10):
            raise TimeoutError("the event loop did not run while the model worked")

    fake_llama.on_load = wait_for_a_tick
    fake_llama.on_call = wait_for_a_tick

    async def ticker():
        while True:
            await asyncio.sleep(0.001)
            ticked.set()

    ticking = asyncio.ensure_future(ticker())
    try:
        assert isinstance(await LlamaCppProvider("m.gguf").ainvoke(QUESTION), Ok)
    finally:
        ticking.cancel()


async def test_cancelling_the_caller_propagates_and_the_completion_runs_to_its_end(fake_llama):
    started, release, finished = threading.Event(), threading.Event(), threading.Event()

    def slow(prompt):
        started.set()
        release.wait(10)
        finished.set()

    fake_llama.on_call = slow
    provider = LlamaCppProvider("m.gguf")
    task = asyncio.ensure_future(provider.ainvoke(QUESTION))
    assert await asyncio.get_running_loop().run_in_executor(None, started.wait, 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not finished.is_set()
    release.set()
    assert isinstance(await provider.ainvoke(QUESTION), Ok)  # queued behind the cancelled one
    assert finished.is_set() and len(fake_llama.calls) == 2


async def test_a_failing_loop_lookup_raises_to_the_caller(fake_llama, monkeypatch):
    def no_loop():
        raise RuntimeError("There is no current event loop")

    provider = LlamaCppProvider("m.gguf")
    monkeypatch.setattr(asyncio, "get_event_loop", no_loop)
    try:
        with pytest.raises(RuntimeError, match="no current event loop"):
            await provider.ainvoke(QUESTION)
    finally:
        monkeypatch.undo()
    assert fake_llama.built == []


# ---- the real library and the real SmolLM2-135M model ---------------------------------------


async def test_real_model_answers_and_streams(smollm2):
    provider = LlamaCppProvider(str(smollm2), **{**REAL, "n_ctx": 512})
    answer = await provider.ainvoke(QUESTION)
    assert isinstance(answer, Ok) and isinstance(answer.value, str)
    assert provider._llm.n_ctx() == 512  # the settings reached the library
    pieces = await collect(provider.astream(QUESTION))
    assert len(pieces) == 1 and isinstance(pieces[0], str)


async def test_real_library_reports_a_broken_file_and_loads_once_it_is_replaced(smollm2, tmp_path):
    path = tmp_path / "model.gguf"
    path.write_bytes(b"GGUF" + bytes(60))  # a header and nothing behind it
    provider = LlamaCppProvider(str(path), **REAL)
    failed = await provider.ainvoke(QUESTION)
    assert type(failed.error) is GenerationError and str(path) in str(failed.error) and provider._llm is None
    path.unlink()
    os.symlink(smollm2, path)
    assert isinstance(await provider.ainvoke(QUESTION), Ok) and provider._llm is not None

    missing = await LlamaCppProvider(str(tmp_path / "absent.gguf"), **REAL).ainvoke(QUESTION)
    assert type(missing.error) is GenerationError and "absent.gguf" in str(missing.error)


async def test_real_model_leaves_the_event_loop_ticking(smollm2):
    ticks, spans = [], {}

    class Watched(LlamaCppProvider):
        """Counts the loop's ticks while the worker loads the model and while it completes."""

        def _load(self):
            start, first = len(ticks), self._llm is None
            llm = super()._load()
            if first:
                spans.setdefault("load", len(ticks) - start)
            return llm

        def _invoke_sync(self, prompt):
            start = len(ticks)
            text = super()._invoke_sync(prompt)
            spans["completion"] = len(ticks) - start
            return text

    async def ticker():
        while True:
            await asyncio.sleep(0.002)
            ticks.append(None)

    ticking = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.01)
    try:
        result = await Watched(str(smollm2), **REAL).ainvoke(QUESTION)
    finally:
        ticking.cancel()
    assert isinstance(result, Ok)
    # Run on the loop's own thread, either step would see no tick at all.
    assert spans["load"] >= 3 and spans["completion"] >= 3, spans

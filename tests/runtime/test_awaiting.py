"""rt::attempt, rt::async_for and rt::async_with, each beside the `async def` it stands for."""
import asyncio
import gc
import importlib
import weakref

import pytest

from bodies import Yield


@pytest.fixture(scope="module")
def aw(ext):
    return importlib.import_module("_quenlo_testing.awaiting")


def described(outcome):
    """("ok", value) / ("failed", exception) as comparable text."""
    tag, x = outcome
    return (tag, type(x).__name__, str(x)) if tag == "failed" else (tag, x)


# ---- attempt -------------------------------------------------------------------------------------

async def py_attempt(awaitable):
    try:
        return "ok", await awaitable
    except Exception as e:
        return "failed", e


async def returns(value):
    return value


async def raises(exc):
    raise exc


async def suspends_then(value, exc=None):
    await asyncio.sleep(0)
    if exc:
        raise exc
    return value


ATTEMPTS = {
    "value": lambda: returns(5),
    "exception": lambda: raises(ValueError("bad")),
    "after a suspension": lambda: suspends_then(None, KeyError("late")),
    "value after a suspension": lambda: suspends_then("late value"),
    "not awaitable": lambda: 1,
    "future": lambda: asyncio.sleep(0, "slept"),
}


@pytest.mark.parametrize("make", ATTEMPTS.values(), ids=ATTEMPTS.keys())
async def test_attempt_gives_the_value_or_the_exception(aw, make):
    assert described(await aw.attempt_await(make())) == described(await py_attempt(make()))


async def test_attempt_hands_back_the_raised_instance_with_its_traceback(aw):
    boom = ValueError("boom")
    tag, exc = await aw.attempt_await(suspends_then(None, boom))
    assert tag == "failed" and exc is boom and exc.__traceback__ is not None


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, asyncio.CancelledError])
async def test_attempt_lets_other_base_exceptions_through(aw, exc):
    with pytest.raises(exc):
        await aw.attempt_await(suspends_then(None, exc()))
    with pytest.raises(exc):
        await aw.attempt_task(suspends_then(None, exc()), "await")


@pytest.mark.parametrize("through", ["python awaitable", "cpp task"])
async def test_cancelling_an_attempt_cancels_the_task(aw, through):
    future = asyncio.get_running_loop().create_future()
    body = aw.attempt_await(future) if through == "python awaitable" else aw.attempt_task(future, "await")
    task = asyncio.ensure_future(body)
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert future.cancelled()


@pytest.mark.parametrize("how, expected", [
    ("return", ("ok", 7)),
    ("python", ("failed", "ValueError", "inner 7")),
    ("cpp", ("failed", "RuntimeError", "inner C++")),
])
async def test_attempt_over_a_cpp_task(aw, how, expected):
    assert described(await aw.attempt_task(7, how)) == expected


async def test_attempt_over_a_cpp_task_that_suspends(aw):
    assert await aw.attempt_task(asyncio.sleep(0, "s"), "await") == ("ok", "s")
    assert described(await aw.attempt_task(suspends_then(None, KeyError("k")), "await")) == \
        ("failed", "KeyError", "'k'")


async def test_the_frame_goes_on_after_a_failure_came_back(aw):
    result = await aw.attempt_then_await(raises(ValueError("first")), asyncio.sleep(0, "second"))
    assert described(result[0]) == ("failed", "ValueError", "first") and result[1] == "second"


# ---- async for -----------------------------------------------------------------------------------

class Numbers:
    """A custom async iterator over 0..n-1 with aclose(); `fail_at` makes __anext__ raise there,
    `hang_at` makes it wait forever there."""

    def __init__(self, n, fail_at=None, hang_at=None):
        self.n, self.fail_at, self.hang_at = n, fail_at, hang_at
        self.i, self.closed = 0, 0

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self.i == self.fail_at:
            raise ConnectionError("iterator failed")
        if self.i == self.hang_at:
            await asyncio.get_running_loop().create_future()
        if self.i >= self.n:
            raise StopAsyncIteration
        self.i += 1
        await asyncio.sleep(0)
        return self.i - 1

    async def aclose(self):
        await asyncio.sleep(0)
        self.closed += 1


def numbers_generator(log):
    async def gen():
        try:
            for i in range(4):
                await asyncio.sleep(0)
                yield i
        finally:
            log.append("generator closed")
    return gen()


async def drain(agen):
    return [x async for x in agen]


LOOPS = {
    # case: (kwargs for collect/relay, items expected, error expected, aclose calls expected)
    "to the end": (dict(), [0, 1, 2, 3], None, 0),
    "break": (dict(stop_at=2), [0, 1], None, 1),
    "body raises": (dict(raise_at=2), None, ValueError, 1),
}


@pytest.mark.parametrize("body", ["task", "async generator"])
@pytest.mark.parametrize("case", LOOPS.values(), ids=LOOPS.keys())
async def test_async_for_over_a_custom_iterator(aw, case, body):
    kwargs, items, error, closes = case
    it = Numbers(4)
    run = aw.collect(it, **kwargs) if body == "task" else drain(aw.relay(it, **kwargs))
    if error:
        with pytest.raises(error):
            await run
    else:
        assert await run == items
    assert it.closed == closes


@pytest.mark.parametrize("body", ["task", "async generator"])
@pytest.mark.parametrize("case", LOOPS.values(), ids=LOOPS.keys())
async def test_async_for_over_an_async_generator(aw, case, body):
    kwargs, items, error, _ = case
    log = []
    gen = numbers_generator(log)
    run = aw.collect(gen, **kwargs) if body == "task" else drain(aw.relay(gen, **kwargs))
    if error:
        with pytest.raises(error):
            await run
    else:
        assert await run == items
    assert log == ["generator closed"]  # finished, or closed by aclose() before the call returned


@pytest.mark.parametrize("body", ["task", "async generator"])
async def test_a_failing_iterator_is_closed_and_its_error_raised(aw, body):
    it = Numbers(4, fail_at=1)
    with pytest.raises(ConnectionError, match="iterator failed"):
        await (aw.collect(it) if body == "task" else drain(aw.relay(it)))
    assert it.closed == 1


@pytest.mark.parametrize("body", ["task", "async generator"])
async def test_cancellation_while_awaiting_the_iterator_closes_it(aw, body):
    it = Numbers(4, hang_at=1)
    task = asyncio.ensure_future(aw.collect(it) if body == "task" else drain(aw.relay(it)))
    for _ in range(5):
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert it.closed == 1


async def test_closing_the_cpp_generator_early_closes_the_iterator(aw):
    it = Numbers(4)
    gen = aw.relay(it)
    assert await gen.__anext__() == 0
    await gen.aclose()
    assert it.closed == 1


async def py_async_for(iterable):
    async for _ in iterable:
        pass


class NotAnIterator:
    def __aiter__(self):
        return 1


class BadAnext:
    def __aiter__(self):
        return self

    def __anext__(self):
        return 1


@pytest.mark.parametrize("iterable", [1, NotAnIterator(), BadAnext()], ids=["int", "bad __aiter__", "bad __anext__"])
async def test_async_for_refuses_what_the_statement_refuses(aw, iterable):
    with pytest.raises(TypeError) as expected:
        await py_async_for(iterable)
    with pytest.raises(TypeError) as got:
        await aw.collect(iterable)
    assert str(got.value) == str(expected.value)


def test_an_iterator_left_without_close_is_reported(aw):
    with pytest.warns(ResourceWarning, match="was left without being closed"):
        assert asyncio.run(aw.first_and_forget(Numbers(3))) == 0


class WaitingIterator:
    def __aiter__(self):
        return self

    def __anext__(self):
        return Yield(None)  # suspends once, without a loop


def test_the_iterator_is_seen_by_the_collector(aw):
    it = WaitingIterator()
    c = aw.collect(it)
    it.back = c  # only the loop holds the iterator: a cycle through the frame's AsyncFor
    c.send(None)
    ref = weakref.ref(c)
    del c, it
    gc.collect()
    assert ref() is None


# ---- async with ----------------------------------------------------------------------------------

class Manager:
    def __init__(self, suppress=False, exit_raises=None, log=None):
        self.suppress, self.exit_raises = suppress, exit_raises
        self.log = [] if log is None else log

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.log.append("enter")
        return "entered"

    async def __aexit__(self, typ, exc, tb):
        # (A traceback is not compared: frames of C++ bodies add no entries to it.)
        await asyncio.sleep(0)
        self.log.append(("exit", typ and typ.__name__, exc is not None and type(exc) is typ))
        self.exc = exc
        if self.exit_raises:
            raise self.exit_raises
        return self.suppress


async def py_with_block(manager, action="return"):
    result = "suppressed"
    async with manager as value:
        if isinstance(action, str) and action == "raise":
            raise ValueError("body")
        if not isinstance(action, str):
            await action
        result = ("body", value)
    return result


async def run_outcome(coro):
    try:
        return ("ok", await coro)
    except BaseException as e:  # noqa: BLE001 - every kind is an outcome to compare
        ctx = e.__context__
        return ("raised", type(e).__name__, str(e), ctx and type(ctx).__name__)


WITHS = {
    "body returns": (dict(), "return"),
    "body raises": (dict(), "raise"),
    "body raises, exit suppresses": (dict(suppress=True), "raise"),
    "exit raises": (dict(exit_raises=RuntimeError("exit failed")), "return"),
    "body raises, exit raises": (dict(exit_raises=RuntimeError("exit failed")), "raise"),
    "body awaits": (dict(), "awaits"),
}


@pytest.mark.parametrize("case", WITHS.values(), ids=WITHS.keys())
async def test_async_with_answers_as_the_statement(aw, case):
    kwargs, action = case
    results = []
    for body in (py_with_block, aw.with_block):
        manager = Manager(**kwargs)
        act = asyncio.sleep(0) if action == "awaits" else action
        results.append((await run_outcome(body(manager, act)), manager.log))
    assert results[1] == results[0]


@pytest.mark.parametrize("suppress", [False, True])
async def test_cancellation_inside_async_with_reaches_exit(aw, suppress):
    logs = []
    outcomes = []
    for body in (py_with_block, aw.with_block):
        manager = Manager(suppress=suppress)
        task = asyncio.ensure_future(body(manager, asyncio.get_running_loop().create_future()))
        for _ in range(5):
            await asyncio.sleep(0)
        task.cancel()
        outcomes.append(await run_outcome(task))
        logs.append(manager.log)
    assert logs[1] == logs[0] and logs[0][-1][1] == "CancelledError"
    assert outcomes[1] == outcomes[0]


class NoExit:
    async def __aenter__(self):
        return 1


class NoEnter:
    async def __aexit__(self, *a):
        return False


class EnterNotAwaitable:
    def __aenter__(self):
        return 1

    async def __aexit__(self, *a):
        return False


@pytest.mark.parametrize("manager", [1, NoExit(), NoEnter(), EnterNotAwaitable()],
                         ids=["int", "no __aexit__", "no __aenter__", "__aenter__ not awaitable"])
async def test_async_with_refuses_what_the_statement_refuses(aw, manager):
    assert await run_outcome(aw.with_block(manager)) == await run_outcome(py_with_block(manager))


async def test_async_with_in_an_async_generator(aw):
    manager = Manager()
    assert [x async for x in aw.with_yields(manager, [1, 2])] == [("entered", 1), ("entered", 2)]
    assert manager.log == ["enter", ("exit", None, False)]

    manager = Manager()
    gen = aw.with_yields(manager, [1, 2, 3])
    assert await gen.__anext__() == ("entered", 1)
    await gen.aclose()
    assert manager.log == ["enter", ("exit", "GeneratorExit", True)]

    manager = Manager()
    gen = aw.with_yields(manager, [1, 2, 3])
    await gen.__anext__()
    thrown = KeyError("thrown in")
    with pytest.raises(KeyError) as raised:
        await gen.athrow(thrown)
    assert manager.log == ["enter", ("exit", "KeyError", True)]
    assert manager.exc is thrown and raised.value is thrown


# ---- the streaming adapter's shape -------------------------------------------------------------------

class Chunk:
    def __init__(self, text):
        self.text = text


class FakeStream:
    def __init__(self, texts, log, fail_after=None):
        self.texts, self.log, self.fail_after = texts, log, fail_after

    async def __aenter__(self):
        self.log.append("open")
        return self._chunks()

    async def _chunks(self):
        try:
            for i, text in enumerate(self.texts):
                if i == self.fail_after:
                    raise ConnectionError("stream broke")
                await asyncio.sleep(0)
                yield Chunk(text)
        finally:
            self.log.append("chunks closed")

    async def __aexit__(self, typ, exc, tb):
        self.log.append(("close", typ and typ.__name__))
        return False


class FakeClient:
    def __init__(self, log, fail_after=None):
        self.log, self.fail_after = log, fail_after

    def stream(self, request):
        return FakeStream(request.split(), self.log, self.fail_after)


async def test_streaming_adapter_shape(aw):
    log = []
    assert [t async for t in aw.stream_text(FakeClient(log), "a b c")] == ["a", "b", "c"]
    assert log == ["open", "chunks closed", ("close", None)]

    log = []
    gen = aw.stream_text(FakeClient(log), "a b c")
    assert await gen.__anext__() == "a"
    await gen.aclose()  # the consumer stops early: the chunks, then the stream, are closed
    assert log == ["open", "chunks closed", ("close", "GeneratorExit")]

    log = []
    with pytest.raises(ConnectionError, match="stream broke"):
        [t async for t in aw.stream_text(FakeClient(log, fail_after=1), "a b c")]
    assert log == ["open", "chunks closed", ("close", "ConnectionError")]

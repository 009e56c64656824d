"""C++ coroutines and async generators as asyncio sees them."""
import asyncio
import collections.abc
import copy
import gc
import inspect
import pickle
import sys
import traceback
import warnings

import pytest


async def test_is_a_real_coroutine(ext):
    coro = ext.add_one(1)
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert inspect.isawaitable(coro)
    assert coro.__qualname__ == "add_one"
    assert await coro == 2
    assert asyncio.iscoroutinefunction(ext.add_one)


def test_asyncio_run_and_tasks(ext):
    async def main():
        task = asyncio.create_task(ext.add_one(41))
        gathered = await asyncio.gather(ext.add_one(1), ext.identity("x"), task)
        waited = await asyncio.wait_for(ext.await_it(asyncio.sleep(0, "slept")), timeout=5)
        return gathered, waited

    assert asyncio.run(main()) == ([2, "x", 42], "slept")
    assert asyncio.run(ext.add_one(1)) == 2


async def test_awaits_python_awaitables(ext):
    async def pyco(x):
        await asyncio.sleep(0)
        return x * 2

    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(fut.set_result, "fut")
    assert await ext.await_all([pyco(2), fut, asyncio.sleep(0.001, "s"), ext.add_one(1)]) == [4, "fut", "s", 2]


async def test_cpp_awaiting_cpp(ext):
    assert await ext.chain(1000) == 1000
    assert await ext.nested_await(asyncio.sleep(0, "deep"), 200) == "deep"
    # A C++ coroutine object handed to C++ is adopted and runs in the awaiting driver.
    assert await ext.call_and_await(ext.add_one, 1) == 2


async def test_exceptions_keep_type_and_traceback(ext):
    with pytest.raises(ValueError, match="bad value") as info:
        await ext.raise_value_error("bad value")
    assert info.tb is not None

    async def fails():
        raise KeyError("inner")

    with pytest.raises(KeyError) as info:
        await ext.nested_await(fails(), 5)
    # The Python frame that raised is still on the traceback after crossing C++ frames.
    assert "fails" in "".join(traceback.format_tb(info.tb))

    with pytest.raises(RuntimeError, match="plain C\\+\\+"):
        await ext.raise_cpp("plain C++")
    # StopIteration must not end the awaiting task as if it returned.
    with pytest.raises(RuntimeError, match="raised StopIteration"):
        await ext.returns_stop_iteration(1)

    async def raises_value():
        raise ValueError("caught in C++")

    assert await ext.swallow(raises_value()) == "caught in C++"


async def test_cancellation_reaches_cpp_and_propagates(ext):
    log = []
    started = asyncio.Event()

    async def wait_forever():
        started.set()
        await asyncio.sleep(3600)

    task = asyncio.create_task(ext.cleanup_and_reraise(wait_forever(), log))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == [asyncio.CancelledError]
    assert ext.live_guards() == 0

    log.clear()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(ext.cleanup_and_reraise(asyncio.sleep(3600), log), timeout=0.01)
    assert log == [asyncio.CancelledError]


def test_send_throw_close_protocol(ext):
    coro = ext.await_it(asyncio.sleep(0))  # sleep(0) yields None once
    assert coro.send(None) is None
    with pytest.raises(StopIteration):
        coro.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)

    coro = ext.add_one(1)
    with pytest.raises(TypeError, match="can't send non-None value"):
        coro.send(5)
    coro.close()

    coro = ext.cleanup_and_reraise(asyncio.sleep(0), log := [])
    coro.send(None)
    with pytest.raises(ZeroDivisionError):
        coro.throw(ZeroDivisionError())
    assert log == [ZeroDivisionError]

    coro = ext.await_it(asyncio.sleep(0))
    coro.send(None)
    coro.close()
    assert ext.live_guards() == 0


def test_never_awaited_warns(ext):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ext.add_one(1)
        gc.collect()
    assert any("coroutine 'add_one' was never awaited" in str(w.message) for w in caught)


async def test_async_generator_protocol(ext):
    gen = ext.count_up(3, lambda: asyncio.sleep(0))
    assert isinstance(gen, collections.abc.AsyncGenerator)
    assert gen.__aiter__() is gen and gen.__qualname__ == "count_up"
    assert [x async for x in gen] == [0, 1, 2]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()

    gen = ext.count_up(5)
    assert await gen.__anext__() == 0
    assert await gen.asend("echo") == "echo"
    await gen.aclose()
    assert ext.live_guards() == 0

    with pytest.raises(KeyError):
        async for _ in ext.gen_raises(2):
            pass

    log = []
    gen = ext.gen_logs(log)
    assert await gen.__anext__() == 1
    assert await gen.athrow(ValueError("x")) == "recovered"
    assert log == [ValueError]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()

    gen = ext.gen_logs(log := [])
    await gen.__anext__()
    await gen.aclose()
    assert log == [GeneratorExit]


async def test_async_generator_runs_nothing_before_first_step(ext):
    calls = []

    def each():
        calls.append(1)
        return asyncio.sleep(0)

    gen = ext.count_up(2, each)
    assert calls == []
    await gen.__anext__()
    assert calls == [1]
    await gen.aclose()


async def test_async_generator_refuses_copy_and_pickle(ext):
    gen = ext.count_up(1)
    for op in (copy.deepcopy, copy.copy, pickle.dumps):
        with pytest.raises(TypeError):
            op(gen)
    await gen.aclose()


def test_abandoned_async_generator_is_closed_by_the_loop(ext):
    async def main():
        gen = ext.count_up(10, lambda: asyncio.sleep(0))
        assert await gen.__anext__() == 0
        del gen
        gc.collect()
        await asyncio.sleep(0.01)

    asyncio.run(main())
    gc.collect()
    assert ext.live_guards() == 0


def test_early_closed_generator_without_loop_runs_destructors(ext):
    gen = ext.count_up(10)
    with pytest.raises(StopIteration):
        gen.__anext__().send(None)  # the first value comes back at once
    del gen
    gc.collect()
    assert ext.live_guards() == 0


async def test_many_concurrent_coroutines(ext):
    results = await asyncio.gather(*(ext.nested_await(asyncio.sleep(0, i), 3) for i in range(2000)))
    assert results == list(range(2000))
    assert ext.live_guards() == 0

"""How a C++ coroutine's result reaches the code that awaits it, and what the objects involved
leave behind.

From 3.12 `await` completes a C++ coroutine through tp_iternext and a pending StopIteration
(3.10 and 3.11 do the same under a trace function, and `next()` does on every version); the
runtime reuses one StopIteration instance for that while nobody else can see it. Whatever kept an
instance (an `except` clause, a trace function, a sys.monitoring callback, another thread) must
keep the value it saw, and the reuse must not keep results alive. Coroutine objects themselves
are recycled and may start untracked by the collector; neither may lose a finalizer, a weak
reference or a cycle.
"""
import asyncio
import gc
import sys
import threading
import warnings
import weakref
from concurrent.futures import ThreadPoolExecutor

import pytest


class Marker:
    """A result told apart by identity."""

    def __init__(self, n):
        self.n = n

    def __repr__(self):
        return f"Marker({self.n})"


def complete(c):
    """Steps `c` once through tp_iternext, as the interpreter's `await` does from 3.12."""
    try:
        next(c)
    except StopIteration as e:
        return e
    raise AssertionError("the coroutine did not complete in one step")


async def await_each(ext, values):
    return [await ext.identity(v) for v in values]


# ---- instances somebody kept ----------------------------------------------------------------------

@pytest.mark.parametrize("keep_traceback", [True, False], ids=["as caught", "traceback cleared"])
async def test_a_caught_stop_iteration_keeps_its_value_across_later_awaits(ext, keep_traceback):
    kept = []
    for v in ("first", "second"):
        e = complete(ext.identity(v))
        if not keep_traceback:
            e.__traceback__ = None  # as bare as the instance the runtime hands out
        kept.append(e)
        del e
        for i in range(20):
            assert await ext.identity(i) == i
            assert complete(ext.identity(i)).value == i
    assert [e.value for e in kept] == ["first", "second"]
    assert kept[0] is not kept[1]


MARKS = {
    "note": lambda e: e.add_note("kept a note"),
    "attribute": lambda e: setattr(e, "extra", 1),
    "args": lambda e: setattr(e, "args", ("old",)),
    "cause": lambda e: setattr(e, "__cause__", KeyError("cause")),
    "context": lambda e: setattr(e, "__context__", KeyError("context")),
    "suppress_context": lambda e: setattr(e, "__suppress_context__", True),
}


@pytest.mark.parametrize("mark", list(MARKS))
def test_an_instance_someone_marked_is_not_handed_out_again(ext, mark):
    if mark == "note" and sys.version_info < (3, 11):
        pytest.skip("exception notes arrived in 3.11")
    e = complete(ext.identity("marked"))
    e.__traceback__ = None
    MARKS[mark](e)
    del e  # the runtime's reference is the only one left
    e = complete(ext.identity("next"))
    assert e.value == "next"
    assert getattr(e, "__notes__", None) is None and not hasattr(e, "extra")
    assert e.args in ((), ("next",))
    assert e.__cause__ is None and e.__context__ is None and not e.__suppress_context__


def install_settrace(kept):
    def tracer(frame, event, arg):
        if event == "exception":
            kept.append(arg[1])
        return tracer

    sys.settrace(tracer)
    return lambda: sys.settrace(None)


def install_setprofile(kept):
    sys.setprofile(lambda frame, event, arg: kept.append(arg))
    return lambda: sys.setprofile(None)


def install_monitoring(kept):
    if sys.version_info < (3, 12):
        pytest.skip("sys.monitoring arrived in 3.12")
    m = sys.monitoring
    tool = next(i for i in range(6) if m.get_tool(i) is None)
    m.use_tool_id(tool, "quenlo tests")
    m.register_callback(tool, m.events.RAISE, lambda code, offset, exc: kept.append(exc))
    m.set_events(tool, m.events.RAISE)

    def remove():
        m.set_events(tool, 0)
        m.register_callback(tool, m.events.RAISE, None)
        m.free_tool_id(tool)

    return remove


HOOKS = {"settrace": (install_settrace, True), "setprofile": (install_setprofile, False),
         "monitoring": (install_monitoring, True)}


@pytest.mark.parametrize("hook", list(HOOKS))
def test_hooks_that_keep_every_exception_keep_each_value(ext, hook):
    install, sees_exceptions = HOOKS[hook]
    values = [Marker(i) for i in range(50)]
    kept = []

    async def main():
        remove = install(kept)
        try:
            return await await_each(ext, values)  # a frame begun under the hook
        finally:
            remove()

    got = asyncio.run(main())
    assert all(a is b for a, b in zip(got, values)) and len(got) == len(values)
    if sees_exceptions:
        stops = [e for e in kept if isinstance(e, StopIteration) and isinstance(e.value, Marker)]
        assert [e.value for e in stops] == values


@pytest.mark.parametrize("traced", [False, True], ids=["plain", "traced"])
def test_threads_completing_at_once_each_get_their_own_values(ext, traced):
    kept = []

    def tracer(frame, event, arg):
        if event == "exception":
            kept.append(arg[1])
        return tracer

    def run(k):
        if traced:
            sys.settrace(tracer)
        try:
            return asyncio.run(await_each(ext, [(k, i) for i in range(3000)]))
        finally:
            sys.settrace(None)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, range(4)))
    finally:
        sys.setswitchinterval(interval)
    assert results == [[(k, i) for i in range(3000)] for k in range(4)]
    if traced:
        seen = sorted(e.value for e in kept if isinstance(e, StopIteration) and isinstance(e.value, tuple))
        assert seen == sorted((k, i) for k in range(4) for i in range(3000))


async def test_tasks_and_gather_get_their_own_values(ext):
    async def from_python(c):
        return await c

    values = [Marker(i) for i in range(300)]
    tasks = [asyncio.create_task(ext.identity(v)) for v in values[:100]]
    got = await asyncio.gather(*tasks, *(ext.identity(v) for v in values[100:200]),
                               *(from_python(ext.identity(v)) for v in values[200:]))
    assert len(got) == len(values) and all(a is b for a, b in zip(got, values))


@pytest.mark.parametrize("how", ["await", "next"])
async def test_a_finalizer_run_by_a_completion_may_complete_another(ext, how):
    inner = []

    class CompletesAnother:
        def __del__(self):
            inner.append(complete(ext.identity("inner")).value)

    held = ext.identity(CompletesAnother())  # kept alive: its result stays with the last instance
    if how == "await":
        assert isinstance(await held, CompletesAnother)
    else:
        assert isinstance(complete(held).value, CompletesAnother)
    # Where the result stayed with the instance, the next completion lets go of it, and its
    # finalizer completes another coroutine while this completion is under way.
    assert await ext.identity("outer") == "outer"
    assert complete(ext.identity("after")).value == "after"
    gc.collect()
    assert inner == ["inner"]
    del held


# ---- what stays alive ------------------------------------------------------------------------------

async def test_a_result_is_not_kept_once_its_awaitable_is_gone(ext):
    r = await ext.identity(Marker(1))
    ref = weakref.ref(r)
    del r
    assert ref() is None

    gen = ext.count_up(3)
    await gen.__anext__()
    r = await gen.asend(Marker(2))  # an async generator's step completes the same way
    await gen.aclose()  # the generator's own frame held it too
    ref = weakref.ref(r)
    del r
    assert ref() is None


def test_a_suspended_coroutine_is_seen_by_the_collector(ext):
    # Its only parameter is a str, so it is made untracked; the cycle runs through the frame,
    # suspended on an awaitable that holds the coroutine back.
    class HoldsBack:
        def __await__(self):
            yield

    box = HoldsBack()
    ext.registry["box"] = box
    c = ext.await_registered("box")
    box.back = c
    c.send(None)
    del ext.registry["box"]
    ref = weakref.ref(c)
    del c, box
    gc.collect()
    assert ref() is None


def test_an_object_the_collector_finalized_leaves_no_mark_on_the_next(ext):
    # A never-started coroutine in a cycle is finalized by the collector; the coroutine made
    # next (from freed objects) must still warn when it is dropped unawaited.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        box = []
        c = ext.identity(box)
        box.append(c)
        del c, box
        gc.collect()
        ext.add_one(1)
        gc.collect()
    assert [str(w.message) for w in caught] == ["coroutine 'identity' was never awaited",
                                                "coroutine 'add_one' was never awaited"]


async def test_weak_references_die_with_each_coroutine_object(ext):
    for i in range(3):  # freed objects are made again: each starts with no weak references
        c = ext.add_one(i)
        ref = weakref.ref(c)
        assert await c == i + 1
        del c
        assert ref() is None

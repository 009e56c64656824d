"""C++ coroutine frames as the garbage collector and other threads meet them."""
import asyncio
import gc
import importlib
import threading
import time
import weakref
from types import SimpleNamespace

import pytest

from bodies import Yield, py_agen_script, py_script

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


@pytest.fixture(scope="module")
def cpp(ext):
    states = importlib.import_module("_quenlo_testing.states")
    frames = importlib.import_module("_quenlo_testing.frames")
    return SimpleNamespace(script=states.script, agen_script=states.agen_script, nested_await=ext.nested_await,
                           await_it=ext.await_it, adopt_call=frames.adopt_call, hold_local=frames.hold_local,
                           many_params=frames.many_params, live_guards=ext.live_guards)


# The Python functions the C++ ones mirror, to show each cycle is one the host collects.

async def py_nested_await(awaitable, depth):
    if depth <= 0:
        return await awaitable
    return await py_nested_await(awaitable, depth - 1)


async def py_await_it(awaitable):
    return await awaitable


async def py_adopt_call(fn, arg):
    return await fn(arg)


async def py_hold_local(factory, awaitable):
    kept = factory()
    return kept, await awaitable


async def py_many_params(a, b, c, d, e, awaitable):
    return a, b, c, d, e, await awaitable


PY = SimpleNamespace(script=py_script, agen_script=py_agen_script, nested_await=py_nested_await,
                     await_it=py_await_it, adopt_call=py_adopt_call, hold_local=py_hold_local,
                     many_params=py_many_params, live_guards=lambda: 0)


class Box:
    pass


# Each shape makes a cycle that passes through a suspended (or unstarted) coroutine frame and
# returns (the coroutine, a check that its cleanup ran once it is collected).

def state_holds_its_coroutine(ns):
    log, steps = [], [lambda: Yield(1)]
    c = ns.script(steps, log)
    steps.append(c)
    c.send(None)
    return c, lambda: log == ["finally"]


def never_started(ns):
    steps = []
    c = ns.script(steps, [])
    steps.append(c)
    return c, lambda: True


def async_generator_at_a_yield(ns):
    log, steps = [], [lambda: Yield(1)]
    g = ns.agen_script(steps, log)
    steps.append(g)
    step = g.__anext__()
    assert step.send(None) == 1
    with pytest.raises(StopIteration):
        step.send(None)
    return g, lambda: log == ["finally"]


def async_generator_at_an_await(ns):
    log, steps = [], [lambda: Yield(1)]
    g = ns.agen_script(steps, log)
    steps.append(g)
    g.__anext__().send(None)  # the awaitable is dropped while the generator awaits
    return g, lambda: log == ["finally"]


def inner_frame_holds_it(ns):
    awaitable = Yield(1)
    c = ns.nested_await(awaitable, 3)
    awaitable.back = c
    c.send(None)
    return c, lambda: True


def adopted_frame_holds_it(ns):
    # Only the inner coroutine (and what it awaits) holds the awaitable: the outer frame's
    # arguments are gone once it has made the call.
    awaitable, handed = Yield(1), []
    handed.append(awaitable)
    c = ns.adopt_call(lambda _: ns.await_it(handed.pop()), None)
    awaitable.back = c
    c.send(None)
    return c, lambda: True


def awaited_temporary_holds_it(ns):
    # The awaited object exists only as the await's own temporary.
    box = Box()
    c = ns.adopt_call(lambda b: Yield(b), box)
    box.back = c
    c.send(None)
    return c, lambda: True


def local_holds_it(ns):
    box = Box()
    c = ns.hold_local(lambda: box, Yield(1))
    box.back = c
    c.send(None)
    return c, lambda: True


def fifth_parameter_holds_it(ns):
    box = Box()
    c = ns.many_params(1, 2, 3, 4, box, Yield(1))
    box.back = c
    c.send(None)
    return c, lambda: True


SHAPES = [state_holds_its_coroutine, never_started, async_generator_at_a_yield, async_generator_at_an_await,
          inner_frame_holds_it, adopted_frame_holds_it, awaited_temporary_holds_it, local_holds_it,
          fifth_parameter_holds_it]


@pytest.mark.parametrize("shape", SHAPES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("impl", ["python", "cpp"])
def test_cycle_through_a_frame_is_collected_and_closed(cpp, impl, shape):
    ns = cpp if impl == "cpp" else PY
    gc.collect()
    guards = ns.live_guards()
    target, cleaned_up = shape(ns)
    ref = weakref.ref(target)
    del target
    gc.collect()
    assert ref() is None
    assert cleaned_up()
    assert ns.live_guards() == guards  # C++ destructors of every frame ran


@pytest.mark.parametrize("impl", ["python", "cpp"])
def test_task_kept_on_the_object_it_runs_for_is_collected(cpp, impl):
    ns = cpp if impl == "cpp" else PY

    class Future(asyncio.Future):
        pass

    class Owner:
        pass

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending"
        owner = Owner()
        owner.future = Future()
        owner.future.owner = owner
        owner.task = asyncio.ensure_future(ns.await_it(owner.future))
        await asyncio.sleep(0)
        ref = weakref.ref(owner)
        del owner
        gc.collect()
        # Checked while the loop runs: at its end asyncio.run cancels pending tasks, which would
        # end the coroutine and break the cycle whether or not the collector could.
        return ref() is None

    assert asyncio.run(main())


def test_a_reference_parameter_is_not_shown_to_the_collector(ext):
    # x is alive (a reference the collector cannot see holds it) and in a cycle with the
    # coroutine. Counting the inner frame's reference parameter as one more reference to x would
    # make x look unreachable, and the collector would clear a live list.
    frames = importlib.import_module("_quenlo_testing.frames")
    x = [Box()]
    c = frames.by_ref_outer(x, Yield(1))
    x.append(c)
    c.send(None)
    frames.keep_static(x)
    ref = weakref.ref(c)
    del x, c
    gc.collect()
    kept = frames.take_static()
    assert len(kept) == 2 and ref() is kept[1] and kept[1].cr_suspended
    kept[1].close()


def test_moving_an_awaiter_destroys_the_frame_it_took_over_once(ext):
    frames = importlib.import_module("_quenlo_testing.frames")
    frames.move_adopted(ext.add_one, 1)
    # A frame freed twice would be handed out twice: these two would share one.
    a, b = ext.add_one(10), ext.add_one(20)
    assert (asyncio.run(a), asyncio.run(b)) == (11, 21)


# ---- another thread steps the object while its body waits with the GIL released ------------------

def run_in_thread(f):
    box = {}

    def target():
        try:
            box["value"] = f()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            box["error"] = e

    t = threading.Thread(target=target)
    t.start()
    return t, box


def wait_for(predicate):
    deadline = time.monotonic() + 10
    while not predicate():
        assert time.monotonic() < deadline, "the other thread never got there"
        time.sleep(0.001)


@pytest.fixture
def frames(ext):
    frames = importlib.import_module("_quenlo_testing.frames")
    frames.gate_reset()
    yield frames
    frames.gate_open()


def test_coroutine_running_in_another_thread_refuses_every_step(ext, frames):
    c = frames.gate_task("done")
    t, box = run_in_thread(lambda: c.send(None))
    wait_for(frames.gate_entered)
    for step in (c.close, lambda: c.send(None), lambda: c.throw(KeyError("k")), lambda: ext.await_it(c).send(None)):
        with pytest.raises(ValueError, match="^coroutine already executing$"):
            step()
    assert c.cr_running
    frames.gate_open()
    t.join(10)
    assert isinstance(box.get("error"), StopIteration) and box["error"].value == "done"
    assert ext.live_guards() == 0


def test_async_generator_running_in_another_thread_refuses_every_step(ext, frames):
    g = frames.gate_agen("first")
    t, box = run_in_thread(lambda: g.__anext__().send(None))
    wait_for(frames.gate_entered)
    refusals = {
        "anext": (lambda: g.__anext__().send(None), "anext"),
        "asend": (lambda: g.asend(1).send(None), "anext"),
        "athrow": (lambda: g.athrow(KeyError("k")).send(None), "athrow"),
        "aclose": (lambda: g.aclose().send(None), "aclose"),
    }
    for step, name in refusals.values():
        with pytest.raises(RuntimeError, match=f"^{name}\\(\\): asynchronous generator is already running$"):
            step()
    frames.gate_open()
    t.join(10)
    assert isinstance(box.get("error"), StopIteration) and box["error"].value == "first"
    asyncio.run(g.aclose())
    assert ext.live_guards() == 0

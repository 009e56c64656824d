"""Chains of coroutines deeper than the interpreter allows: RecursionError where the host raises
it, never a crash, also with the recursion limit raised far past what the thread's stack holds
and on threads started with a small stack.

Every case runs in a child interpreter, so that a fault crashes one test rather than the run.
"""
import json
import subprocess
import sys
import textwrap

import pytest

import conftest

SMALL_STACK = 256 * 1024
CHILD_LIMIT = 600  # seconds: only turns a hang into a failure

PRELUDE = """
import asyncio, gc, importlib, json, sys, threading, types, weakref
sys.path.insert(0, {ext_dir!r})
import _quenlo_testing as ext
rec = importlib.import_module("_quenlo_testing.recursion")

async def leaf():
    return "leaf"

@types.coroutine
def pause():
    yield "paused"

# The async def functions the C++ chains mirror.
async def py_tasks(depth, leaf):
    if depth <= 0:
        return await leaf()
    return await py_tasks(depth - 1, leaf)

async def py_agens(depth, leaf):
    if depth <= 0:
        yield await leaf()
        return
    yield await py_agens(depth - 1, leaf).__anext__()

class PyNode:
    def __init__(self, fn):
        self.fn = fn
    async def run(self, state):
        return await self.fn(state)

KEPT = []  # freed on the main thread: the host frees a long chain of them nested on the stack

def node_chain(depth, node):
    async def first(state):
        return await leaf()
    prev = node(first)
    for _ in range(depth):
        prev = node(prev.run)
    KEPT.append(prev)
    return prev.run(0)

def graph_node(fn):
    from quenlo.application.graph.node import _FunctionNode
    return _FunctionNode(fn, "step")

CHAINS = {{
    "inner tasks": lambda n: rec.tasks(n, leaf),
    "adopted coroutines": lambda n: rec.adopted(n, leaf),
    "shared coroutines": lambda n: rec.shared(n, leaf),
    "async generators": lambda n: rec.agens(n, leaf).__anext__(),
    "graph nodes": lambda n: node_chain(n, graph_node),
}}
PY_CHAINS = {{
    "inner tasks": lambda n: py_tasks(n, leaf),
    "adopted coroutines": lambda n: py_tasks(n, leaf),
    "shared coroutines": lambda n: py_tasks(n, leaf),
    "async generators": lambda n: py_agens(n, leaf).__anext__(),
    "graph nodes": lambda n: node_chain(n, PyNode),
}}

def outcome(make, depth):
    try:
        return asyncio.run(make(depth))
    except RecursionError:
        return "RecursionError"

def deepest(make, run, top):
    # The deepest chain `run` completes, by bisection below `top`.
    lo, hi = 0, top
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if run(make, mid):
            lo = mid
        else:
            hi = mid
    return lo

def completes(make, depth):
    return outcome(make, depth) == "leaf"

def drive(c, steps):
    for _ in range(steps):
        assert c.send(None) == "paused"
"""


def run_child(body, *, limit=None, stack=None):
    """Runs `body` (which sets `result`) in a child interpreter, on its main thread or on a thread
    with a `stack`-byte stack, after raising the recursion limit to `limit`; returns `result`."""
    body = textwrap.indent(textwrap.dedent(body).strip(), "    ")
    script = PRELUDE.format(ext_dir=str(conftest.extension_dir())) + f"""
def main():
    global result
    if {limit!r}:
        sys.setrecursionlimit({limit!r})
{body}

result = None
if {stack!r}:
    threading.stack_size({stack!r})
    t = threading.Thread(target=main)
    t.start()
    t.join()
else:
    main()
KEPT.clear()
print(json.dumps(result))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=CHILD_LIMIT)
    assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stderr[-3000:]}"
    lines = done.stdout.strip().splitlines()
    assert lines, f"child printed nothing:\n{done.stderr[-3000:]}"
    return json.loads(lines[-1]), done.stderr


@pytest.fixture(scope="module", autouse=True)
def built(ext):
    return ext  # the child interpreters import the extension the session built


ENVIRONMENTS = [
    pytest.param({}, id="main thread"),
    pytest.param({"limit": 1_000_000}, id="limit raised"),
    pytest.param({"stack": SMALL_STACK}, id="small stack"),
    pytest.param({"limit": 1_000_000, "stack": SMALL_STACK}, id="small stack, limit raised"),
]


@pytest.mark.parametrize("env", ENVIRONMENTS)
def test_a_chain_too_deep_raises_recursion_error(env):
    result, stderr = run_child("""
        result = {}
        for name, make in CHAINS.items():
            result[name] = [outcome(make, 100_000), outcome(make, 50)]
        gc.collect()
        result["frames left"] = ext.live_guards()
    """, **env)
    assert result.pop("frames left") == 0  # every C++ frame of every chain was destroyed
    assert result == {name: ["RecursionError", "leaf"] for name in result}
    assert len(result) == 5
    # A coroutine the limit kept from starting is over, not reported as never awaited.
    assert "never awaited" not in stderr


def test_the_limit_falls_where_the_hosts_does():
    # The deepest chain that completes, for each C++ chain and the async def it mirrors: each
    # C++ level counts as the one Python frame it stands for.
    result, _ = run_child("""
        result = {name: [deepest(CHAINS[name], completes, 4000), deepest(PY_CHAINS[name], completes, 4000)]
                  for name in CHAINS}
        result["limit"] = sys.getrecursionlimit()
    """)
    limit = result.pop("limit")
    assert len(result) == 5
    for name, (cpp, py) in result.items():
        assert 0.9 * limit < cpp < limit, (name, cpp)
        if name == "async generators" and sys.version_info[:2] == (3, 12):
            # 3.12 also charges each level of its own async generators twice to a C-level count
            # that stops at 1500, so its chain ends near 750; the C++ one goes on to the limit.
            assert cpp > py, (name, cpp, py)
        else:
            assert abs(cpp - py) <= 3, (name, cpp, py)


@pytest.mark.parametrize("env", [ENVIRONMENTS[0], ENVIRONMENTS[2]])
def test_a_deep_suspended_chain_is_closed_destroyed_and_collected(env):
    # Driven one step at a time, a chain of inner tasks grows by one suspended frame per step,
    # far past the recursion limit, without nesting on the stack.
    result, stderr = run_child("""
        n = 100_000
        result = {}

        c = rec.tasks_pausing(n, pause, pause)
        drive(c, n + 2)
        result["closed"] = [c.close(), ext.live_guards()]
        del c

        # Above a leaf that will not be closed, the chain can only be destroyed.
        c = rec.tasks_pausing(n, pause, lambda: rec.stubborn(pause))
        drive(c, n + 2)
        try:
            c.close()
        except RuntimeError as e:
            result["refused"] = str(e)
        del c
        result["destroyed"] = ext.live_guards()

        def cycle(leaf):
            box = []
            c = rec.tasks_pausing(n, pause, lambda: box.append(c) or leaf())
            drive(c, n + 2)
            return weakref.ref(c)
        gone = [cycle(pause), cycle(lambda: rec.stubborn(pause))]
        gc.collect()
        result["collected"] = [r() is None for r in gone] + [ext.live_guards()]
    """, **env)
    assert result == {
        "closed": [None, 0],
        "refused": "coroutine ignored GeneratorExit",
        "destroyed": 0,
        "collected": [True, True, 0],
    }
    assert "RuntimeError: coroutine ignored GeneratorExit" in stderr  # from the finalizer


@pytest.mark.parametrize("kind", ["shared", "agens"])
def test_a_chain_freed_at_the_end_of_the_stack(kind):
    # A chain of coroutine objects (each awaited through its own Python face) as deep as the
    # stack allows, dropped by the innermost frame of another chain as deep as the stack allows:
    # there is no stack left to close it, and it is freed without nesting one object inside the
    # other all the way down (each frame's destructors still run).
    result, _ = run_child(f"""
        make = {{"shared": lambda n: rec.shared(n, pause), "agens": lambda n: rec.agens(n, pause).__anext__()}}[{kind!r}]

        def suspends(make, n):
            c = make(n)
            try:
                return c.send(None) == "paused"
            except RecursionError:
                return False
            finally:
                try:
                    c.close()
                except RecursionError:
                    pass  # closing needs a frame or two more than suspending did

        held = deepest(make, suspends, 200_000) - 10
        nest = deepest(lambda n: rec.tasks(n, pause), suspends, 400_000)
        holder = [make(held)]
        drive(holder[0], 1)

        def drop():
            holder.clear()
            return pause()

        c = rec.tasks(nest - 2, drop)
        try:
            c.send(None)
        except RecursionError:
            pass
        c.close()
        del c
        gc.collect()
        result = [held > 100, holder, ext.live_guards()]
    """, limit=1_000_000, stack=2 * 1024 * 1024)
    assert result == [True, [], 0]


@pytest.mark.parametrize("inner", ["async def", "C++"])
def test_an_await_refused_at_the_limit_ends_the_coroutine_it_would_start(inner):
    # Stepped at every depth up to the limit, a C++ frame awaiting a fresh coroutine is refused
    # at that await at some depth: the coroutine is then over (as when its own first step is
    # refused), and nothing reports it as never awaited.
    result, stderr = run_child(f"""
        import inspect

        def fresh():
            return leaf() if {inner!r} == "async def" else ext.identity("leaf")

        def finish(c):
            # Runs c to its end: "ran" if it had not run yet, "over" if it had already ended.
            if type(c) is types.CoroutineType and inspect.getcoroutinestate(c) == inspect.CORO_CLOSED:
                return "over"
            try:
                c.send(None)
            except StopIteration:
                return "ran"
            except RuntimeError as e:
                assert str(e) == "cannot reuse already awaited coroutine"
                return "over"

        def at_depth(k, f):
            return f() if k == 0 else at_depth(k - 1, f)

        seen = set()
        for k in range(sys.getrecursionlimit() - 100, sys.getrecursionlimit()):
            c = fresh()
            w = ext.await_it(c)
            def step():
                try:
                    w.send(None)
                except StopIteration:
                    return "completed"
                except RecursionError:
                    return "refused"
            try:
                outcome = at_depth(k, step)
            except RecursionError:
                outcome = "refused"
            if outcome == "refused":
                # Refused before the C++ frame ran (at the call), or at its await.
                outcome = "before the await" if finish(w) == "ran" else "at the await, " + finish(c)
            seen.add(outcome)
        gc.collect()
        result = sorted(seen)
    """)
    assert "at the await, over" in result and "at the await, ran" not in result, result
    assert "never awaited" not in stderr


@pytest.mark.parametrize("env", ENVIRONMENTS)
def test_a_native_recursion_under_the_guard_stops_where_the_host_would(env):
    # A C++ function recursing once per level of nested lists, under rt::RecursionGuard: too
    # deep, it raises the host's RecursionError, whatever the limit and the thread's stack; at
    # the default limit it stops where the same function in Python does, or at half that depth
    # when each level stands for two Python frames.
    result, _ = run_child("""
        def py_nesting(o):
            return 1 + py_nesting(o[0]) if isinstance(o, list) and o else 0

        def nested(n):
            x = []
            for _ in range(n):
                x = [x]
            return x

        def depth(f, o):
            try:
                return f(o)
            except RecursionError as e:
                return str(e)

        deep = nested(400_000)  # more than the stack holds, at any limit
        result = {"deep": depth(rec.nesting_depth, deep), "shallow": rec.nesting_depth(nested(50))}
        # (The host itself may overflow a small stack at its own limit.)
        if sys.getrecursionlimit() < 10_000 and threading.current_thread() is threading.main_thread():
            def deepest_nesting(f):
                return deepest(f, lambda f, n: isinstance(depth(f, nested(n)), int), 4000)
            result["limit"] = [deepest_nesting(rec.nesting_depth), deepest_nesting(py_nesting),
                               deepest_nesting(lambda o: rec.nesting_depth(o, 2))]
        KEPT.append(deep)
    """, **env)
    assert result["deep"] == "maximum recursion depth exceeded while measuring nesting"
    assert result["shallow"] == 50
    assert ("limit" in result) == (env == {})
    if "limit" in result:
        cpp, py, cpp_two_frames = result["limit"]
        assert abs(cpp - py) <= 3, (cpp, py)
        assert abs(cpp_two_frames - cpp / 2) <= 3, (cpp_two_frames, cpp)

"""Every operation in every state, answered as the running interpreter's own coroutines and
async generators answer it.

Each case builds a C++ coroutine (or async generator) and the `async def` it mirrors line for
line, brings both into one state with the same operations, applies one more operation, then
probes the aftermath; outcomes (value, or exception type and message), the body's log and the
running flags must be equal. The reference is the interpreter the tests run on, so the
differences between 3.10 and 3.13 are followed rather than tabulated.
"""
import gc
import importlib

import pytest

from bodies import Ready, Yield, outcome, py_agen_script, py_script

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


@pytest.fixture(scope="module")
def states(ext):
    return importlib.import_module("_quenlo_testing.states")


# ---- coroutine objects ---------------------------------------------------------------------------

async def await_from_python(c):
    return await c


def coro_op(name, c, ext):
    ops = {
        "send": lambda: c.send(None),
        "send1": lambda: c.send(1),
        "throwV": lambda: c.throw(ValueError("v")),
        "throwK": lambda: c.throw(KeyError("k")),
        "throwT": lambda: c.throw(ValueError),
        "throwGE": lambda: c.throw(GeneratorExit),
        "close": lambda: c.close(),
        "await_py": lambda: await_from_python(c).send(None),
        "await_cpp": lambda: ext.await_it(c).send(None),
    }
    return outcome(ops[name])


COROUTINE_STATES = {
    # state: operations that reach it
    "new": [],
    "suspended": ["send"],
    "finished": ["send", "send", "send"],
    "failed": ["send", "throwK"],
    "closed": ["send", "close"],
    "closed_new": ["close"],
    "running": ["send", "send"],           # the operation runs in the body, between two awaits
    "running_delegate": ["send", "send"],  # ... or in the awaited object's own step
}
COROUTINE_OPS = ["send", "send1", "throwV", "throwK", "throwT", "throwGE", "close", "await_py", "await_cpp"]


def drive_coroutine(make, state, op, ext):
    log, holder = [], []

    def run_op():
        log.append(("inside", coro_op(op, holder[0], ext)))

    def inside_body():
        run_op()
        return Ready("after")

    if state == "running":
        steps = [lambda: Yield(1), inside_body, lambda: Yield(2)]
    elif state == "running_delegate":
        steps = [lambda: Yield(1), lambda: Yield(2, on_resume=run_op), lambda: Yield(3)]
    else:
        steps = [lambda: Yield(1), lambda: Yield(2)]
    c = make(steps, log)
    holder.append(c)
    seen = [coro_op(p, c, ext) for p in COROUTINE_STATES[state]]
    if not state.startswith("running"):
        seen.append(("op", coro_op(op, c, ext)))
    seen.append(("flags", c.cr_running, c.cr_await is not None))
    seen += [coro_op("send", c, ext) for _ in range(2)]  # the aftermath
    seen.append(list(log))
    c.close()
    return seen


@pytest.mark.parametrize("op", COROUTINE_OPS)
@pytest.mark.parametrize("state", list(COROUTINE_STATES))
def test_coroutine_answers_as_the_host(states, ext, state, op):
    expected = drive_coroutine(py_script, state, op, ext)
    assert drive_coroutine(states.script, state, op, ext) == expected


@pytest.mark.parametrize("state", ["suspended", "finished", "running"])
def test_awaiting_a_python_coroutine_from_cpp_answers_as_the_host(ext, state):
    # The reference: the Python coroutine awaited by Python code.
    expected = drive_coroutine(py_script, state, "await_py", ext)
    assert drive_coroutine(py_script, state, "await_cpp", ext) == expected


# ---- async generator objects ---------------------------------------------------------------------

class AgenDriver:
    """Applies asend/athrow/aclose/__anext__ and steps the awaitable each returns, keeping the
    latest one so it can be stepped, thrown into, closed or dropped while still pending."""

    def __init__(self, gen):
        self.gen = gen
        self.pending = None

    def start(self, make):
        self.pending = make()
        return outcome(lambda: self.pending.send(None))

    def apply(self, name):
        g = self.gen
        starts = {
            "anext": lambda: g.__anext__(),
            "asend1": lambda: g.asend(1),
            "athrowV": lambda: g.athrow(ValueError("v")),
            "athrowK": lambda: g.athrow(KeyError("k")),
            "athrowT": lambda: g.athrow(ValueError),
            "aclose": lambda: g.aclose(),
        }
        if name in starts:
            return self.start(starts[name])
        p = self.pending
        if name == "op.send":
            return outcome(lambda: p.send(None))
        if name == "op.throwV":
            return outcome(lambda: p.throw(ValueError("v")))
        if name == "op.throwK":
            return outcome(lambda: p.throw(KeyError("k")))
        if name == "op.close":
            return outcome(lambda: p.close())
        if name == "op.drop":
            self.pending = None
            del p
            gc.collect()
            return ("dropped",)
        raise AssertionError(name)


AGEN_STATES = {
    "new": [],
    "at_yield": ["anext", "op.send"],
    "awaiting": ["anext"],                       # an __anext__ suspended on the awaited object
    "exhausted": ["anext", "op.send", "anext", "op.send", "anext"],
    "failed": ["anext", "op.throwK"],
    "closed_new": ["aclose"],
    "closed": ["anext", "op.send", "aclose"],
    "op_closed": ["anext", "op.close"],          # the consumer closed the pending __anext__
    "op_dropped": ["anext", "op.drop"],
    "running": ["anext", "op.send", "anext"],     # the operation runs in the body
    "running_delegate": ["anext", "op.send", "anext"],
}
AGEN_OPS = ["anext", "asend1", "athrowV", "athrowK", "athrowT", "aclose"]
PENDING_OPS = ["op.send", "op.throwV", "op.throwK", "op.close"]
STATES_WITH_AN_OP = ["at_yield", "awaiting", "exhausted", "failed", "closed", "op_closed"]


def drive_agen(make, state, op):
    log, holder = [], []

    def run_op():
        d = AgenDriver(holder[0])
        log.append(("inside", d.apply(op), holder[0].ag_running))

    def inside_body():
        run_op()
        return Ready("after")

    if state == "running":
        steps = [lambda: Yield(1), inside_body, lambda: Yield(3)]
    elif state == "running_delegate":
        steps = [lambda: Yield(1), lambda: Yield(2, on_resume=run_op), lambda: Yield(3)]
    else:
        steps = [lambda: Yield(1), lambda: Yield(2)]
    g = make(steps, log)
    holder.append(g)
    d = AgenDriver(g)
    seen = [d.apply(p) for p in AGEN_STATES[state]]
    if not state.startswith("running"):
        seen.append(("op", d.apply(op)))
    seen.append(("running", g.ag_running))
    seen += [d.apply(p) for p in ("op.send", "anext", "op.send", "op.send")]  # the aftermath
    seen.append(("running", g.ag_running))
    seen.append(list(log))
    return seen


def agen_cases():
    for state in AGEN_STATES:
        for op in AGEN_OPS:
            yield state, op
        if state in STATES_WITH_AN_OP:
            for op in PENDING_OPS:
                yield state, op


@pytest.mark.parametrize("state, op", list(agen_cases()))
def test_async_generator_answers_as_the_host(states, state, op):
    expected = drive_agen(py_agen_script, state, op)
    assert drive_agen(states.agen_script, state, op) == expected

"""Per-step cost of the graph engine's step loop, beside a straight pure-Python version of the
same loop and beside LangGraph's StateGraph (when it is importable).

    python bench/graph_bench.py [RUNS]

Graphs: a chain of 10 trivial nodes (START -> n0 -> ... -> n9 -> END), and a cycle of 3 trivial
nodes run into a step limit of 300. Each figure is the wall time of one run divided by the
nodes it ran, best of several repeats, for `ainvoke` and for `astream`. "bus" runs carry an
event bus with a no-op handler subscribed to every graph event, so every lifecycle event is
built, emitted and delivered.
"""
import asyncio
import copy
import statistics
import sys
import time
import uuid
from typing import Any, Optional

from quenlo.application.graph import END, START, GraphBuilder
from quenlo.domain.interfaces.graph import BaseNode
from quenlo.shared.errors import GraphRecursionError
from quenlo.shared.events import (
    CheckpointSaveFailedWarning,
    ConditionalRouteSelected,
    GraphCompleted,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
)
from quenlo.shared.result import Err, Ok

CYCLE_LIMIT = 300


class Trivial(BaseNode):
    async def run(self, state):
        return state


# ---- the same loop, written in Python --------------------------------------------------------


class PyCompiledGraph:
    """The step loop as a plain Python class: same steps, same events, same checkpoint rules."""

    def __init__(self, nodes, edges, conditional_edges, checkpointer, max_steps, event_bus):
        self._nodes = nodes
        self._event_bus = event_bus
        self._checkpointer = checkpointer
        self._max_steps = max_steps
        self._normal = {e.src: e.dst for e in edges}
        self._conditional = {ce.src: ce for ce in conditional_edges}

    async def _entry(self, state):
        current = self._normal.get(START)
        if current is None and START in self._conditional:
            current = await self._conditional[START].resolve(state)
        return current

    async def ainvoke(self, state, *, thread_id: Optional[str] = None):
        run_id = str(uuid.uuid4())
        t0 = time.monotonic()
        steps = 0
        state = await self._load_checkpoint(state, thread_id)
        current = await self._entry(state)
        try:
            while current is not None and current != END:
                if steps >= self._max_steps:
                    raise GraphRecursionError(
                        f"Graph exceeded max_steps={self._max_steps}. Increase max_steps or fix a runaway cycle."
                    )
                node = self._nodes[current]
                await self._emit(NodeStarted(node_name=current, run_id=run_id))
                t_node = time.monotonic()
                state = await node.run(state)
                dur = (time.monotonic() - t_node) * 1000
                await self._emit(NodeCompleted(node_name=current, run_id=run_id, duration_ms=dur))
                steps += 1
                current = await self._next(current, state, run_id)
        except Exception as exc:
            return Err(exc)
        total = (time.monotonic() - t0) * 1000
        await self._emit(GraphCompleted(run_id=run_id, steps=steps, duration_ms=total))
        await self._save_checkpoint(state, thread_id)
        return Ok(state)

    async def astream(self, state, *, thread_id: Optional[str] = None):
        run_id = str(uuid.uuid4())
        steps = 0
        state = await self._load_checkpoint(state, thread_id)
        current = await self._entry(state)
        while current is not None and current != END:
            if steps >= self._max_steps:
                raise GraphRecursionError(f"Graph exceeded max_steps={self._max_steps}.")
            node = self._nodes[current]
            await self._emit(NodeStarted(node_name=current, run_id=run_id))
            t_node = time.monotonic()
            state = await node.run(state)
            dur = (time.monotonic() - t_node) * 1000
            await self._emit(NodeCompleted(node_name=current, run_id=run_id, duration_ms=dur))
            steps += 1
            yield copy.deepcopy(state)
            current = await self._next(current, state, run_id)
        await self._save_checkpoint(state, thread_id)

    async def _next(self, current, state, run_id):
        if current in self._conditional:
            ce = self._conditional[current]
            selected = await ce.resolve(state)
            await self._emit(ConditionalRouteSelected(src=current, selected=selected, run_id=run_id))
            return None if selected == END else selected
        nxt = self._normal.get(current)
        return None if nxt == END else nxt

    async def _emit(self, event: Any):
        if self._event_bus is not None:
            await self._event_bus.emit(event)

    async def _load_checkpoint(self, state, thread_id):
        if self._checkpointer is not None and thread_id is not None:
            prior = await self._checkpointer.aget(thread_id)
            if prior is not None:
                return prior
        return state

    async def _save_checkpoint(self, state, thread_id):
        if self._checkpointer is None or thread_id is None:
            return
        try:
            await self._checkpointer.aput(thread_id, state)
        except Exception as exc:
            await self._emit(CheckpointSaveFailedWarning(thread_id=thread_id, reason=str(exc)))


class PyCompiledGraphLean(PyCompiledGraph):
    """The Python loop with the one shortcut the C++ loop takes: no event records without a bus."""

    async def ainvoke(self, state, *, thread_id=None):
        bus = self._event_bus
        if bus is not None:
            return await super().ainvoke(state, thread_id=thread_id)
        steps = 0
        state = await self._load_checkpoint(state, thread_id)
        current = await self._entry(state)
        normal, nodes = self._normal, self._nodes
        try:
            while current is not None and current != END:
                if steps >= self._max_steps:
                    raise GraphRecursionError(
                        f"Graph exceeded max_steps={self._max_steps}. Increase max_steps or fix a runaway cycle."
                    )
                state = await nodes[current].run(state)
                steps += 1
                if current in self._conditional:
                    current = await self._next(current, state, None)
                else:
                    nxt = normal.get(current)
                    current = None if nxt == END else nxt
        except Exception as exc:
            return Err(exc)
        await self._save_checkpoint(state, thread_id)
        return Ok(state)


# ---- graphs ------------------------------------------------------------------------------------


def chain_builder(n=10):
    b = GraphBuilder()
    for i in range(n):
        b.add_node(f"n{i}", Trivial())
    b.add_edge(START, "n0")
    for i in range(n - 1):
        b.add_edge(f"n{i}", f"n{i + 1}")
    b.add_edge(f"n{n - 1}", END)
    return b


def cycle_builder():
    b = GraphBuilder()
    for name in "abc":
        b.add_node(name, Trivial())
    b.add_edge(START, "a").add_edge("a", "b").add_edge("b", "c").add_edge("c", "a")
    return b


def as_python(compiled, cls=PyCompiledGraph):
    return cls(
        nodes=dict(compiled._nodes),
        edges=[type("E", (), {"src": s, "dst": d})() for s, d in compiled._normal.items()],
        conditional_edges=list(compiled._conditional.values()),
        checkpointer=compiled._checkpointer,
        max_steps=compiled._max_steps,
        event_bus=compiled._event_bus,
    )


# ---- LangGraph ---------------------------------------------------------------------------------


def langgraph_graphs():
    try:
        from typing_extensions import TypedDict

        from langgraph.graph import END as LG_END
        from langgraph.graph import START as LG_START
        from langgraph.graph import StateGraph
    except ImportError:
        return None

    class S(TypedDict):
        n: int

    async def trivial(state):
        return {}

    chain = StateGraph(S)
    for i in range(10):
        chain.add_node(f"n{i}", trivial)
    chain.add_edge(LG_START, "n0")
    for i in range(9):
        chain.add_edge(f"n{i}", f"n{i + 1}")
    chain.add_edge("n9", LG_END)
    cycle = StateGraph(S)
    for name in "abc":
        cycle.add_node(name, trivial)
    cycle.add_edge(LG_START, "a")
    cycle.add_edge("a", "b")
    cycle.add_edge("b", "c")
    cycle.add_edge("c", "a")
    return chain.compile(), cycle.compile()


# ---- measuring ---------------------------------------------------------------------------------


async def per_step(run, steps, runs, repeats=5):
    for _ in range(max(runs // 10, 1)):  # warm up
        await run()
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        for _ in range(runs):
            await run()
        best = min(best, (time.perf_counter() - t) / runs / steps)
    return best * 1e6  # microseconds


def ainvoke_runner(graph, state, expect_err=False):
    async def run():
        r = await graph.ainvoke(state)
        assert isinstance(r, Err) == expect_err, r

    return run


def astream_runner(graph, state, expect_limit=False):
    async def run():
        try:
            async for _ in graph.astream(state):
                pass
        except GraphRecursionError:
            if not expect_limit:
                raise
        else:
            assert not expect_limit

    return run


def lg_ainvoke_runner(graph, limit=None):
    from langgraph.errors import GraphRecursionError as LGRecursion

    config = {"recursion_limit": limit} if limit else {"recursion_limit": 10_000}

    async def run():
        try:
            await graph.ainvoke({"n": 0}, config=config)
        except LGRecursion:
            if limit is None:
                raise

    return run


def lg_astream_runner(graph, limit=None):
    from langgraph.errors import GraphRecursionError as LGRecursion

    config = {"recursion_limit": limit} if limit else {"recursion_limit": 10_000}

    async def run():
        try:
            async for _ in graph.astream({"n": 0}, config=config):
                pass
        except LGRecursion:
            if limit is None:
                raise

    return run


async def bare_node_cost(runs):
    node = Trivial()
    n = runs * 10
    t = time.perf_counter()
    for _ in range(n):
        await node.run(None)
    return (time.perf_counter() - t) / n * 1e6


async def main(runs):
    state = {"n": 0}
    bus = PipelineEventBus()
    for cls in (NodeStarted, NodeCompleted, ConditionalRouteSelected, GraphCompleted, CheckpointSaveFailedWarning):
        bus.subscribe(cls, lambda event: None)
    rows = []
    lg = langgraph_graphs()
    for shape, builder, steps, cycle in (
        ("chain of 10", chain_builder(), 10, False),
        ("cycle of 3 to limit", cycle_builder(), CYCLE_LIMIT, True),
    ):
        r = runs if not cycle else max(runs // 30, 10)
        for with_bus in (False, True):
            ours = builder.compile(max_steps=CYCLE_LIMIT, event_bus=bus if with_bus else None)
            py = as_python(ours)
            lean = as_python(ours, PyCompiledGraphLean)
            label = f"{shape}{', bus' if with_bus else ''}"
            rows.append((label, "ainvoke",
                         await per_step(ainvoke_runner(ours, state, cycle), steps, r),
                         await per_step(ainvoke_runner(py, state, cycle), steps, r),
                         await per_step(ainvoke_runner(lean, state, cycle), steps, r) if not with_bus else None,
                         None))
            rows.append((label, "astream",
                         await per_step(astream_runner(ours, state, cycle), steps, r),
                         await per_step(astream_runner(py, state, cycle), steps, r),
                         None, None))
        if lg is not None:
            g = lg[0] if not cycle else lg[1]
            # LangGraph counts supersteps; with one node per superstep the limit is the node count.
            lr = max(r // 10, 5)
            lg_inv = await per_step(lg_ainvoke_runner(g, CYCLE_LIMIT if cycle else None), steps, lr, repeats=3)
            lg_str = await per_step(lg_astream_runner(g, CYCLE_LIMIT if cycle else None), steps, lr, repeats=3)
            for i, row in enumerate(rows):
                if row[0] == shape and row[1] == "ainvoke":
                    rows[i] = row[:5] + (lg_inv,)
                if row[0] == shape and row[1] == "astream":
                    rows[i] = row[:5] + (lg_str,)
    bare = await bare_node_cost(runs)

    print(f"Python {sys.version.split()[0]}; microseconds per node step (best of 5)")
    print(f"awaiting the trivial node alone: {bare:.3f} us")
    head = f"{'graph':26} {'entry':8} {'quenlo':>8} {'python':>8} {'ratio':>6} {'py-lean':>8} {'ratio':>6} {'langgraph':>10} {'ratio':>7}"
    print(head)
    print("-" * len(head))
    for label, entry, ours, py, lean, lgv in rows:
        line = f"{label:26} {entry:8} {ours:8.3f} {py:8.3f} {ours / py:6.2f}"
        line += f" {lean:8.3f} {ours / lean:6.2f}" if lean else f" {'':8} {'':6}"
        line += f" {lgv:10.2f} {ours / lgv:7.4f}" if lgv else f" {'':10} {'':7}"
        print(line)
    if lg is None:
        print("(LangGraph is not installed: pip install langgraph to add its column)")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 3000))

"""astream hands out copy.deepcopy(state): the copies must keep every rule of the copy module."""
import collections
import copy
import dataclasses
import enum
import subprocess
import sys

import pytest
from pydantic import BaseModel

from quenlo.application.graph import END, START, GraphBuilder, RAGState
from quenlo.application.graph.node import _FunctionNode
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig
from quenlo.domain.entities.query import Query, QueryContext


async def streamed_copy(state):
    async def same(s):
        return s

    graph = GraphBuilder().add_node("n", _FunctionNode(same, "n")).add_edge(START, "n").add_edge("n", END).compile()
    (item,) = [s async for s in graph.astream(state)]
    return item


class Color(enum.Enum):
    RED = 1


class Model(BaseModel):
    x: int
    tags: list


@dataclasses.dataclass
class Point:
    x: int
    items: list


class Slotted:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __repr__(self):
        return f"Slotted({self.v!r})"


class Custom:
    def __init__(self):
        self.copied_with = None

    def __deepcopy__(self, memo):
        c = Custom()
        c.copied_with = type(memo).__name__
        return c

    def __repr__(self):
        return f"Custom({self.copied_with!r})"


class Reduced:
    def __init__(self, v):
        self.v = v

    def __reduce__(self):
        return (Reduced, (self.v + 1,))

    def __repr__(self):
        return f"Reduced({self.v!r})"


def shared_structure():
    shared = [1, 2]
    loop = []
    loop.append(loop)
    t = (shared, "x")
    return {"a": shared, "b": shared, "loop": loop, "t": t, "t2": t, "frozen": (1, "a", None), "s": {1, 2}}


@pytest.mark.parametrize(
    "make",
    [
        lambda: {"n": 0, "nested": [{"k": (1, 2.5, "s", b"b", None, True)}]},
        shared_structure,
        lambda: [Point(1, [2]), Point(1, [2])],
        lambda: {"enum": Color.RED, "model": Model(x=1, tags=["a"]), "cls": Point, "fn": len},
        lambda: collections.OrderedDict(a=[1]),
        lambda: {"dd": collections.defaultdict(list, {"k": [1]})},
        lambda: [Slotted([1]), Custom(), Reduced(1)],
        lambda: RAGState(query_context=QueryContext(query=Query(text="q")),
                         agent_config=AgentConfig(name="a", prompt_name="p"),
                         chunks=[Chunk(id="1", content="c", document_id="d", metadata={"m": [1]})]),
    ],
)
async def test_stream_copy_matches_copy_module(make):
    state = make()
    ours, reference = await streamed_copy(state), copy.deepcopy(state)
    assert type(ours) is type(reference)
    assert repr(ours) == repr(reference)
    assert ours is not state or reference is state


async def test_stream_copy_keeps_sharing_and_cycles():
    state = shared_structure()
    c = await streamed_copy(state)
    assert c["a"] is c["b"] and c["a"] is not state["a"] and c["a"] == [1, 2]
    assert c["loop"][0] is c["loop"]
    assert c["t"] is c["t2"] and c["t"][0] is c["a"] and c["frozen"] is state["frozen"]
    objs = await streamed_copy([Point(1, [2]), Custom(), Reduced(1)])
    assert objs[0] == Point(1, [2]) and objs[1].copied_with == "dict" and objs[2].v == 2

    rag = RAGState(query_context=QueryContext(query=Query(text="q")), agent_config=AgentConfig(name="a", prompt_name="p"))
    rag.chunks.append(Chunk(id="1", content="c", document_id="d"))
    rag.extra["again"] = rag.chunks
    c = await streamed_copy(rag)
    assert c == rag and c.extra["again"] is c.chunks and c.chunks[0] is not rag.chunks[0]


async def test_replaced_deepcopy_is_used(monkeypatch):
    import quenlo.application.graph.compiled as compiled

    seen = []
    monkeypatch.setattr(compiled.copy, "deepcopy", lambda s: seen.append(s) or "copied")
    assert await streamed_copy({"n": 1}) == "copied" and seen == [{"n": 1}]


# Deep data: the copy recurses once per level, natively, so it must stop with RecursionError at the
# depth where copy.deepcopy does, leave the interpreter's recursion accounting as it found it, and
# never run the thread out of stack, whatever the recursion limit was raised to. Each case runs in
# its own interpreter: a stack overflow kills the process.
DEEP_COPY_SCRIPT = r"""
import asyncio, copy, dataclasses, sys, threading
from quenlo.application.graph import END, START, GraphBuilder
from quenlo.application.graph.node import _FunctionNode

@dataclasses.dataclass
class Box:
    inner: object

WRAP = {"list": lambda x: [x], "dict": lambda x: {"k": x}, "tuple": lambda x: (x, 1), "instance": Box}

async def same(s):
    return s

graph = GraphBuilder().add_node("n", _FunctionNode(same, "n")).add_edge(START, "n").add_edge("n", END).compile()

def nested(shape, depth):
    x = []
    for _ in range(depth):
        x = WRAP[shape](x)
    return x

def streamed(state, how="astream"):
    async def main():  # both copies are made from the same depth of Python frames
        if how == "astream":
            return [s async for s in graph.astream(state)][0]
        return copy.deepcopy(state)
    try:
        return asyncio.run(main())
    except RecursionError:
        return "RecursionError"

def deepest_copied(shape, how="astream"):
    lo, hi = 1, 20000  # the last depth copied, the first refused
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if streamed(nested(shape, mid), how) != "RecursionError" else (lo, mid)
    return lo

shape, depth, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if limit:
    sys.setrecursionlimit(limit)
    deep = nested(shape, depth)  # made and freed on the main thread, which has the stack for it
    print("main", streamed(deep) == "RecursionError")
    for stack in (0, 1 << 20):
        threading.stack_size(stack)
        out = []
        t = threading.Thread(target=lambda: out.append(streamed(deep) == "RecursionError"))
        t.start()
        t.join()
        print("thread", stack, out[0])
else:
    before, reference = deepest_copied(shape), deepest_copied(shape, "deepcopy")
    # deepcopy's tuple copier spends a third frame per level on a comprehension before 3.12
    third_frame = shape == "tuple" and sys.version_info < (3, 12)
    print("same limit", before == reference or (third_frame and before > reference), before > 100)
    deep = nested(shape, depth)
    try:
        copy.deepcopy(deep)
        print("deepcopy copied")
    except RecursionError:
        print("deepcopy RecursionError")
    print("astream", *{streamed(deep) for _ in range(5)})
    print("balanced", deepest_copied(shape) == before)
    small = nested(shape, 60)
    print("same copy", streamed(small) == copy.deepcopy(small) == small)
"""


def run_deep_copy(*args):
    done = subprocess.run([sys.executable, "-c", DEEP_COPY_SCRIPT, *map(str, args)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split("\n")


@pytest.mark.parametrize("shape", ["list", "dict", "tuple", "instance"])
def test_stream_copy_of_deep_state_raises_recursion_error_like_deepcopy(shape):
    lines = run_deep_copy(shape, 50_000, 0)
    assert lines[:5] == ["same limit True True", "deepcopy RecursionError", "astream RecursionError", "balanced True",
                         "same copy True"]


@pytest.mark.parametrize("shape", ["list", "instance"])
def test_stream_copy_stops_before_the_stack_ends_under_a_raised_limit(shape):
    lines = run_deep_copy(shape, 300_000, 10**7)
    assert lines[:3] == ["main True", "thread 0 True", f"thread {1 << 20} True"]

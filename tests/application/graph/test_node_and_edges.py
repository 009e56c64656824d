import asyncio
import functools
import typing
import warnings

import pytest

from graph_helpers import KeyRouter
from quenlo.application.graph import END, START, ConditionalEdge, Edge, node
from quenlo.application.graph.edges import Router
from quenlo.application.graph.node import _FunctionNode
from quenlo.domain.interfaces.graph import BaseNode, BaseRouter


def test_markers_are_plain_strings():
    assert (START, END) == ("__start__", "__end__") and type(START) is type(END) is str


async def test_node_decorator():
    async def retrieve(thing):  # any parameter name: the state is passed positionally
        return thing + ["retrieve"]

    first, second = node(retrieve), node(retrieve)
    retrieve.__name__ = "renamed"
    assert isinstance(first, BaseNode) and type(first) is _FunctionNode and first is not second
    assert first.__name__ == "retrieve" and repr(first) == "node(retrieve)"
    assert await first.run([]) == await second.run([]) == ["retrieve"]
    assert _FunctionNode.__doc__ == "Adapts a plain async function to BaseNode. Created by @node."
    assert node.__doc__.splitlines()[0] == "Decorator: turns an async function into a BaseNode."

    with pytest.raises(AttributeError):
        node(functools.partial(retrieve))
    assert repr(_FunctionNode(functools.partial(retrieve), 7)) == "node(7)"


async def test_function_node_runs_whatever_fn_is_now():
    calls = []

    def plain_returning_awaitable(state):
        calls.append("plain")
        fut = asyncio.get_running_loop().create_future()
        fut.set_result(state * 2)
        return fut

    async def returns_nothing(state):
        calls.append("nothing")

    n = _FunctionNode(plain_returning_awaitable, "n")
    assert await n.run(2) == 4
    n._fn = returns_nothing
    assert await n.run(2) is None

    def not_awaitable(state):
        calls.append("ran")
        return state

    n._fn = not_awaitable
    with pytest.raises(TypeError):
        await n.run(1)
    assert calls == ["plain", "nothing", "ran"]

    class Boom(Exception):
        pass

    async def raises(state):
        raise Boom

    with pytest.raises(Boom):
        await _FunctionNode(raises, "r").run(None)


class CallableRouter(BaseRouter):
    async def route(self, state):
        return "generate"

    def __call__(self, state):
        raise AssertionError("a BaseRouter is asked through route")


async def async_router(state):
    await asyncio.sleep(0)
    return state


@pytest.mark.parametrize(
    "router,state,expected",
    [
        (CallableRouter(), None, "generate"),
        (async_router, "rewrite", "rewrite"),
        (lambda state: state, "rewrite", "rewrite"),
        (lambda state: "end", None, "__end__"),
    ],
)
async def test_resolve_asks_each_kind_of_router(router, state, expected):
    edge = ConditionalEdge(src="grade", router=router, mapping={"rewrite": "rewrite", "generate": "generate",
                                                                "end": END})
    assert await edge.resolve(state) == expected


@pytest.mark.parametrize(
    "key,mapping,message",
    [
        ("x", {"rewrite": "rewrite", "generate": "generate"},
         "Router returned key 'x' but mapping only has: ['rewrite', 'generate']"),
        ("x", {}, "Router returned key 'x' but mapping only has: []"),
        (1, {"1": "a"}, "Router returned key '1' but mapping only has: ['1']"),
    ],
)
async def test_resolve_unknown_key(key, mapping, message):
    with pytest.raises(KeyError) as info:
        await ConditionalEdge("a", lambda s: key, mapping).resolve(None)
    assert info.value.args == (message,)


async def test_resolve_edge_cases():
    # A plain function that returns a coroutine is a plain router: the coroutine is the key.
    def sneaky(state):
        return async_router(state)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(KeyError, match="coroutine"):
            await ConditionalEdge("a", sneaky, {"x": "b"}).resolve("x")
    with pytest.raises(TypeError):
        await ConditionalEdge("a", lambda s: ["unhashable"], {"x": "b"}).resolve(None)

    class Boom(Exception):
        pass

    def fails(state):
        raise Boom

    with pytest.raises(Boom):
        await ConditionalEdge("a", fails, {}).resolve(None)

    # The router and mapping are read at each resolve.
    edge = ConditionalEdge("a", KeyRouter("x"), {"x": "b"})
    assert await edge.resolve(None) == "b"
    edge.router, edge.mapping = (lambda s: "y"), {"y": "c"}
    assert await edge.resolve(None) == "c"


def test_edge_records():
    assert Edge("a", "b") == Edge(src="a", dst="b") != Edge("a", "c")
    with pytest.raises(TypeError):
        hash(Edge("a", "b"))
    e = ConditionalEdge("a", KeyRouter("x"), mapping := {"x": "b"})
    assert e.mapping is mapping
    assert [f for f in ConditionalEdge.__dataclass_fields__] == ["src", "router", "mapping"]
    assert ConditionalEdge.__annotations__ == {"src": "str", "router": "Router", "mapping": "dict[str, str]"}
    assert ConditionalEdge.__doc__.splitlines()[1] == "SRP: holds routing metadata. Does NOT invoke nodes or traverse."
    assert typing.get_origin(Router) is typing.Union and typing.get_args(Router)[0] is BaseRouter
    assert len(typing.get_args(Router)) == 3

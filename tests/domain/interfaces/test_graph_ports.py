"""Node, router and checkpointer ports: abstract bases generic over the state, and a structural
checkpointer protocol."""
import asyncio
import inspect
import pickle
import typing

import pytest

from quenlo.domain.interfaces.graph import BaseCheckpointer, BaseNode, BaseRouter, S


def test_type_variable():
    assert isinstance(S, typing.TypeVar) and S.__name__ == "S"
    assert S.__bound__ is None and S.__constraints__ == ()
    assert not S.__covariant__ and not S.__contravariant__
    assert S.__module__ == "quenlo.domain.interfaces.graph"
    assert pickle.loads(pickle.dumps(S)) is S


@pytest.mark.parametrize("port,operation", [(BaseNode, "run"), (BaseRouter, "route")])
def test_abstract_bases_refuse_instances_until_overridden(port, operation):
    assert port.__abstractmethods__ == frozenset({operation})
    with pytest.raises(TypeError, match=rf"abstract class {port.__name__}.*{operation}"):
        port()

    class Missing(port):
        pass

    with pytest.raises(TypeError, match=rf"abstract class Missing.*{operation}"):
        Missing()

    # Nothing checks that the override is a coroutine or takes the port's parameters.
    Plain = type("Plain", (port,), {operation: lambda self: "sync"})
    assert getattr(Plain(), operation)() == "sync"


@pytest.mark.parametrize("port,operation", [(BaseNode, "run"), (BaseRouter, "route")])
async def test_port_body_reached_through_super_gives_none(port, operation):
    class Impl(port):
        async def run(self, state):
            return ("override", await super().run(state))

        async def route(self, state):
            return ("override", await super().route(state))

    assert await getattr(Impl(), operation)({"x": 1}) == ("override", None)
    coro = getattr(port, operation)(Impl(), {"x": 1})
    assert asyncio.iscoroutine(coro)
    assert await coro is None


async def test_parameterised_node_is_a_usable_base():
    class State(dict):
        pass

    class Half(BaseNode[State]):
        pass

    assert issubclass(Half, BaseNode) and Half.__abstractmethods__ == frozenset({"run"})
    with pytest.raises(TypeError):
        Half()

    class Step(BaseNode[State]):
        async def run(self, state):
            state["steps"] = state.get("steps", 0) + 1
            return state

    node = Step()
    assert isinstance(node, BaseNode)
    assert await node.run(State()) == {"steps": 1}
    assert Step.__orig_bases__ == (BaseNode[State],)
    assert typing.get_args(Step.__orig_bases__[0]) == (State,)
    assert BaseNode.__parameters__ == (S,) and BaseRouter.__parameters__ == (S,)
    # A user's node is an ordinary class: picklable by its module path like any other.
    assert type(pickle.loads(pickle.dumps(PicklableRouter()))) is PicklableRouter


class PicklableRouter(BaseRouter[dict]):
    async def route(self, state):
        return "next"


@pytest.mark.parametrize(
    "port,operation,text",
    [
        (BaseNode, "run", "(self, state: 'S') -> 'S'"),
        (BaseRouter, "route", "(self, state: 'S') -> 'str'"),
        (BaseCheckpointer, "aput", "(self, thread_id: 'str', state: 'Any') -> 'None'"),
        (BaseCheckpointer, "aget", "(self, thread_id: 'str') -> 'Optional[Any]'"),
        (BaseCheckpointer, "adelete", "(self, thread_id: 'str') -> 'None'"),
    ],
)
def test_operation_signatures(port, operation, text):
    fn = getattr(port, operation)
    assert str(inspect.signature(fn)) == text
    assert fn.__doc__ is None
    assert fn.__qualname__ == f"{port.__name__}.{operation}"
    assert asyncio.iscoroutinefunction(fn)
    typing.get_type_hints(fn)  # every name the texts use is bound in the module


@pytest.mark.parametrize(
    "port,lines",
    [
        (BaseNode, ["One transform step in a state graph.",
                    "SRP: transform state \u2192 state. Does NOT traverse, route, or own infra.",
                    "Pattern: Strategy."]),
        (BaseRouter, ["Returns a routing key from the current state.",
                      "SRP: map state to a string key. Does NOT traverse or execute nodes.", "Pattern: Strategy."]),
        (BaseCheckpointer, ["Persistence contract for resumable graph runs.",
                            "SRP: put/get/delete serialised state for a thread. I/O is the only concern.",
                            "Pattern: Strategy (in-memory, SQLite, Redis)."]),
    ],
)
def test_documentation(port, lines):
    assert inspect.getdoc(port).splitlines() == lines


class DuckCheckpointer:
    def __init__(self):
        self.saved = {}

    async def aput(self, thread_id, state):
        self.saved[thread_id] = state

    async def aget(self, thread_id):
        return self.saved.get(thread_id)

    async def adelete(self, thread_id):
        self.saved.pop(thread_id, None)


def test_checkpointer_is_structural():
    assert isinstance(DuckCheckpointer(), BaseCheckpointer)
    assert issubclass(DuckCheckpointer, BaseCheckpointer)
    # parameters and coroutine-ness are not checked, only the three names
    loose = type("Loose", (), {"aput": print, "aget": len, "adelete": 1})
    assert isinstance(loose(), BaseCheckpointer)
    for missing in ("aput", "aget", "adelete"):
        attrs = {name: (lambda self: None) for name in ("aput", "aget", "adelete") if name != missing}
        partial = type("Partial", (), attrs)
        assert not isinstance(partial(), BaseCheckpointer)
        assert not issubclass(partial, BaseCheckpointer)
    nulled = type("Nulled", (DuckCheckpointer,), {"aget": None})
    assert not isinstance(nulled(), BaseCheckpointer)


async def test_checkpointer_protocol_cannot_be_instantiated_but_a_subclass_can():
    with pytest.raises(TypeError, match="Protocols cannot be instantiated"):
        BaseCheckpointer()

    class Inherits(BaseCheckpointer):
        pass

    saver = Inherits()
    assert await saver.aput("t", {"s": 1}) is None
    assert await saver.aget("t") is None
    assert await saver.adelete("t") is None
    assert isinstance(saver, BaseCheckpointer)

    class Stores(BaseCheckpointer):
        def __init__(self):
            self.seen = []

        async def aput(self, thread_id, state):
            self.seen.append((thread_id, state))
            return await super().aput(thread_id, state)

    stores = Stores()
    assert await stores.aput(thread_id="t", state=1) is None and stores.seen == [("t", 1)]


def test_module_imports_only_abc_and_typing():
    import quenlo.domain.interfaces.graph as graph

    modules = {getattr(v, "__module__", None) for k, v in vars(graph).items()
               if not k.startswith("__") and k not in ("BaseNode", "BaseRouter", "BaseCheckpointer", "S")}
    assert modules <= {"abc", "typing", "__future__"}
    assert graph.__doc__ is None

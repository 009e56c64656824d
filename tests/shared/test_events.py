import asyncio
import collections
import dataclasses
import types

import pytest

from quenlo.shared.events import (
    CheckpointSaveFailedWarning,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
    PipelineWarning,
    StageCompleted,
    StageStarted,
)


def test_event_records():
    assert StageStarted is NodeStarted and StageCompleted is NodeCompleted
    e = NodeCompleted("n", "r", 1.5)
    assert e == NodeCompleted(node_name="n", run_id="r", duration_ms=1.5) and hash(e) == hash(NodeCompleted("n", "r", 1.5))
    with pytest.raises(dataclasses.FrozenInstanceError):
        e.node_name = "x"
    with pytest.raises(TypeError):
        NodeStarted("n")
    with pytest.raises(TypeError):
        NodeStarted("n", "r", extra=1)
    assert CheckpointSaveFailedWarning("a", "b") != PipelineWarning("a", "b")


async def test_emit_order_awaits_coroutine_handlers_in_turn():
    bus = PipelineEventBus()
    log = []

    async def slow(event):
        log.append("slow-start")
        await asyncio.sleep(0.01)
        log.append("slow-end")

    def fast(event):
        log.append("fast")
        return asyncio.sleep(1)  # a coroutine result is awaited...

    def returns_future(event):
        log.append("future")
        return asyncio.get_running_loop().create_future()  # ...a future is not

    bus.subscribe(NodeStarted, slow)
    bus.subscribe(NodeStarted, returns_future)
    await bus.emit(StageStarted("n", "r"))
    assert log == ["slow-start", "slow-end", "future"]


async def test_exact_class_dispatch_and_no_entry_created():
    bus = PipelineEventBus()
    seen = []

    class Sub(NodeStarted):
        pass

    bus.subscribe(NodeStarted, seen.append)
    await bus.emit(Sub("n", "r"))
    await bus.emit(PipelineWarning("m", "s"))
    assert seen == []
    assert set(bus._handlers) == {NodeStarted}


async def test_duplicates_and_unsubscribe():
    bus = PipelineEventBus()
    seen = []
    bus.subscribe(NodeStarted, seen.append)
    bus.subscribe(NodeStarted, seen.append)
    await bus.emit(NodeStarted("n", "r"))
    assert len(seen) == 2
    bus.unsubscribe(NodeStarted, seen.append)
    await bus.emit(NodeStarted("n", "r"))
    assert len(seen) == 3
    bus.unsubscribe(NodeStarted, seen.append)
    with pytest.raises(ValueError):
        bus.unsubscribe(NodeStarted, seen.append)
    with pytest.raises(ValueError):
        bus.unsubscribe(PipelineWarning, seen.append)
    assert bus._handlers[PipelineWarning] == []


async def test_handler_error_stops_emission():
    bus = PipelineEventBus()
    after = []

    def boom(event):
        raise RuntimeError("handler failed")

    bus.subscribe(NodeStarted, boom)
    bus.subscribe(NodeStarted, after.append)
    with pytest.raises(RuntimeError, match="handler failed"):
        await bus.emit(NodeStarted("n", "r"))
    assert after == []
    bus2 = PipelineEventBus()
    bus2.subscribe(NodeStarted, 42)
    with pytest.raises(TypeError):
        await bus2.emit(NodeStarted("n", "r"))


async def test_live_list_during_emission():
    bus = PipelineEventBus()
    log = []

    def adds(event):
        log.append("adds")
        bus.subscribe(NodeStarted, lambda e: log.append("added"))

    def removes_self(event):
        log.append("removes")
        bus.unsubscribe(NodeStarted, removes_self)

    bus.subscribe(NodeStarted, adds)
    bus.subscribe(NodeStarted, removes_self)
    bus.subscribe(NodeStarted, lambda e: log.append("skipped once"))
    await bus.emit(NodeStarted("n", "r"))
    # the handler right after the removed one is skipped; the appended one runs in the same emission
    assert log == ["adds", "removes", "added"]


class PyBus:
    """emit as the equivalent Python code runs it, over whatever `_handlers` holds."""

    async def emit(self, event):
        for handler in self._handlers.get(type(event), []):
            result = handler(event)
            if asyncio.iscoroutine(result):
                await result


class GetOverride(dict):
    def get(self, key, default=None):
        return [lambda e: self.seen.append(("override", key.__name__))]


def tampered_tables(seen):
    def h(e):
        seen.append(("h", type(e).__name__))

    async def ah(e):
        seen.append(("ah", type(e).__name__))

    override = GetOverride()
    override.seen = seen
    return {
        "list": [h],
        "none": None,
        "object": object(),
        "int entry": {NodeStarted: 5},
        "none entry": {NodeStarted: None},
        "tuple entry": {NodeStarted: (h, ah)},
        "set entry": {NodeStarted: {h}},
        "generator entry": {NodeStarted: (f for f in (ah, h))},
        "string entry": {NodeStarted: "ab"},
        "mapping proxy": types.MappingProxyType({NodeStarted: [h, ah]}),
        "get override": override,
        "ordered dict": collections.OrderedDict({NodeStarted: [ah]}),
        "get raises": types.SimpleNamespace(get=lambda *a: 1 / 0),
        "not callable entry": {NodeStarted: [h, 3, h]},
    }


async def outcome(bus_class, name, event):
    seen = []
    bus = bus_class()
    bus._handlers = tampered_tables(seen)[name]
    try:
        await bus.emit(event)
        return seen, None
    except Exception as e:  # the exception's type and text are what is compared
        return seen, (type(e), str(e))


@pytest.mark.parametrize("name", sorted(tampered_tables([])))
async def test_emit_with_a_replaced_handler_table_behaves_as_the_python_code(name):
    event = NodeStarted("n", "r")
    ours, reference = await outcome(PipelineEventBus, name, event), await outcome(PyBus, name, event)
    assert ours == reference

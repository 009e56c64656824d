import asyncio
import dataclasses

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

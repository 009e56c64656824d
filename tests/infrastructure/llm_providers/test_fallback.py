import asyncio
import collections.abc

import pytest

from quenlo.domain.interfaces.llm import BaseLLMProvider
from quenlo.infrastructure.llm_providers.fallback import FallbackChain
from quenlo.shared.errors import GenerationError
from quenlo.shared.events import LLMFallbackEvent, PipelineEventBus
from quenlo.shared.result import Err, Ok

MESSAGES = [{"role": "user", "content": "Hi"}]

# What every scripted provider did, in order, across one test: ("ainvoke" | "astream" | "closed",
# provider name) and ("event", tried, next) for each event the bus delivered.
log = []


@pytest.fixture(autouse=True)
def fresh_log():
    log.clear()


class Scripted(BaseLLMProvider):
    """A provider whose ainvoke returns (or raises) `answer`, and whose astream yields `pieces`,
    where an exception in the pieces is raised at that point and `...` waits forever."""

    def __init__(self, name, answer=None, pieces=()):
        self.name, self.answer, self.pieces = name, answer, list(pieces)
        self.calls = []

    async def ainvoke(self, messages, **kwargs):
        log.append(("ainvoke", self.name))
        self.calls.append((messages, kwargs))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    async def astream(self, messages, **kwargs):
        log.append(("astream", self.name))
        self.calls.append((messages, kwargs))
        try:
            for piece in self.pieces:
                if isinstance(piece, BaseException):
                    raise piece
                if piece is ...:
                    await asyncio.Event().wait()
                yield piece
        finally:
            log.append(("closed", self.name))


class Other(Scripted):
    pass


def bus_with_log():
    bus = PipelineEventBus()
    events = []

    def handler(event):
        events.append(event)
        log.append(("event", event.provider_tried, event.provider_next))

    bus.subscribe(LLMFallbackEvent, handler)
    return bus, events


def failed(text):
    return Err(GenerationError(text))


async def collect(stream):
    got = []
    async for piece in stream:
        got.append(piece)
    return got


# ---- construction ------------------------------------------------------------------------------


@pytest.mark.parametrize("providers", [[], None, ()])
def test_a_chain_needs_a_provider(providers):
    with pytest.raises(ValueError, match=r"^FallbackChain requires at least one provider\.$"):
        FallbackChain(providers)


def test_the_chain_keeps_the_callers_list_and_bus():
    providers, bus = [Scripted("a")], PipelineEventBus()
    chain = FallbackChain(providers, bus)
    assert chain._providers is providers and chain._event_bus is bus
    assert FallbackChain(providers)._event_bus is None
    assert isinstance(chain, BaseLLMProvider)


# ---- ainvoke ------------------------------------------------------------------------------------


async def test_the_first_ok_is_returned_as_is_after_one_event_per_hop():
    bus, events = bus_with_log()
    first, second = Scripted("a", failed("first down")), Other("b", Ok("answer"))
    answer = second.answer
    result = await FallbackChain([first, second], bus).ainvoke(MESSAGES, temperature=0.2)
    assert result is answer
    assert log == [("ainvoke", "a"), ("event", "Scripted", "Other"), ("ainvoke", "b")]
    [event] = events
    assert event == LLMFallbackEvent(provider_tried="Scripted", provider_next="Other", reason="first down",
                                     run_id="fallback")
    for provider in (first, second):
        [(messages, kwargs)] = provider.calls
        assert messages is MESSAGES and kwargs == {"temperature": 0.2}


@pytest.mark.parametrize("bus", [None, False, 0])
async def test_no_bus_means_no_events(bus):
    result = await FallbackChain([Scripted("a", failed("x")), Scripted("b", Ok("y"))], bus).ainvoke(MESSAGES)
    assert result == Ok("y") and log == [("ainvoke", "a"), ("ainvoke", "b")]


async def test_when_every_provider_fails_the_last_error_itself_is_returned():
    bus, events = bus_with_log()
    providers = [Scripted("a", failed("1")), Other("b", failed("2")), Scripted("c", failed("3"))]
    last = providers[2].answer.error
    result = await FallbackChain(providers, bus).ainvoke(MESSAGES)
    assert isinstance(result, Err) and result.error is last
    assert [(e.provider_tried, e.provider_next, e.reason) for e in events] == [
        ("Scripted", "Other", "1"), ("Other", "Scripted", "2")]


async def test_one_failing_provider_returns_its_own_error_without_an_event():
    bus, events = bus_with_log()
    provider = Scripted("a", failed("only"))
    result = await FallbackChain([provider], bus).ainvoke(MESSAGES)
    assert result.error is provider.answer.error and events == []


async def test_an_empty_answer_is_a_success():
    result = await FallbackChain([Scripted("a", Ok("")), Scripted("b", Ok("later"))]).ainvoke(MESSAGES)
    assert result == Ok("") and log == [("ainvoke", "a")]


@pytest.mark.parametrize("raised", [RuntimeError("provider broke"), asyncio.CancelledError(), KeyboardInterrupt()])
async def test_a_provider_that_raises_ends_the_call_with_that_exception(raised):
    bus, events = bus_with_log()
    chain = FallbackChain([Scripted("a", raised), Scripted("b", Ok("never"))], bus)
    with pytest.raises(type(raised)) as info:
        await chain.ainvoke(MESSAGES)
    assert info.value is raised and log == [("ainvoke", "a")] and events == []


async def test_a_result_that_is_neither_ok_nor_err_is_passed_over_silently():
    bus, events = bus_with_log()
    chain = FallbackChain([Scripted("a", failed("real")), Scripted("b", "odd"), Scripted("c", None)], bus)
    result = await chain.ainvoke(MESSAGES)
    assert str(result.error) == "real"
    assert [(e.provider_tried, e.reason) for e in events] == [("Scripted", "real")]


async def test_the_list_is_read_afresh_at_each_step():
    providers = [Scripted("a", failed("gone"))]
    chain = FallbackChain(providers)
    providers.clear()
    result = await chain.ainvoke(MESSAGES)
    assert type(result.error) is GenerationError and str(result.error) == "No providers in chain."
    with pytest.raises(GenerationError, match=r"^All providers in FallbackChain failed\.$"):
        await collect(chain.astream(MESSAGES))

    class Appending(Scripted):
        async def ainvoke(self, messages, **kwargs):
            providers.append(Other("late", Ok("late answer")))
            return await super().ainvoke(messages, **kwargs)

    bus, events = bus_with_log()
    providers.append(Appending("a", failed("first")))
    chain = FallbackChain(providers, bus)
    assert await chain.ainvoke(MESSAGES) == Ok("late answer")
    assert [(e.provider_tried, e.provider_next) for e in events] == [("Appending", "Other")]


async def test_providers_of_one_class_and_nested_chains_are_named_by_class():
    bus, events = bus_with_log()
    inner = FallbackChain([Scripted("i", failed("inner down"))])
    chain = FallbackChain([Scripted("a", failed("x")), Scripted("b", failed("y")), inner, Scripted("c", Ok("z"))],
                          bus)
    assert await chain.ainvoke(MESSAGES) == Ok("z")
    assert [(e.provider_tried, e.provider_next) for e in events] == [
        ("Scripted", "Scripted"), ("Scripted", "FallbackChain"), ("FallbackChain", "Scripted")]
    assert events[2].reason == "inner down"


async def test_a_failing_bus_handler_ends_the_call():
    bus = PipelineEventBus()

    async def broken(event):
        raise LookupError("handler failed")

    bus.subscribe(LLMFallbackEvent, broken)
    chain = FallbackChain([Scripted("a", failed("x"), [RuntimeError("x")]), Scripted("b", Ok("y"), ["y"])], bus)
    with pytest.raises(LookupError, match="handler failed"):
        await chain.ainvoke(MESSAGES)
    with pytest.raises(LookupError, match="handler failed"):
        await collect(chain.astream(MESSAGES))
    assert ("ainvoke", "b") not in log and ("astream", "b") not in log


async def test_cancelling_ainvoke_is_a_cancellation_not_an_err():
    class Hanging(Scripted):
        async def ainvoke(self, messages, **kwargs):
            log.append(("ainvoke", self.name))
            await asyncio.Event().wait()

    chain = FallbackChain([Scripted("a", failed("x")), Hanging("b"), Scripted("c", Ok("never"))])
    task = asyncio.create_task(chain.ainvoke(MESSAGES))
    while ("ainvoke", "b") not in log:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert ("ainvoke", "c") not in log


# ---- astream ------------------------------------------------------------------------------------


async def test_astream_streams_the_first_provider_that_works():
    bus, events = bus_with_log()
    first, second = Scripted("a", pieces=[RuntimeError("no stream")]), Other("b", pieces=["x", "", "y"])
    stream = FallbackChain([first, second, Scripted("c", pieces=["never"])], bus).astream(MESSAGES, top_p=0.5)
    assert isinstance(stream, collections.abc.AsyncGenerator)
    assert log == []  # nothing happens before the first piece is asked for
    assert await collect(stream) == ["x", "", "y"]
    assert log == [("astream", "a"), ("closed", "a"), ("event", "Scripted", "Other"), ("astream", "b"),
                   ("closed", "b")]
    assert events[0].reason == "no stream" and events[0].run_id == "fallback"
    assert second.calls == [(MESSAGES, {"top_p": 0.5})] and second.calls[0][0] is MESSAGES


async def test_a_provider_whose_astream_call_itself_raises_is_passed_over():
    class NotAGenerator(Scripted):
        def astream(self, messages, **kwargs):
            raise TypeError("astream is broken")

    bus, events = bus_with_log()
    chain = FallbackChain([NotAGenerator("a"), Scripted("b", pieces=["ok"])], bus)
    assert await collect(chain.astream(MESSAGES)) == ["ok"]
    assert [e.reason for e in events] == ["astream is broken"]


async def test_an_empty_stream_is_a_success():
    chain = FallbackChain([Scripted("a", pieces=[]), Scripted("b", pieces=["never"])])
    assert await collect(chain.astream(MESSAGES)) == []
    assert ("astream", "b") not in log


async def test_a_failure_after_text_was_delivered_raises_instead_of_starting_another_answer():
    bus, events = bus_with_log()
    failure = ConnectionError("stream broke")
    chain = FallbackChain([Scripted("a", pieces=["par", "tial", failure]), Scripted("b", pieces=["whole"])], bus)
    got = []
    with pytest.raises(GenerationError, match="^stream broke$") as info:
        async for piece in chain.astream(MESSAGES):
            got.append(piece)
    assert got == ["par", "tial"] and info.value.__cause__ is failure
    assert events == [] and ("astream", "b") not in log


async def test_empty_pieces_before_a_failure_do_not_stop_the_fallback():
    chain = FallbackChain([Scripted("a", pieces=["", "", RuntimeError("late")]), Scripted("b", pieces=["whole"])])
    assert await collect(chain.astream(MESSAGES)) == ["", "", "whole"]


async def test_when_every_stream_fails_the_error_carries_nothing_of_theirs():
    bus, events = bus_with_log()
    chain = FallbackChain([Scripted("a", pieces=[ValueError("1")]), Other("b", pieces=[ValueError("2")])], bus)
    with pytest.raises(GenerationError, match=r"^All providers in FallbackChain failed\.$") as info:
        await collect(chain.astream(MESSAGES))
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert [(e.provider_tried, e.provider_next, e.reason) for e in events] == [("Scripted", "Other", "1")]


async def stop_by_aclose(stream):
    assert await stream.__anext__() == "first"
    assert await stream.aclose() is None


async def stop_by_throw(stream):
    assert await stream.__anext__() == "first"
    with pytest.raises(GenerationError, match="^consumer gave up$") as info:
        await stream.athrow(ValueError("consumer gave up"))
    assert type(info.value.__cause__) is ValueError


async def stop_by_cancel(stream):
    async def consume():
        async for piece in stream:
            assert piece == "first"

    task = asyncio.create_task(consume())
    while ("astream", "a") not in log:
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("stop", [stop_by_aclose, stop_by_throw, stop_by_cancel])
async def test_stopping_the_chain_early_closes_the_providers_stream_at_once_without_falling_back(stop):
    bus, events = bus_with_log()
    stream = FallbackChain([Scripted("a", pieces=["first", ...]), Scripted("b", pieces=["never"])], bus).astream(
        MESSAGES)
    await asyncio.wait_for(stop(stream), 10)
    assert log == [("astream", "a"), ("closed", "a")]  # closed by the time the stop returned
    assert events == []
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_cancellation_before_any_piece_is_not_a_fallback():
    bus, events = bus_with_log()
    stream = FallbackChain([Scripted("a", pieces=[...]), Scripted("b", pieces=["never"])], bus).astream(MESSAGES)
    task = asyncio.create_task(stream.__anext__())
    while ("astream", "a") not in log:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == [("astream", "a"), ("closed", "a")] and events == []

"""Python bodies and awaitables shared by the runtime's coroutine tests: each `py_*` function is
the `async def` a C++ test body mirrors line for line."""


class Yield:
    """Suspends once, handing `value` up to whoever drives the coroutine, and returns what is sent
    back. `on_resume` runs inside the awaiting coroutine's step, after the resumption."""

    def __init__(self, value, on_resume=None):
        self.value, self.on_resume = value, on_resume

    def __await__(self):
        sent = yield self.value
        if self.on_resume:
            self.on_resume()
        return ("resumed", sent)


class Ready:
    def __init__(self, value):
        self.value = value

    def __await__(self):
        return ("ready", self.value)
        yield  # a generator that finishes at once


async def py_script(steps, log):
    try:
        total = []
        for step in steps:
            try:
                total.append(await step())
            except ValueError as e:
                log.append("caught " + str(e))
        return total
    finally:
        log.append("finally")


async def py_agen_script(steps, log):
    try:
        for step in steps:
            try:
                got = yield await step()
                if got is not None:
                    log.append(("sent", got))
            except ValueError as e:
                log.append("caught " + str(e))
    finally:
        log.append("finally")


def outcome(f):
    try:
        return ("value", f())
    except StopIteration as e:
        return ("StopIteration", e.value)
    except BaseException as e:  # noqa: BLE001 - every kind is an outcome to compare
        return (type(e).__name__, str(e))

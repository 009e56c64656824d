"""Recording stand-ins for what the caches wrap, and a clock they read instead of time.monotonic."""

import asyncio

from quenlo.domain.interfaces.embedder import BaseEmbedder
from quenlo.shared.result import Ok


class FakeClock:
    """Stands in for the `time` module of a cache module: `monotonic()` gives `now`."""

    def __init__(self, now=1000.0):
        self.now = now
        self.reads = 0

    def monotonic(self):
        self.reads += 1
        return self.now


def vector_of(text):
    """A distinct vector per text (a new list each time)."""
    return [float(len(text)), float(sum(map(ord, text)) % 97)]


class RecordingEmbedder(BaseEmbedder):
    """Answers with vector_of(text) unless a test queued another result; records every call with its
    arguments exactly as received. `during` runs while a call is in progress (after the request, before
    the answer), so a test can move the clock while the inner embedder "works"."""

    def __init__(self):
        self.calls = []  # ("query", args) / ("documents", args)
        self.results = []  # queued results (or exceptions to raise), used before the default
        self.during = None

    async def _answer(self, default):
        await asyncio.sleep(0)
        if self.during is not None:
            self.during()
        if self.results:
            result = self.results.pop(0)
            if isinstance(result, BaseException):
                raise result
            return result
        return default

    async def embed_query(self, *args, **kwargs):
        self.calls.append(("query", args, kwargs))
        return await self._answer(Ok(vector_of(args[0])))

    async def embed_documents(self, *args, **kwargs):
        self.calls.append(("documents", args, kwargs))
        return await self._answer(Ok([vector_of(t) for t in args[0]]))

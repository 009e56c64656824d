"""Building blocks for the graph engine tests: nodes that record what ran, routers, an event
recorder on a real bus and an in-memory checkpointer that counts its calls."""
from quenlo.application.graph import END, START, GraphBuilder
from quenlo.domain.interfaces.graph import BaseNode, BaseRouter
from quenlo.shared.events import (
    CheckpointSaveFailedWarning,
    ConditionalRouteSelected,
    GraphCompleted,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
)

GRAPH_EVENTS = (NodeStarted, NodeCompleted, ConditionalRouteSelected, GraphCompleted, CheckpointSaveFailedWarning)


class Visit(BaseNode):
    """Appends its name to the state (a list) and hands the same list on."""

    def __init__(self, name):
        self.name = name

    async def run(self, state):
        state.append(self.name)
        return state


class KeyRouter(BaseRouter):
    def __init__(self, key):
        self.key = key
        self.calls = 0

    async def route(self, state):
        self.calls += 1
        return self.key(state) if callable(self.key) else self.key


class Recorder:
    """A bus with one handler per graph event class, keeping every event in arrival order."""

    def __init__(self):
        self.bus = PipelineEventBus()
        self.events = []
        for cls in GRAPH_EVENTS:
            self.bus.subscribe(cls, self.events.append)

    def kinds(self):
        return [type(e).__name__ for e in self.events]

    def of(self, cls):
        return [e for e in self.events if type(e) is cls]


class MemoryCheckpointer:
    """Keeps the state object itself per thread, as the in-memory checkpointer does."""

    def __init__(self, stored=None, fail_get=None, fail_put=None):
        self.stored = dict(stored or {})
        self.fail_get = fail_get
        self.fail_put = fail_put
        self.gets = []
        self.puts = []

    async def aget(self, thread_id):
        self.gets.append(thread_id)
        if self.fail_get:
            raise self.fail_get
        return self.stored.get(thread_id)

    async def aput(self, thread_id, state):
        self.puts.append((thread_id, state))
        if self.fail_put:
            raise self.fail_put
        self.stored[thread_id] = state

    async def adelete(self, thread_id):
        self.stored.pop(thread_id, None)


def chain(*names, **compile_kw):
    """START -> names[0] -> ... -> names[-1] -> END, compiled."""
    b = GraphBuilder()
    for n in names:
        b.add_node(n, Visit(n))
    previous = START
    for n in names:
        b.add_edge(previous, n)
        previous = n
    b.add_edge(previous, END)
    return b.compile(**compile_kw)

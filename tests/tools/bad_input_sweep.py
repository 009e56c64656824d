"""Calls every public function, class and method of the package with caller objects that misbehave,
and fails only if the interpreter dies or hangs: any return value or Python exception is fine.

Two phases, each a list of named cases run one after another:

- bad: ill-typed and out-of-range arguments (None, NaN, huge integers, wrong containers...).
- hostile: well-shaped arguments (chunks, vectors, filters, nodes, routers, handlers...) and
  receivers filled with such objects, where one hook of the caller's objects (an attribute read,
  an item read, __eq__, __hash__, __float__, __index__, __len__, __iter__, a call, __deepcopy__ or
  __del__) mutates what the library is working on when it runs: the receiver (its lists and dicts
  cleared in place, its attributes rebound to fresh values or deleted), the caller's containers
  (cleared, shrunk, grown), every list that holds the object being read (found through the
  garbage collector: the library's own working lists too), or the running coroutine itself
  (closed from inside); or raises.
  Coroutines and async generators are driven to the end (two seconds at most), and also closed or
  cancelled after a few steps.

Run in a subprocess by tests/test_bad_input.py. Before each case its name is printed on a line
"CASE <name>", so a crash or a hang names the case that caused it; the last line is "CALLED" and
the JSON list of the callables reached. Options: --phase bad|hostile|all, --only PATTERN (run only
the cases whose names match the fnmatch pattern, known crashes included), --after NAME (resume
after the named case, skipping it), --list (print the case names, "NAME <name>", and stop).
"""
import argparse
import asyncio
import collections.abc
import faulthandler
import fnmatch
import gc
import inspect
import json
import os
import ssl
import sys
import time
import types
import warnings

# Cases that crash the interpreter because of faults being fixed elsewhere. Each key is an fnmatch
# pattern over case names, each value the reason. The main run skips these cases;
# tests/test_bad_input.py runs each pattern's cases on their own and expects a crash (xfail).
# Remove an entry once its fix has landed.
KNOWN_CRASHES = {
}

warnings.simplefilter("ignore")
sys.unraisablehook = lambda unraisable: None  # a hostile __del__ that raises is expected here


class _UnreachableHub:
    """Stands in for the prompt hub's client: the sweep looks for crashes in our code, and the
    real client retries with back-off against an address that never answers (minutes per run)."""

    def __init__(self, *args, **kwargs):
        pass

    def pull_prompt(self, *args, **kwargs):
        raise ConnectionError("no prompt hub in the sweep")


sys.modules["langsmith"] = types.SimpleNamespace(Client=_UnreachableHub)

# In-process model libraries are absent here: loading a model is not our code, and without a
# network a model name the sweep passes would be looked up on a hub for minutes.
# The vector databases' clients likewise: starting an in-process database per case is their work.
for _library in ("transformers", "sentence_transformers", "torch", "llama_cpp", "chromadb", "qdrant_client",
                 "pymilvus", "milvus_lite", "asyncpg", "weaviate",
                 # and the hosted services' clients whose default address is outside this machine
                 "cohere", "tavily", "pinecone", "google.generativeai"):
    sys.modules[_library] = None

# Bedrock's client is kept (its request building is ours) but sent to a closed loopback port, with
# credentials of its own, one attempt and no instance-metadata look-up.
os.environ.update({"AWS_ENDPOINT_URL_BEDROCK_RUNTIME": "http://127.0.0.1:9", "AWS_ACCESS_KEY_ID": "sweep",
                   "AWS_SECRET_ACCESS_KEY": "sweep", "AWS_EC2_METADATA_DISABLED": "true",
                   "AWS_MAX_ATTEMPTS": "1", "AWS_RETRY_MODE": "standard",
                   "ANTHROPIC_BASE_URL": "http://127.0.0.1:9"})

# No case opens a TLS connection (every client points at a closed port or an address this machine
# cannot reach), and loading the CA bundle for each client a case builds took most of its time.
ssl.SSLContext.load_verify_locations = lambda self, *args, **kwargs: None

try:  # Bedrock's library reads its service models afresh for every session a call makes
    import botocore.loaders

    _read_models = {}
    _load_model_file = botocore.loaders.JSONFileLoader.load_file

    def _load_file_once(self, file_path):
        if file_path not in _read_models:
            _read_models[file_path] = _load_model_file(self, file_path)
        return _read_models[file_path]

    botocore.loaders.JSONFileLoader.load_file = _load_file_once
except ImportError:
    pass

try:  # the chat and embedding clients fail at once too, instead of retrying with back-off
    import openai

    class _AsyncOpenAI(openai.AsyncOpenAI):
        def __init__(self, *args, **kwargs):
            kwargs["max_retries"] = 0
            super().__init__(*args, **kwargs)

    class _AsyncAzureOpenAI(openai.AsyncAzureOpenAI):
        def __init__(self, *args, **kwargs):
            kwargs["max_retries"] = 0
            super().__init__(*args, **kwargs)

    openai.AsyncOpenAI, openai.AsyncAzureOpenAI = _AsyncOpenAI, _AsyncAzureOpenAI
except ImportError:
    pass

try:
    import anthropic

    class _AsyncAnthropic(anthropic.AsyncAnthropic):
        def __init__(self, *args, **kwargs):
            kwargs["max_retries"] = 0
            super().__init__(*args, **kwargs)

    anthropic.AsyncAnthropic = _AsyncAnthropic
except ImportError:
    pass

import quenlo  # noqa: E402
import quenlo.application.pipeline  # noqa: E402,F401
import quenlo.application.reranker_helper  # noqa: E402,F401
import quenlo.application.routing.base  # noqa: E402,F401
import quenlo.application.stages  # noqa: E402,F401
import quenlo.infrastructure.tracing  # noqa: E402,F401
import quenlo.application.graph.compiled  # noqa: E402,F401
import quenlo.infrastructure.chunkers.text_chunker  # noqa: E402,F401
import quenlo.infrastructure.rerankers.noop_reranker  # noqa: E402,F401
import quenlo.infrastructure.retrievers.hybrid_retriever  # noqa: E402,F401
import quenlo.infrastructure.retrievers.vector_retriever  # noqa: E402,F401
import quenlo.infrastructure.vector_stores.in_memory  # noqa: E402,F401
import quenlo.shared.singleton  # noqa: E402,F401
from quenlo.application.graph import END, START, GraphBuilder, RAGState  # noqa: E402
from quenlo.application.graph.edges import ConditionalEdge, Edge  # noqa: E402
from quenlo.application.graph.node import _FunctionNode  # noqa: E402
from quenlo.domain.entities.chunk import Chunk  # noqa: E402
from quenlo.domain.entities.config import AgentConfig  # noqa: E402
from quenlo.domain.entities.document import Document  # noqa: E402
from quenlo.domain.entities.prompt import PromptTemplate  # noqa: E402
from quenlo.domain.entities.query import MetadataFilter, Query, QueryContext  # noqa: E402
from quenlo.domain.interfaces.embedder import BaseEmbedder  # noqa: E402
from quenlo.domain.interfaces.graph import BaseNode, BaseRouter  # noqa: E402
from quenlo.domain.interfaces.retriever import BaseRetriever  # noqa: E402
from quenlo.infrastructure.chunkers.text_chunker import TextChunker  # noqa: E402
from quenlo.infrastructure.retrievers.hybrid_retriever import HybridRetriever  # noqa: E402
from quenlo.infrastructure.retrievers.vector_retriever import VectorRetriever  # noqa: E402
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore  # noqa: E402
from quenlo.shared import events  # noqa: E402
from quenlo.shared.events import NodeStarted, PipelineEventBus  # noqa: E402
from quenlo.shared.registry import TypedRegistry  # noqa: E402
from quenlo.shared.result import Ok  # noqa: E402
from quenlo.shared.singleton import SingletonMeta  # noqa: E402

STEP_LIMIT = 2.0  # seconds a driven coroutine may take
WATCHDOG = 30.0  # seconds without progress before the process dumps its stacks and exits


# ---- the trap: one hook, one action, fired at chosen hits ---------------------------------------


class Trap:
    """What the current case does: when hook `hook` runs for the `at`-th time, do `action`. The
    objects below call hit() from each of their hooks, with themselves."""

    def __init__(self):
        self.reset(None, None, 0)

    def reset(self, hook, action, at):
        self.hook, self.action, self.at = hook, action, at
        self.hits = 0
        self.counts = None  # when a dict: count every hook, act on none
        self.fired = False
        self.obj = None  # the object whose hook is running
        self.armed = False
        self.firing = False
        self.receiver = None
        self.containers = []
        self.running = None

    def hit(self, hook, obj=None):
        if self.counts is not None:
            self.counts[hook] = self.counts.get(hook, 0) + 1
            return
        if not self.armed or hook != self.hook or self.firing:
            return
        self.hits += 1
        if self.hits != self.at:
            return
        self.fired = True
        if self.action == "raise":
            raise RuntimeError(f"hostile {hook}")
        self.firing = True
        self.obj = obj
        try:
            ACTIONS[self.action](self)
        except Exception:
            pass  # the action's own failure is not what is being tried
        finally:
            self.firing = False
            self.obj = None


TRAP = Trap()


def victims(receiver):
    """The receiver, and the package objects it holds (one level down, lists included)."""
    out, seen = [], set()

    def add(o):
        if id(o) in seen or not hasattr(o, "__dict__") or isinstance(o, type):
            return
        seen.add(id(o))
        out.append(o)

    if receiver is None:
        return out
    add(receiver)
    for value in list(getattr(receiver, "__dict__", {}).values()):
        items = value if isinstance(value, list) else [value]
        for item in items:
            if type(item).__module__.startswith("quenlo"):
                add(item)
    return out


def fresh(value):
    try:
        return type(value)()
    except Exception:
        return None


def clear_receiver(trap):
    for v in victims(trap.receiver):
        for value in list(vars(v).values()):
            if isinstance(value, (list, dict, set)):
                value.clear()


def rebind_receiver(trap):
    for v in victims(trap.receiver):
        for name, value in list(vars(v).items()):
            setattr(v, name, fresh(value))


def strip_receiver(trap):
    for v in victims(trap.receiver):
        vars(v).clear()


def clear_args(trap):
    for c in trap.containers:
        c.clear()


def shrink_args(trap):
    for c in trap.containers:
        if isinstance(c, list):
            del c[1:]
        else:
            for k in list(c)[1:]:
                c.pop(k, None)


def grow_args(trap):
    for c in trap.containers:
        if isinstance(c, list):
            c.extend(c * 8 if c else [HNum(1)] * 8)
        else:
            for i in range(40):
                c[HStr(f"grown{i}")] = HNum(i)


def clear_holders(trap):
    """Clears the lists that hold the object being read, up to three holders up (the list that
    holds the record whose list holds it...), and the dicts that hold it directly: the caller's
    containers, the library's own working lists, whatever the collector can reach."""
    if trap.obj is None:
        return
    level = [trap.obj]
    seen = {id(trap.containers), id(vars(trap))}
    for depth in range(3):
        above = []
        seen |= {id(level), id(above)}  # this walk's own lists
        # one walk of the heap per level for all of its objects: a walk per object made the
        # sweep's time grow with every client library the package can import
        for holder in gc.get_referrers(*level):
            if id(holder) in seen or isinstance(holder, (types.FrameType, types.ModuleType, type)):
                continue
            seen.add(id(holder))
            if isinstance(holder, list) or (depth == 0 and isinstance(holder, dict)):
                holder.clear()
            above.append(holder)
        level = above[:32]


def close_running(trap):
    r = trap.running
    if r is None:
        return
    if hasattr(r, "close"):
        r.close()
    elif hasattr(r, "aclose"):
        r.aclose().send(None)


ACTIONS = {
    "receiver-clear": clear_receiver,
    "receiver-rebind": rebind_receiver,
    "receiver-strip": strip_receiver,
    "args-clear": clear_args,
    "args-shrink": shrink_args,
    "args-grow": grow_args,
    "holders-clear": clear_holders,
    "close-running": close_running,
    "raise": None,
}
HOOKS = ["getattr", "getitem", "eq", "hash", "float", "index", "len", "iter", "call", "copy", "del"]


def whens(count):
    """Which hit of a hook that runs `count` times in a plain call fires the action: the first,
    the third, the middle one and the last, each once (reads early, mid-loop and at the end)."""
    points = {"first": 1, "third": 3, "middle": count // 2 + 1, "last": count}
    out, taken = {}, set()
    for name, hit in points.items():
        if 1 <= hit <= count and hit not in taken:
            taken.add(hit)
            out[name] = hit
    return out


# ---- hostile objects ----------------------------------------------------------------------------


def plain(o):
    return o.v if isinstance(o, HNum) else o


class HStr(str):
    """A str subclass whose comparisons, hash, len and iteration are hooks."""

    def __eq__(self, other):
        TRAP.hit("eq", self)
        return str.__eq__(self, other)

    def __ne__(self, other):
        TRAP.hit("eq", self)
        return str.__ne__(self, other)

    def __hash__(self):
        TRAP.hit("hash", self)
        return str.__hash__(self)

    def __len__(self):
        TRAP.hit("len", self)
        return str.__len__(self)

    def __iter__(self):
        TRAP.hit("iter", self)
        return str.__iter__(self)

    def __del__(self):
        TRAP.hit("del", self)


class HNum:
    """A number that is neither int nor float: __float__, __index__, comparisons and arithmetic."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        TRAP.hit("float", self)
        return float(self.v)

    def __index__(self):
        TRAP.hit("index", self)
        return int(self.v)

    __int__ = __index__

    def __eq__(self, other):
        TRAP.hit("eq", self)
        return self.v == plain(other)

    def __hash__(self):
        TRAP.hit("hash", self)
        return hash(self.v)

    def __lt__(self, other):
        TRAP.hit("eq", self)
        return self.v < plain(other)

    def __le__(self, other):
        TRAP.hit("eq", self)
        return self.v <= plain(other)

    def __gt__(self, other):
        TRAP.hit("eq", self)
        return self.v > plain(other)

    def __ge__(self, other):
        TRAP.hit("eq", self)
        return self.v >= plain(other)

    def __bool__(self):
        return bool(self.v)

    def __add__(self, other):
        return self.v + plain(other)

    __radd__ = __add__

    def __sub__(self, other):
        return self.v - plain(other)

    def __rsub__(self, other):
        return plain(other) - self.v

    def __mul__(self, other):
        return self.v * plain(other)

    __rmul__ = __mul__

    def __truediv__(self, other):
        return self.v / plain(other)

    def __rtruediv__(self, other):
        return plain(other) / self.v

    def __format__(self, spec):
        return format(self.v, spec)

    def __repr__(self):
        return f"HNum({self.v!r})"

    def __del__(self):
        TRAP.hit("del", self)


class HSeq:
    """A sequence that is not a list, over a live list: len, item reads and iteration are hooks."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        TRAP.hit("len", self)
        return len(self.items)

    def __getitem__(self, i):
        TRAP.hit("getitem", self)
        return self.items[i]

    def __iter__(self):
        i = 0
        while i < len(self.items):
            TRAP.hit("iter", self)
            if i >= len(self.items):
                return
            yield self.items[i]
            i += 1

    def __contains__(self, x):
        return any(y == x for y in self)

    def __del__(self):
        TRAP.hit("del", self)


class HMap(collections.abc.Mapping):
    """A mapping that is not a dict, over a live dict."""

    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        TRAP.hit("getitem", self)
        return self.d[k]

    def __len__(self):
        TRAP.hit("len", self)
        return len(self.d)

    def __iter__(self):
        for k in list(self.d):
            TRAP.hit("iter", self)
            yield k

    def __del__(self):
        TRAP.hit("del", self)


class HAttrs:
    """Mixed into records and ports: every non-dunder attribute read is a hook."""

    def __getattribute__(self, name):
        if not name.startswith("__"):
            TRAP.hit("getattr", self)
        return object.__getattribute__(self, name)

    def __eq__(self, other):
        TRAP.hit("eq", self)
        return self is other

    def __hash__(self):
        TRAP.hit("hash", self)
        return id(self) >> 4

    def __del__(self):
        TRAP.hit("del", self)


class HCopied:
    """A state value whose deep copy is a hook."""

    def __deepcopy__(self, memo):
        TRAP.hit("copy", self)
        return self

    def __del__(self):
        TRAP.hit("del", self)


class HChunk(HAttrs, Chunk):
    pass


class HDocument(HAttrs, Document):
    pass


class HFilter(HAttrs, MetadataFilter):
    pass


class HCall(HAttrs):
    """A callable (handler, factory, router, node function) whose call is a hook."""

    def __init__(self, result=None, coroutine=False):
        self.result, self.coroutine = result, coroutine

    def __call__(self, *args, **kwargs):
        TRAP.hit("call", self)
        result = object.__getattribute__(self, "result")
        if object.__getattribute__(self, "coroutine"):
            return returns(result if result is not None else (args[0] if args else None))
        return result if result is not None else (args[0] if args else None)


async def returns(value):
    TRAP.hit("call")
    await asyncio.sleep(0)
    return value


class HNode(HAttrs, BaseNode):
    async def run(self, state):
        TRAP.hit("call", self)
        await asyncio.sleep(0)
        return state


class HRouter(HAttrs, BaseRouter):
    async def route(self, state):
        TRAP.hit("call", self)
        return HStr("end")


class HRetriever(HAttrs, BaseRetriever):
    def __init__(self, chunks):
        self.chunks = chunks

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        TRAP.hit("call", self)
        await asyncio.sleep(0)
        return Ok(self.chunks)


class HEmbedder(HAttrs, BaseEmbedder):
    def __init__(self, vector):
        self.vector = vector

    async def embed_query(self, text):
        TRAP.hit("call", self)
        return Ok(self.vector)

    async def embed_documents(self, texts):
        return Ok([self.vector for _ in texts])


class HCheckpointer(HAttrs):
    def __init__(self):
        self.saved = {}

    async def aget(self, thread_id):
        TRAP.hit("call", self)
        return self.saved.get(thread_id)

    async def aput(self, thread_id, state):
        TRAP.hit("call", self)
        self.saved[thread_id] = state

    async def adelete(self, thread_id):
        self.saved.pop(thread_id, None)


class HAny(HAttrs):
    """Anything: attributes, items, iteration, numbers, calls and awaiting all answer."""

    def __getattr__(self, name):
        return HAny() if name not in ("__deepcopy__", "__reduce_ex__", "__reduce__") else None

    def __getitem__(self, key):
        TRAP.hit("getitem", self)
        return HNum(1)

    def __len__(self):
        TRAP.hit("len", self)
        return 2

    def __iter__(self):
        for x in (HNum(1), HStr("x")):
            TRAP.hit("iter", self)
            yield x

    def __float__(self):
        TRAP.hit("float", self)
        return 0.5

    def __index__(self):
        TRAP.hit("index", self)
        return 2

    def __call__(self, *args, **kwargs):
        TRAP.hit("call", self)
        return HAny()

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return HAny()


# ---- arguments by parameter name ----------------------------------------------------------------


class Maker:
    """Builds one case's receiver and arguments; every list and dict it makes for the caller is
    recorded as a caller container (the args-* actions mutate them)."""

    def __init__(self):
        self.containers = []

    def keep(self, c):
        self.containers.append(c)
        return c

    def vector(self, i=0):
        return self.keep([HNum(0.5), 0.25 + i, HNum(0.125 * (i + 1))])

    def vectors(self, n=3):
        return self.keep([self.vector(i) for i in range(n)])

    def metadata(self, i=0):
        return self.keep({HStr("k"): HNum(i), HStr("tag"): HStr("a")})

    def chunk(self, i=0):
        meta = self.metadata(i) if i % 2 == 0 else HMap(self.metadata(i))
        return HChunk(id=HStr(f"c{i}"), content=HStr(f"text {i}"), document_id=HStr("d"), score=HNum(0.5 + i),
                      metadata=meta)

    def chunks(self, n=3):
        return self.keep([self.chunk(i) for i in range(n)])

    def filter(self):
        return HFilter(must=self.keep({HStr("tag"): HStr("a")}), should=self.keep({HStr("k"): HNum(0)}),
                       must_not=self.keep({HStr("k"): HNum(7)}))

    def store(self):
        store = InMemoryVectorStore()
        run(store.aadd_chunks(self.chunks(), self.vectors()))
        return store

    def state(self):
        inner = self.keep([HCopied(), HNum(1), self.keep({HStr("x"): HCopied()}), HCopied()])
        return self.keep({HStr("items"): inner, HStr("more"): self.keep([HCopied(), inner])})

    def rag_state(self):
        return RAGState(query_context=QueryContext(query=Query(text=HStr("q"))),
                        agent_config=AgentConfig(name="a", prompt_name="p"), chunks=self.chunks(2),
                        extra=self.metadata())

    def bus(self):
        bus = PipelineEventBus()
        for name in dir(events):
            cls = getattr(events, name)
            if isinstance(cls, type) and cls is not PipelineEventBus and cls.__module__ == events.__name__:
                bus.subscribe(cls, HCall())
                bus.subscribe(cls, HCall(coroutine=True))
        return bus

    def node_table(self):
        return self.keep({HStr("n1"): HNode(), HStr("n2"): _FunctionNode(HCall(coroutine=True), HStr("n2"))})

    def mapping(self):
        return self.keep({HStr("a"): HStr("n2"), HStr("end"): END})

    def builder(self):
        b = GraphBuilder()
        for name, node in self.node_table().items():
            b.add_node(name, node)
        b.add_edge(START, HStr("n1"))
        b.add_conditional_edges(HStr("n1"), HCall(HStr("a")), self.mapping())
        b.add_edge(HStr("n2"), END)
        return b

    def graph(self):
        return self.builder().compile(checkpointer=HCheckpointer(), max_steps=HNum(10), event_bus=self.bus())

    def arg(self, name):
        """A well-shaped hostile value for a parameter of this name."""
        k = self.keep
        table = {
            "embedding": lambda: self.vector(), "a": lambda: self.vector(), "b": lambda: HSeq(self.vector(1)),
            "embeddings": lambda: self.vectors(), "chunks": lambda: self.chunks(),
            "ids": lambda: k([HStr("c0"), HStr("c2"), HStr("zz")]),
            "top_k": lambda: HNum(2), "top_n": lambda: HNum(2), "score_threshold": lambda: HNum(0.1),
            "metadata_filter": self.filter, "f": self.filter, "query": lambda: HStr("q"),
            "document": lambda: HDocument(id=HStr("d"), content=HStr("abcdefghij" * 3), metadata=self.metadata()),
            "chunk": self.chunk, "score": lambda: HNum(0.7), "state": self.state, "thread_id": lambda: HStr("t"),
            "current": lambda: HStr("n1"), "run_id": lambda: HStr("r"),
            "event": lambda: NodeStarted(node_name=HStr("n"), run_id=HStr("r")), "event_type": lambda: NodeStarted,
            "handler": HCall, "factory": HCall, "fn": lambda: HCall(coroutine=True),
            "name": lambda: HStr("n1"), "src": lambda: HStr("n1"), "dst": lambda: HStr("n2"),
            "field_name": lambda: HStr("chunks"), "label": lambda: HStr("L"),
            "node": HNode, "retriever": HNode, "reranker": HNode, "llm": HNode, "grader": HNode,
            "rewriter": HNode, "generator": HNode, "agent": HNode,
            "tools": lambda: k([HNode(), HNode()]), "router": lambda: HCall(HStr("a")), "tool_router": HRouter,
            "mapping": self.mapping, "checkpointer": HCheckpointer, "max_steps": lambda: HNum(10),
            "event_bus": self.bus, "nodes": self.node_table,
            "edges": lambda: k([Edge(src=START, dst=HStr("n1")), Edge(src=HStr("n2"), dst=END)]),
            "conditional_edges": lambda: k([ConditionalEdge(src=HStr("n1"), router=HCall(HStr("a")),
                                                            mapping=self.mapping())]),
            "retrievers": lambda: k([HRetriever(self.chunks()), HRetriever(self.chunks(2))]), "k": lambda: HNum(60),
            "embedder": lambda: HEmbedder(self.vector()), "store": self.store,
            "chunk_size": lambda: HNum(8), "chunk_overlap": lambda: HNum(2),
            "cls": lambda: RAGState, "base": self.rag_state, "update": self.rag_state,
            "old": lambda: self.chunks(2), "new": lambda: HSeq(self.chunks(2)), "_old": self.state,
            "template": lambda: PromptTemplate(name=HStr("p"), template=HStr("{a}"), variables=k([HStr("a")])),
            "messages": lambda: k([k({HStr("role"): HStr("user")})]),
        }
        return table.get(name, HAny)()

    def call_args(self, fn):
        try:
            params = inspect.signature(fn).parameters.values()
        except (TypeError, ValueError):
            return [HAny()], {}
        args, kwargs = [], {}
        for p in params:
            if p.kind == p.VAR_POSITIONAL:
                args += [HAny(), HStr("x")]
            elif p.kind == p.VAR_KEYWORD:
                kwargs[HStr("a")] = HStr("v")
            elif p.kind == p.KEYWORD_ONLY:
                kwargs[p.name] = self.arg(p.name)
            else:
                args.append(self.arg(p.name))
        return args, kwargs


def singleton_class():
    class Made(metaclass=SingletonMeta):
        def __init__(self, *args, **kwargs):
            TRAP.hit("call", self)

    return Made


# Receivers worth filling: a store with chunks, a builder and a compiled graph with nodes, edges, a
# checkpointer and a bus, a bus with handlers for every event, a registry with names. Anything
# else is built as the bad phase builds it.
RECEIVERS = {
    "InMemoryVectorStore": lambda m: m.store(),
    "HybridRetriever": lambda m: HybridRetriever(m.keep([HRetriever(m.chunks()), VectorRetriever(HEmbedder(m.vector()), m.store()),
                                                          HRetriever(m.chunks(2))]), k=HNum(60)),
    "VectorRetriever": lambda m: VectorRetriever(HEmbedder(m.vector()), m.store()),
    "TextChunker": lambda m: TextChunker(HNum(8), HNum(2)),
    "GraphBuilder": lambda m: m.builder(),
    "CompiledGraph": lambda m: m.graph(),
    "ConditionalEdge": lambda m: ConditionalEdge(src=HStr("n1"), router=HCall(HStr("a")), mapping=m.mapping()),
    "_FunctionNode": lambda m: _FunctionNode(HCall(coroutine=True), HStr("n")),
    "PipelineEventBus": lambda m: m.bus(),
    "TypedRegistry": lambda m: registry(m),
    "Chunk": lambda m: m.chunk(),
    "PromptTemplate": lambda m: PromptTemplate(name=HStr("p"), template=HStr("{a} {b}"), variables=m.keep([HStr("a")])),
    "_StoredVectors": lambda m: m.store()._embeddings,
    "SingletonMeta": lambda m: singleton_class(),
}


def registry(m):
    reg = TypedRegistry(HStr("L"))
    for i in range(3):
        reg.register(HStr(f"n{i}"), HCall())
    reg.register(HStr("n1"), HCall())
    return reg


# ---- discovery ----------------------------------------------------------------------------------

BAD = [(), (None,), (1,), ("x",), (float("nan"),), ([],), ({},), (object(),), (None, None), (1, 2, 3, 4, 5, 6, 7),
       ([[1.0, "a"]],), ([float("inf")],), (-1,), (10**30,), ([None],)]


def public_objects():
    mods = [m for n, m in sorted(sys.modules.items()) if n.startswith("quenlo")]
    for m in mods:
        for name, obj in sorted(vars(m).items()):
            if name.startswith("__") or getattr(obj, "__module__", None) != m.__name__:
                continue
            yield m, name, obj


def bad_instance(cls):
    for args in BAD:
        try:
            return cls(*args)
        except BaseException:
            continue
    return None


def methods_of(inst):
    out = []
    for an in dir(type(inst)):
        if an.startswith("__") and an not in ("__call__", "__getitem__", "__setstate__"):
            continue
        try:
            a = getattr(inst, an)
        except BaseException:
            continue
        if callable(a) and not isinstance(a, type):
            out.append(an)
    return out


def native(cls, attr):
    """Whether cls.attr is the package's own native code (not generated Python, not the host's)."""
    for base in cls.__mro__ if isinstance(cls, type) else ():
        if attr in vars(base):
            f = vars(base)[attr]
            f = getattr(f, "__func__", f)
            return base.__module__.startswith("quenlo") and not isinstance(f, types.FunctionType)
    return False


def targets():
    """(name, kind, ref, native): kind is 'class' (construct), 'method' (of a receiver) or
    'function'; native tells code of the package's own from generated or host code."""
    out = []
    for m, name, obj in public_objects():
        if inspect.isclass(obj):
            if obj.__name__ != name:
                continue  # a second name of a class (StageStarted)
            out.append((name, "class", obj, native(obj, "__init__")))
            inst = RECEIVERS[name](Maker()) if name in RECEIVERS else bad_instance(obj)
            if inst is None:
                continue
            for an in methods_of(inst):
                owner = inst if isinstance(inst, type) and an == "__call__" else type(inst)
                out.append((f"{name}.{an}", "method", (obj, an), native(type(owner), an) or native(owner, an)))
        elif callable(obj):
            out.append((f"{m.__name__.rsplit('.', 1)[-1]}.{name}", "function", obj, not isinstance(obj, types.FunctionType)))
    return out


# ---- driving ------------------------------------------------------------------------------------


def run(awaitable):
    """Runs an awaitable on a fresh event loop (asyncio.run without its SIGINT handler, whose
    restoring formats the main task and its result), then cancels what it left behind."""
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(asyncio.wait_for(awaitable, STEP_LIMIT))
    finally:
        try:
            left = asyncio.all_tasks(loop)
            for task in left:
                task.cancel()
            if left:
                loop.run_until_complete(asyncio.wait(left, timeout=STEP_LIMIT))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()


async def drive(result, how):
    if inspect.isawaitable(result) and hasattr(result, "send"):
        TRAP.running = result
        if how == "run":
            return await asyncio.wait_for(result, STEP_LIMIT)
        kind, steps = how.split("@")
        if kind == "cancel":
            task = asyncio.ensure_future(result)
            for _ in range(int(steps)):
                await asyncio.sleep(0)
            task.cancel()
            await asyncio.wait({task}, timeout=STEP_LIMIT)
            return None
        for _ in range(int(steps)):  # close: step by hand, then close where it stands
            try:
                result.send(None)
            except BaseException:
                break
        result.close()
        return None
    if inspect.isawaitable(result):
        return await asyncio.wait_for(result, STEP_LIMIT)
    if hasattr(result, "__anext__"):
        TRAP.running = result

        async def consume(limit):
            n = 0
            async for _ in result:
                n += 1
                if n == limit:
                    break
            await result.aclose()

        if how == "run":
            return await asyncio.wait_for(consume(-1), STEP_LIMIT)
        kind, steps = how.split("@")
        if kind == "cancel":
            task = asyncio.ensure_future(consume(-1))
            for _ in range(int(steps)):
                await asyncio.sleep(0)
            task.cancel()
            await asyncio.wait({task}, timeout=STEP_LIMIT)
            return None
        return await asyncio.wait_for(consume(int(steps)), STEP_LIMIT)
    return result


def call_once(fn, pack, how):
    """Calls fn with the packed arguments and drives what it returns. The arguments are taken out
    of the pack, so once the call has them nothing here keeps them alive: the library dropping
    the last reference runs their __del__."""
    result = None
    try:
        args, kwargs = pack.pop()
        result = fn(*args, **kwargs)
        del args, kwargs
        if inspect.isawaitable(result) or hasattr(type(result), "__anext__"):
            run(drive(result, how))
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException:
        pass
    finally:
        result = None  # noqa: F841


STATS = {"cases": 0, "fired": 0}


def run_hostile(target, hook, action, hit, how, probe=None):
    kind, ref = target[1], target[2]
    maker = Maker()
    TRAP.reset(hook, action, hit)
    try:
        if kind == "class":
            receiver, fn = None, ref
        elif kind == "method":
            cls, an = ref
            receiver = RECEIVERS[cls.__name__](maker) if cls.__name__ in RECEIVERS else bad_instance(cls)
            fn = getattr(receiver, an)
        else:
            receiver, fn = None, ref
        pack = [maker.call_args(fn)]
    except Exception:
        return
    # A __del__ hook needs objects that only the library holds: the caller's containers are not
    # kept for it (the args-* actions then have nothing to act on).
    TRAP.receiver, TRAP.containers = receiver, [] if hook == "del" else maker.containers
    maker.containers = []
    TRAP.armed = True
    TRAP.counts = probe
    try:
        call_once(fn, pack, how)
        del fn, receiver
        if probe is None:
            STATS["cases"] += 1
            STATS["fired"] += TRAP.fired
    finally:
        TRAP.armed = False
        TRAP.reset(None, None, 0)


def run_bad(target, i):
    kind, ref = target[1], target[2]
    if kind == "class":
        fn = ref
    elif kind == "method":
        cls, an = ref
        inst = bad_instance(cls)
        if inst is None:
            return
        fn = getattr(inst, an)
    else:
        fn = ref
    call_once(fn, [(list(BAD[i]), {})], "run")


def probe(target):
    """How many times each hook runs in a plain call of the target: cases are made only for the
    hits that happen (see whens)."""
    print("CASE", f"probe|{target[0]}", flush=True)
    counts, dels = {}, {}
    run_hostile(target, None, None, None, "run", probe=counts)
    run_hostile(target, "del", None, None, "run", probe=dels)  # as a __del__ case runs: nothing kept
    counts["del"] = dels.get("del", 0)
    return counts


def cases(phase):
    """Every case of the phase, in a fixed order: (name, callable name, thunk)."""
    out = []
    found = targets()
    if phase in ("bad", "all"):
        for t in found:
            for i in range(len(BAD)):
                out.append((f"bad|{t[0]}|{i}", t[0], lambda t=t, i=i: run_bad(t, i)))
    if phase in ("hostile", "all"):
        for t in found:
            if not t[3]:
                continue  # generated or host code: nothing native to mislead
            counts = probe(t)
            for hook in HOOKS:
                for when, hit in whens(counts.get(hook, 0)).items():
                    for action in ACTIONS:
                        out.append((f"hostile|{t[0]}|{hook}:{action}@{when}|run", t[0],
                                    lambda t=t, h=hook, a=action, n=hit: run_hostile(t, h, a, n, "run")))
            if counts.get("call", 0) == 0:
                continue  # nothing is awaited: closing or cancelling early is the plain call again
            for how in ("close@1", "close@2", "cancel@1", "cancel@3"):
                for hook in ("call", "getattr", "del"):
                    if counts.get(hook, 0) == 0:
                        continue
                    for action in ACTIONS:
                        out.append((f"hostile|{t[0]}|{hook}:{action}@first|{how}", t[0],
                                    lambda t=t, h=hook, a=action, how=how: run_hostile(t, h, a, 1, how)))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--phase", default="all", choices=["bad", "hostile", "all"])
    parser.add_argument("--only")
    parser.add_argument("--after")
    parser.add_argument("--list", action="store_true")
    opts = parser.parse_args()
    faulthandler.enable()
    todo = cases(opts.phase)
    if opts.list:
        for name, _, _ in todo:
            print("NAME", name)
        return
    if opts.after is not None:
        names = [c[0] for c in todo]
        todo = todo[names.index(opts.after) + 1:] if opts.after in names else todo
    if opts.only:
        todo = [c for c in todo if fnmatch.fnmatchcase(c[0], opts.only)]
    else:
        todo = [c for c in todo if not any(fnmatch.fnmatchcase(c[0], p) for p in KNOWN_CRASHES)]
    called = set()
    armed_at = -WATCHDOG
    for n, (name, callable_name, thunk) in enumerate(todo):
        print("CASE", name, flush=True)
        if time.monotonic() - armed_at > 1.0:  # re-arming restarts a thread: not at every case
            armed_at = time.monotonic()
            faulthandler.dump_traceback_later(WATCHDOG, exit=True)
        thunk()
        called.add(callable_name.rsplit(".", 1)[-1])
        if n % 200 == 199:
            gc.collect()
    faulthandler.cancel_dump_traceback_later()
    gc.collect()
    print("SUMMARY", json.dumps(STATS), flush=True)
    print("CALLED", json.dumps(sorted(called)), flush=True)


if __name__ == "__main__":
    main()

"""Stored checkpoints are read back through a restricted unpickler: plain data, quenlo's records
and the caller's record classes come back; a row naming anything else is refused with
CheckpointError before any of it runs."""
import codecs
import collections
import dataclasses
import datetime
import decimal
import enum
import functools
import os
import pickle
import re
import subprocess
import sqlite3
import sys
import typing
import uuid
from pathlib import Path

import pytest
from pydantic import BaseModel

from quenlo.application.graph.state import RAGState
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig, MemoryConfig, OutputConfig, OutputMode
from quenlo.domain.entities.query import MetadataFilter, Query, QueryContext
from quenlo.infrastructure.checkpointers.sqlite import SqliteCheckpointer
from quenlo.shared.errors import CheckpointError, GraphRecursionError
from quenlo.shared.events import PipelineWarning
from quenlo.shared.result import Err, Ok


def store_row(path, thread_id, blob):
    conn = sqlite3.connect(path)
    try:
        with conn:
            conn.execute("INSERT OR REPLACE INTO checkpoints (thread_id, state) VALUES (?, ?)", (thread_id, blob))
    finally:
        conn.close()


# ---- what comes back ------------------------------------------------------------------------


class Answer(BaseModel):
    text: str
    sources: list[str] = []


class Tone(enum.Enum):
    PLAIN = "plain"
    WARM = "warm"


class Level(enum.IntFlag):
    LOW = 1
    HIGH = 2


@dataclasses.dataclass
class Turn:
    speaker: str
    at: datetime.datetime
    tone: Tone = Tone.PLAIN

    @dataclasses.dataclass(frozen=True)
    class Mark:
        label: str


Point = collections.namedtuple("Point", "x y")


class Span(typing.NamedTuple):
    start: int
    end: int


class ToolFailed(Exception):
    pass


def rag_state():
    state = RAGState(
        query_context=QueryContext(query=Query(text="what is in the box?"), session_id="s", history=[{"role": "user", "content": "hi"}]),
        agent_config=AgentConfig(
            name="agent", prompt_name="default-rag",
            output=OutputConfig(schema=Answer, mode=OutputMode.ENFORCE), memory=MemoryConfig(),
        ),
        metadata_filter=MetadataFilter(must={"lang": "en"}, must_not={"draft": True}),
    )
    state.chunks.append(Chunk(id="c1", content="a box", document_id="d", score=0.75, metadata={"page": 3}))
    state.reranker_scores["c1"] = 0.9
    state.answer = "a cat"
    state.structured_answer = Answer(text="a cat", sources=["c1"])
    state.warnings.append(PipelineWarning(message="Reranking failed: slow", stage="RerankerStage"))
    state.retry_count = 2
    return state


def host_values():
    return {
        "containers": [[1, 2], (3,), {4}, frozenset({5}), {"k": None}, b"by", bytearray(b"ba")],
        "numbers": [True, 7, 10**40, 1.5, float("inf"), 2 - 1j, decimal.Decimal("1.10")],
        "ranges": [range(2, 9, 3), slice(1, None, 2), Ellipsis],
        "time": [datetime.date(2024, 2, 29), datetime.time(23, 59), datetime.timedelta(hours=5),
                 datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))],
        "ids": [uuid.UUID("12345678-1234-5678-1234-567812345678"), uuid.uuid4()],
        "collections": [collections.OrderedDict(b=1, a=2), collections.defaultdict(list, a=[1]),
                        collections.deque([1, 2], maxlen=3), collections.Counter("abca")],
    }


def caller_records():
    return {
        "dataclass": Turn("me", datetime.datetime(2024, 5, 1, 12, 0), Tone.WARM),
        "enum": [Tone.PLAIN, Level.LOW | Level.HIGH, re.IGNORECASE],
        "tuples": [Point(1, 2), Span(3, 4)],
        "model": Answer(text="t", sources=["a", "b"]),
        "results": [Ok(1), Err(ToolFailed("tool down"))],
    }


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
async def test_states_of_plain_data_and_records_come_back_equal(tmp_path, protocol):
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    state = rag_state()
    state.extra.update(host_values())
    state.extra.update(caller_records())
    state.parallel_results.append(GraphRecursionError("too deep"))
    store_row(path, "t", pickle.dumps(state, protocol=protocol))

    back = await cp.aget("t")
    (failure,) = back.parallel_results
    failed_tool = back.extra["results"][1].error
    # exceptions compare by identity: compare their class and text, the rest field by field
    assert type(failure) is GraphRecursionError and str(failure) == "too deep"
    assert type(failed_tool) is ToolFailed and failed_tool.args == ("tool down",)
    back.parallel_results, state.parallel_results = [], []
    back.extra["results"][1] = state.extra["results"][1] = None
    assert back == state
    assert back.agent_config.output.schema is Answer and type(back.structured_answer) is Answer


async def test_a_nested_record_class_comes_back_under_the_default_protocol(tmp_path):
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    await cp.aput("t", {"mark": Turn.Mark("x")})
    assert await cp.aget("t") == {"mark": Turn.Mark("x")}


# ---- what is refused ------------------------------------------------------------------------


MARKER_NAME = "ran.txt"


def leave_marker(path):
    Path(path).write_text("ran")


class LeavesMarker:
    """A plain class (not a record) whose construction acts on the world."""

    def __init__(self, path):
        leave_marker(path)


class Crafted:
    """Pickles as whatever call __reduce__ names: what a hostile row would hold."""

    def __init__(self, reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


def hostile_rows(marker):
    made_dir = str(Path(marker).parent / "made" / "cp.db")
    return {
        "os.system": Crafted((os.system, (f"touch {marker}",))),
        "subprocess.Popen": Crafted((subprocess.Popen, (["touch", marker],))),
        "builtins.eval": Crafted((eval, (f"open({marker!r}, 'w').close()",))),
        "builtins.exec": Crafted((exec, (f"open({marker!r}, 'w').close()",))),
        "bound method": Crafted((Path(marker).touch, ())),  # getattr(Path(...), 'touch')()
        "builtins.getattr": Crafted((getattr, (Chunk, "__init__"))),
        "builtins.type": Crafted((type, ("Made", (), {}))),
        "functools.partial": Crafted((functools.partial(os.system, f"touch {marker}"), ())),
        "caller function": Crafted((leave_marker, (marker,))),
        "caller plain class": Crafted((LeavesMarker, (marker,))),
        "quenlo service class": Crafted((SqliteCheckpointer, (made_dir,))),
        "codec other than latin-1": Crafted((codecs.encode, ("x", "rot13"))),
    }


@pytest.mark.parametrize("kind", list(hostile_rows("m")))
@pytest.mark.parametrize("protocol", [2, pickle.DEFAULT_PROTOCOL])
async def test_a_row_naming_any_other_callable_is_refused_before_it_runs(tmp_path, kind, protocol):
    marker = str(tmp_path / MARKER_NAME)
    blob = pickle.dumps(hostile_rows(marker)[kind], protocol=protocol)
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    await cp.aput("good", {"kept": True})
    store_row(path, "evil", blob)

    with pytest.raises(CheckpointError, match="^Refusing to load checkpoint: "):
        await cp.aget("evil")
    assert sorted(os.listdir(tmp_path)) == ["cp.db"]  # no marker, no directory: nothing ran
    assert await cp.aget("good") == {"kept": True}


def global_call(module, name, args=()):
    """A row calling module.name(*args), written by hand: the two names, STACK_GLOBAL, the
    arguments, REDUCE. Names go in as the unpickler reads them (lone surrogates included)."""

    def text(s):
        raw = s.encode("utf-8", "surrogatepass")
        return b"\x8c" + bytes([len(raw)]) + raw

    return b"\x80\x04" + text(module) + text(name) + b"\x93" + pickle.dumps(args, protocol=2)[2:-1] + b"R."


@pytest.mark.parametrize(
    "module, name, says",
    [
        ("quenlo.domain.entities.chunk", "Chunk.__init__", "is not a plain data type"),
        ("quenlo.domain.entities.chunk", "Chunk.__class__", "does not exist"),
        ("quenlo.domain.entities.chunk", "Chunk.with_score", "is not a plain data type"),
        ("builtins", "dict.fromkeys", "does not exist"),
        ("builtins", "__import__", "is not a plain data type"),
        ("os", "path", "is not a plain data type"),
        ("sys", "modules", "is not a plain data type"),
        ("quenlo.no_such_module", "Thing", "cannot be imported"),
        ("quenlo.domain.entities.chunk", "Missing", "does not exist"),
        ("quenlo.domain.entities.chunk", "Chunk..x", "does not exist"),
        ("quenlo.domain.entities.chunk", "Chunk\udc80", "not valid text"),
    ],
)
async def test_names_resolve_only_to_admitted_objects(tmp_path, module, name, says):
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    store_row(path, "t", global_call(module, name))
    with pytest.raises(CheckpointError, match=says):
        await cp.aget("t")


async def test_a_module_outside_quenlo_is_never_imported_by_a_load(tmp_path, monkeypatch):
    # A record class in a module whose import acts on the world; the row names it.
    marker = tmp_path / MARKER_NAME
    (tmp_path / "probe_records.py").write_text(
        "import dataclasses, pathlib\n"
        f"pathlib.Path({str(marker)!r}).write_text('imported')\n"
        "@dataclasses.dataclass\n"
        "class Rec:\n"
        "    a: int = 0\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "probe_records", raising=False)
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    store_row(path, "t", global_call("probe_records", "Rec", (5,)))

    with pytest.raises(CheckpointError, match="module 'probe_records' .*is not imported"):
        await cp.aget("t")
    assert not marker.exists() and "probe_records" not in sys.modules

    # Once the caller has imported the module itself, its records load.
    import probe_records

    monkeypatch.setitem(sys.modules, "probe_records", probe_records)
    assert await cp.aget("t") == probe_records.Rec(5)

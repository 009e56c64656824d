"""RedisCheckpointer against a real redis-server (see conftest.py): the stored layout, the expiry,
copies on the way back, what raises, and stored values read back through the restricted
unpickler."""
import asyncio
import dataclasses
import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import uuid

import pytest

from quenlo.infrastructure.checkpointers import RedisCheckpointer
from quenlo.shared.errors import CheckpointError

redis = pytest.importorskip("redis", reason="the redis client library is not installed (.ci/run installs it)")

# Some releases of the client mark setex deprecated in favour of SET with EX; the stored layout is
# SETEX's, so the warning is expected here.
pytestmark = pytest.mark.filterwarnings("ignore:Call to deprecated setex:DeprecationWarning")

DAY = 86400


@pytest.fixture
async def make(redis_url):
    """RedisCheckpointer(redis_url, ...) whose clients are closed after the test."""
    made = []

    def make_(*args, **kwargs):
        cp = RedisCheckpointer(redis_url, *args, **kwargs)
        made.append(cp)
        return cp

    yield make_
    for cp in made:
        await cp._redis.aclose()


@pytest.fixture
async def cp(make):
    return make()


def setex_calls(admin):
    return admin.info("commandstats").get("cmdstat_setex", {}).get("calls", 0)


# ---- the stored layout -----------------------------------------------------------------------


class Shown:
    """A thread id that is not text: the key holds its format() text."""

    def __format__(self, spec):
        return f"shown{spec}"


@pytest.mark.parametrize(
    "prefix, thread_id, key",
    [
        (None, "t1", "quenlo:checkpoint:t1"),
        (None, "", "quenlo:checkpoint:"),
        ("", "t1", "t1"),
        ("app/", "a:b", "app/a:b"),
        (None, 42, "quenlo:checkpoint:42"),
        (None, uuid.UUID(int=7), f"quenlo:checkpoint:{uuid.UUID(int=7)}"),
        (None, Shown(), "quenlo:checkpoint:shown"),
        (None, "caf\u00e9", "quenlo:checkpoint:caf\u00e9"),
    ],
)
async def test_a_save_is_the_pickled_state_under_prefix_and_id_with_the_lifetime(make, admin, prefix, thread_id, key):
    cp = make() if prefix is None else make(key_prefix=prefix)
    state = {"answer": "a", "turns": [1, 2]}
    assert cp._key(thread_id) == key
    assert await cp.aput(thread_id, state) is None
    assert admin.keys("*") == [key.encode()]  # one key per thread, nothing else
    assert admin.get(key) == pickle.dumps(state)  # the bare bytes: no header around them
    assert DAY - 5 <= admin.ttl(key) <= DAY
    assert await cp.aget(thread_id) == state


async def test_an_integer_id_and_its_decimal_text_share_one_key(cp, admin):
    await cp.aput(42, "from the integer")
    assert await cp.aget("42") == "from the integer"
    await cp.aput("42", "from the text")
    assert await cp.aget(42) == "from the text" and len(admin.keys("*")) == 1


def test_construction_stores_the_settings_and_sends_nothing():
    # Nothing listens on a port just freed: a constructor that connected would fail here.
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    cp = RedisCheckpointer(f"redis://127.0.0.1:{port}/3", "p:", 5)
    assert sorted(vars(cp)) == ["_prefix", "_redis", "_ttl"]
    assert (cp._prefix, cp._ttl) == ("p:", 5)
    assert isinstance(cp._redis, redis.asyncio.Redis)
    kwargs = cp._redis.connection_pool.connection_kwargs
    assert (kwargs["host"], kwargs["port"], kwargs["db"]) == ("127.0.0.1", port, 3)


def test_the_default_address_is_the_local_server_without_credentials_or_database():
    cp = RedisCheckpointer()
    kwargs = cp._redis.connection_pool.connection_kwargs
    assert (kwargs["host"], kwargs["port"]) == ("localhost", 6379)
    assert not {"db", "username", "password"} & set(kwargs)
    assert (cp._prefix, cp._ttl) == ("quenlo:checkpoint:", DAY)
    assert str(inspect.signature(RedisCheckpointer)) == (
        "(url: 'str' = 'redis://localhost:6379', key_prefix: 'str' = 'quenlo:checkpoint:', "
        "ttl_seconds: 'int' = 86400) -> 'None'"
    )


# ---- lifetime --------------------------------------------------------------------------------


async def test_each_save_starts_the_lifetime_anew_and_reads_leave_it(make, admin):
    cp = make(ttl_seconds=100)
    await cp.aput("t", "first")
    key = cp._key("t")
    assert 95 <= admin.ttl(key) <= 100
    admin.expire(key, 30)  # as if 70 seconds had passed
    await cp.aget("t")
    await cp.adelete("other")
    assert admin.ttl(key) <= 30
    await cp.aput("t", "second")
    assert 95 <= admin.ttl(key) <= 100
    assert await cp.aget("t") == "second"


async def test_a_state_whose_lifetime_ran_out_reads_as_none(cp, admin):
    await cp.aput("t", "soon gone")
    admin.pexpire(cp._key("t"), 1)
    for _ in range(500):  # bounded: the server drops the key within a few milliseconds
        if not admin.exists(cp._key("t")):
            break
        await asyncio.sleep(0.01)
    assert await cp.aget("t") is None


# ---- reading back ----------------------------------------------------------------------------


async def test_reads_are_copies_and_a_second_save_replaces_the_first(cp, admin):
    state = {"turns": [1], "when": 2.5}
    await cp.aput("t", state)
    state["turns"].append(2)  # not in Redis: the value was written from the bytes
    first, again = await cp.aget("t"), await cp.aget("t")
    assert first == again == {"turns": [1], "when": 2.5} and first is not again
    assert first["turns"] is not again["turns"]
    await cp.aput("t", ["second"])
    assert admin.keys("*") == [cp._key("t").encode()] and await cp.aget("t") == ["second"]


async def test_missing_deleted_and_none_states_read_as_none(cp, admin):
    await cp.aput("a", 1)
    await cp.aput("b", 2)
    await cp.aput("n", None)
    assert admin.get(cp._key("n")) == pickle.dumps(None)  # None is stored, as its pickle
    assert await cp.aget("never") is None and await cp.aget("n") is None
    assert await cp.adelete("a") is None
    assert await cp.adelete("a") is None  # no key: no error
    assert (await cp.aget("a"), await cp.aget("b")) == (None, 2)
    assert sorted(admin.keys("*")) == sorted([cp._key("b").encode(), cp._key("n").encode()])


@dataclasses.dataclass
class Turn:
    speaker: str
    text: str


async def test_the_callers_records_come_back_equal(cp):
    state = {"turns": [Turn("me", "hi"), Turn("bot", "hello")], "id": uuid.UUID(int=1), "seen": {1, 2}}
    await cp.aput("t", state)
    assert await cp.aget("t") == state


async def test_concurrent_threads_each_read_their_own_state(cp):
    ids = [f"thread-{i}" for i in range(40)]
    await asyncio.gather(*(cp.aput(t, {"id": t}) for t in ids))
    assert await asyncio.gather(*(cp.aget(t) for t in ids)) == [{"id": t} for t in ids]


async def test_a_cancelled_read_raises_cancelled_and_the_checkpointer_still_works(cp, admin):
    await cp.aput("t", "kept")
    admin.client_pause(300, all=True)  # the server holds every command for a moment
    task = asyncio.ensure_future(cp.aget("t"))
    await asyncio.sleep(0.05)
    assert not task.done()  # waiting on the server's reply
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await cp.aget("t") == "kept"


# ---- failures --------------------------------------------------------------------------------


async def aiter_once():
    yield "token"


@pytest.mark.parametrize(
    "unpicklable, error",
    [
        (lambda: aiter_once(), TypeError),  # a live stream, as a streaming run leaves in its state
        (lambda: {"callback": lambda: None}, (pickle.PicklingError, AttributeError)),
    ],
)
async def test_an_unpicklable_state_raises_before_any_command_and_keeps_the_earlier_value(cp, admin, unpicklable,
                                                                                          error):
    await cp.aput("t", "earlier")
    calls = setex_calls(admin)
    state = unpicklable()
    with pytest.raises(error):
        await cp.aput("t", state)
    if inspect.isasyncgen(state):
        await state.aclose()
    assert setex_calls(admin) == calls  # the server saw no SETEX
    assert await cp.aget("t") == "earlier"


async def test_a_command_the_server_refuses_raises_its_error(make):
    cp = make(ttl_seconds=0)  # not checked by the constructor; SETEX refuses it
    with pytest.raises(redis.exceptions.ResponseError, match="expire"):
        await cp.aput("t", "x")
    assert await cp.aget("t") is None


async def test_a_key_holding_another_type_raises_the_servers_error(cp, admin):
    admin.hset(cp._key("t"), "field", "value")  # another program's value under our key
    with pytest.raises(redis.exceptions.ResponseError, match="WRONGTYPE"):
        await cp.aget("t")


@pytest.mark.parametrize("op, args", [("aput", ("t", 1)), ("aget", ("t",)), ("adelete", ("t",))])
async def test_an_unreachable_server_raises_the_clients_error(op, args):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    cp = RedisCheckpointer(f"redis://127.0.0.1:{port}")
    try:
        with pytest.raises(redis.exceptions.ConnectionError):
            await getattr(cp, op)(*args)
    finally:
        await cp._redis.aclose()


def test_without_the_client_library_construction_names_it(monkeypatch):
    for hidden in ("redis", "redis.asyncio"):
        with monkeypatch.context() as m:
            m.setitem(sys.modules, hidden, None)
            with pytest.raises(ImportError, match=r"^Install 'redis' to use RedisCheckpointer\.$") as caught:
                RedisCheckpointer()
            assert isinstance(caught.value.__cause__, ImportError)
            assert caught.value.__cause__ is not caught.value


# ---- stored values are read back without running anything ----------------------------------


class Crafted:
    def __init__(self, reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


@pytest.mark.parametrize(
    "make_value",
    [
        lambda marker: Crafted((os.system, (f"touch {marker}",))),
        lambda marker: Crafted((subprocess.Popen, (["touch", marker],))),
        lambda marker: Crafted((eval, (f"open({marker!r}, 'w').close()",))),
        lambda marker: {"nested": [Crafted((os.system, (f"touch {marker}",)))]},
    ],
    ids=["os.system", "subprocess.Popen", "eval", "nested"],
)
async def test_a_planted_value_naming_code_is_refused_before_it_runs(cp, admin, tmp_path, make_value):
    marker = tmp_path / "ran"
    await cp.aput("good", {"kept": True})
    admin.set(cp._key("evil"), pickle.dumps(make_value(str(marker))))
    with pytest.raises(CheckpointError, match="^Refusing to load checkpoint: "):
        await cp.aget("evil")
    assert not marker.exists()
    assert await cp.aget("good") == {"kept": True}


@pytest.mark.parametrize(
    "stored, error",
    [
        (b"", EOFError),  # an empty value is not "no value": it reaches the unpickler
        (b"garbage", pickle.UnpicklingError),
        (pickle.dumps({"a": 1})[:-1], pickle.UnpicklingError),
    ],
)
async def test_a_value_that_is_not_a_pickle_raises_the_unpicklers_error(cp, admin, stored, error):
    admin.set(cp._key("t"), stored)
    with pytest.raises(error):
        await cp.aget("t")
    await cp.aput("t", "repaired")
    assert await cp.aget("t") == "repaired"


# ---- several processes -----------------------------------------------------------------------

PROCESS_CODE = """
import asyncio, sys
from quenlo.application.graph.state import RAGState
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig
from quenlo.domain.entities.query import MetadataFilter, Query, QueryContext
from quenlo.infrastructure.checkpointers import RedisCheckpointer
from quenlo.shared.events import PipelineWarning

def make_state():
    state = RAGState(
        query_context=QueryContext(query=Query(text="q"), session_id="s", history=[{"role": "user", "content": "hi"}]),
        agent_config=AgentConfig(name="a", prompt_name="p"),
        metadata_filter=MetadataFilter(must={"lang": "en"}),
    )
    state.chunks.append(Chunk(id="c", content="text", document_id="d", score=0.5, metadata={"page": 1}))
    state.warnings.append(PipelineWarning(message="Retrieval failed: x", stage="RetrieverStage"))
    return state

async def main(url, action):
    cp = RedisCheckpointer(url)
    try:
        if action == "write":
            await cp.aput("shared-thread", make_state())
        else:
            print(await cp.aget("shared-thread") == make_state())
    finally:
        await cp._redis.aclose()

asyncio.run(main(*sys.argv[1:]))
"""


def test_a_state_saved_by_one_process_is_read_back_equal_by_another(redis_url):
    def run(action):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(PROCESS_CODE), redis_url, action],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout.split()

    assert run("write") == []
    assert run("read") == ["True"]

import asyncio
import inspect
import os
import pickle
import sqlite3

import pytest

import quenlo.infrastructure.checkpointers.sqlite as sqlite_module
from quenlo.infrastructure.checkpointers.sqlite import SqliteCheckpointer


def rows(path):
    conn = sqlite3.connect(path)
    try:
        return conn.execute("SELECT thread_id, state FROM checkpoints ORDER BY thread_id").fetchall()
    finally:
        conn.close()


def write_row(path, thread_id, blob):
    conn = sqlite3.connect(path)
    try:
        with conn:
            conn.execute("INSERT OR REPLACE INTO checkpoints (thread_id, state) VALUES (?, ?)", (thread_id, blob))
    finally:
        conn.close()


async def test_creates_missing_directories_file_and_table(tmp_path):
    path = tmp_path / "a" / "b" / "cp.db"
    cp = SqliteCheckpointer(str(path))
    assert cp._db_path == str(path) and vars(cp) == {"_db_path": str(path)}
    conn = sqlite3.connect(path)
    try:
        (sql,) = conn.execute("SELECT sql FROM sqlite_master WHERE name = 'checkpoints'").fetchone()
    finally:
        conn.close()
    assert sql == "CREATE TABLE checkpoints (thread_id TEXT PRIMARY KEY, state BLOB)"


async def test_default_path_is_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cp = SqliteCheckpointer()
    assert cp._db_path == "./quenlo_checkpoints.db"
    await cp.aput("t", 1)
    assert rows(tmp_path / "quenlo_checkpoints.db") == [("t", pickle.dumps(1))]
    assert str(inspect.signature(SqliteCheckpointer)) == "(db_path: 'str' = './quenlo_checkpoints.db') -> 'None'"


async def test_round_trip_is_a_copy_and_a_second_save_replaces_the_row(tmp_path):
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    state = {"turns": [1], "when": 2.5}
    await cp.aput("t", state)
    state["turns"].append(2)  # not in the database: the row was written from the bytes
    first, again = await cp.aget("t"), await cp.aget("t")
    assert first == again == {"turns": [1], "when": 2.5} and first is not again
    await cp.aput("t", ["second"])
    assert rows(path) == [("t", pickle.dumps(["second"]))]  # one row, the bytes of pickle.dumps(state)
    assert await cp.aget("t") == ["second"]


async def test_missing_and_deleted_threads_read_as_none(tmp_path):
    cp = SqliteCheckpointer(str(tmp_path / "cp.db"))
    await cp.aput("a", 1)
    await cp.aput("b", 2)
    assert await cp.aget("never") is None
    assert await cp.adelete("a") is None
    assert await cp.adelete("a") is None  # no row: no error
    assert (await cp.aget("a"), await cp.aget("b")) == (None, 2)


async def test_rows_outlive_the_object_and_a_second_constructor_keeps_them(tmp_path):
    path = str(tmp_path / "cp.db")
    await SqliteCheckpointer(path).aput("t", "kept")
    assert await SqliteCheckpointer(path).aget("t") == "kept"


async def test_an_unpicklable_state_raises_before_the_database_and_keeps_the_earlier_row(tmp_path):
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    await cp.aput("t", "earlier")

    async def stream():
        yield "x"

    gen = stream()
    with pytest.raises(TypeError):
        await cp.aput("t", {"stream_gen": gen})
    await gen.aclose()
    assert await cp.aget("t") == "earlier"


class ConnectionLog:
    """sqlite3.connect as the module sees it, keeping every connection it hands out."""

    def __init__(self, monkeypatch):
        self.calls, self.connections = [], []
        real = sqlite3.connect

        def connect(*args, **kwargs):
            self.calls.append((args, kwargs))
            conn = real(*args, **kwargs)
            self.connections.append(conn)
            return conn

        monkeypatch.setattr(sqlite_module.sqlite3, "connect", connect)

    def all_closed(self):
        for conn in self.connections:
            with pytest.raises(sqlite3.ProgrammingError, match="closed"):
                conn.execute("SELECT 1")
        return True


async def test_every_operation_opens_its_own_connection_and_closes_it(tmp_path, monkeypatch):
    log = ConnectionLog(monkeypatch)
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    await cp.aput("t", 1)
    await cp.aget("t")
    await cp.adelete("t")
    assert log.calls == [((path,), {})] * 4  # the path alone: sqlite3's defaults apply
    assert len({id(c) for c in log.connections}) == 4 and log.all_closed()


@pytest.mark.parametrize(
    "op, args, error",
    [
        ("aput", ([1, 2], "state"), sqlite3.Error),  # a thread id sqlite cannot bind
        ("aget", ({}, ), sqlite3.Error),
        ("adelete", (object(), ), sqlite3.Error),
    ],
)
async def test_a_failing_statement_closes_its_connection_and_loses_nothing(tmp_path, monkeypatch, op, args, error):
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    await cp.aput("kept", "state")
    log = ConnectionLog(monkeypatch)
    with pytest.raises(error):
        await getattr(cp, op)(*args)
    assert log.all_closed() and len(log.connections) == 1
    assert await cp.aget("kept") == "state"


async def test_a_failed_insert_is_rolled_back(tmp_path):
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    await cp.aput("t", "earlier")
    conn = sqlite3.connect(path)
    try:
        # A trigger that refuses the write after the old row is gone: the rollback brings it back.
        with conn:
            conn.execute("CREATE TRIGGER no_more BEFORE INSERT ON checkpoints BEGIN SELECT RAISE(ABORT, 'full'); END")
    finally:
        conn.close()
    with pytest.raises(sqlite3.IntegrityError, match="full"):
        await cp.aput("t", "later")
    assert await cp.aget("t") == "earlier"


def test_a_path_that_cannot_become_a_database_raises(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(OSError):
        SqliteCheckpointer(str(blocker / "sub" / "cp.db"))
    with pytest.raises(sqlite3.OperationalError):
        SqliteCheckpointer(str(tmp_path))  # a directory is no database file
    assert blocker.read_text() == "not a directory"


def test_a_file_that_is_not_a_database_is_refused_and_left_as_it_was(tmp_path):
    path = tmp_path / "notes.db"
    path.write_bytes(b"my notes, not a database" * 100)
    with pytest.raises(sqlite3.DatabaseError):
        SqliteCheckpointer(str(path))
    assert path.read_bytes() == b"my notes, not a database" * 100


@pytest.mark.parametrize(
    "blob, error",
    [
        (b"", EOFError),
        (b"\x80\x04\x95", pickle.UnpicklingError),  # cut short
        (pickle.dumps({"a": 1})[:-1], pickle.UnpicklingError),
        (b"garbage", pickle.UnpicklingError),
        ("text, not bytes", TypeError),
        (None, TypeError),
    ],
)
async def test_a_corrupt_row_raises_the_unpicklers_error_and_other_rows_still_read(tmp_path, blob, error):
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    await cp.aput("good", {"a": 1})
    write_row(path, "bad", blob)
    with pytest.raises(error):
        await cp.aget("bad")
    assert await cp.aget("good") == {"a": 1}
    await cp.aput("bad", "repaired")
    assert await cp.aget("bad") == "repaired"


async def test_a_table_removed_after_construction_is_the_databases_error(tmp_path):
    path = tmp_path / "cp.db"
    cp = SqliteCheckpointer(str(path))
    os.remove(path)
    for call in (cp.aput("t", 1), cp.aget("t"), cp.adelete("t")):
        with pytest.raises(sqlite3.OperationalError, match="no such table"):
            await call


async def test_operations_run_to_their_end_without_suspending(tmp_path):
    cp = SqliteCheckpointer(str(tmp_path / "cp.db"))
    for coro in (cp.aput("t", 1), cp.aget("t"), cp.adelete("t")):
        with pytest.raises(StopIteration):
            coro.send(None)
    assert all(asyncio.iscoroutinefunction(getattr(cp, op)) for op in ("aput", "aget", "adelete"))

"""The agent tests share their nodes, graphs, providers and checkpointers through agent_helpers."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pytest

KINDS = ["object", "pickled", "in-memory", "sqlite"]


def make_checkpointer(kind, tmp_path):
    from agent_helpers import MemoryCheckpointer, PickleCheckpointer
    from quenlo.infrastructure.checkpointers import InMemoryCheckpointer, SqliteCheckpointer

    return {
        "none": lambda: None,
        "object": MemoryCheckpointer,
        "pickled": PickleCheckpointer,
        "in-memory": InMemoryCheckpointer,
        "sqlite": lambda: SqliteCheckpointer(str(tmp_path / "checkpoints.db")),
    }[kind]()


@pytest.fixture(params=KINDS)
def checkpointer(request, tmp_path):
    """Checkpointers of every storage kind: the tests' own (keeping the object, or a pickled copy,
    and counting calls) and the package's in-memory and SQLite ones."""
    return make_checkpointer(request.param, tmp_path)


@pytest.fixture(params=["none"] + KINDS)
def maybe_checkpointer(request, tmp_path):
    """No checkpointer, or one of every storage kind."""
    return make_checkpointer(request.param, tmp_path)

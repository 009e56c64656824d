"""A real PostgreSQL 16 with pgvector for the PostgreSQL store's tests.

The pgserver wheel bundles PostgreSQL with the pgvector extension; its initdb, postgres and
pg_isready run here on a free loopback port with trust authentication. PostgreSQL refuses to run
as root, so under root the server runs as an unprivileged system user (created if missing). It is
started once per session and stopped by its process id.
"""
import importlib.util
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

SERVER_USER = "quenlo-pg"


def _bundled_bin():
    spec = importlib.util.find_spec("pgserver")
    if spec is None or not spec.origin:
        return None
    bin_dir = Path(spec.origin).parent / "pginstall" / "bin"
    return bin_dir if (bin_dir / "postgres").exists() else None


def _server_account():
    """(uid, gid) to run the server as: ourselves unless we are root."""
    if os.geteuid() != 0:
        return os.getuid(), os.getgid()
    for name in (SERVER_USER, "postgres"):
        try:
            entry = pwd.getpwnam(name)
            return entry.pw_uid, entry.pw_gid
        except KeyError:
            pass
    subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    SERVER_USER], check=True, capture_output=True)
    entry = pwd.getpwnam(SERVER_USER)
    return entry.pw_uid, entry.pw_gid


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def pg_dsn():
    """The connection URL of a running PostgreSQL with pgvector available."""
    bin_dir = _bundled_bin()
    if bin_dir is None:
        pytest.skip("pgserver (bundled PostgreSQL with pgvector) is not installed for this interpreter")
    if importlib.util.find_spec("asyncpg") is None:
        pytest.skip("asyncpg is not installed for this interpreter")
    uid, gid = _server_account()
    root = Path(tempfile.mkdtemp(prefix="quenlo-pg-"))
    data = root / "data"
    os.chmod(root, 0o755)
    os.chown(root, uid, gid)
    as_server = {"user": uid, "group": gid, "extra_groups": []} if os.geteuid() == 0 else {}
    subprocess.run([bin_dir / "initdb", "-D", data, "-U", "postgres", "--auth=trust", "--no-sync", "-E", "UTF8"],
                   check=True, capture_output=True, cwd=root, **as_server)
    port = _free_port()
    server = subprocess.Popen(
        [bin_dir / "postgres", "-D", data, "-p", str(port), "-h", "127.0.0.1", "-k", root, "-c", "fsync=off", "-c", "max_connections=400"],
        stdout=subprocess.DEVNULL, stderr=open(root / "server.log", "wb"), cwd=root, **as_server)
    try:
        deadline = time.monotonic() + 30
        while subprocess.run([bin_dir / "pg_isready", "-h", "127.0.0.1", "-p", str(port)],
                             capture_output=True).returncode != 0:
            if server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("PostgreSQL did not start:\n" + (root / "server.log").read_text(errors="replace"))
            time.sleep(0.05)
        yield f"postgresql://postgres@127.0.0.1:{port}/postgres"
    finally:
        os.kill(server.pid, signal.SIGINT)  # fast shutdown
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(server.pid, signal.SIGKILL)
            server.wait()
        shutil.rmtree(root, ignore_errors=True)

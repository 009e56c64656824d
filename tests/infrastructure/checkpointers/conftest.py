"""A real Redis server for the Redis checkpointer's tests: Debian's redis-server, started once per
session on a free loopback port without persistence, and stopped by its process id."""
import shutil
import socket
import subprocess
import time

import pytest

START_LIMIT = 10.0  # seconds for the server to answer PING; only turns a hang into a failure


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers_ping(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(b"PING\r\n")
            return s.recv(16).startswith(b"+PONG")
    except OSError:
        return False


class RedisServer:
    def __init__(self, proc, port):
        self.proc, self.port = proc, port
        self.url = f"redis://127.0.0.1:{port}"


def start(executable, workdir):
    # The port is free when chosen; another process may take it before the server binds, so a
    # server that exits at once is started again on a new port.
    for _ in range(5):
        port = free_port()
        proc = subprocess.Popen(
            [executable, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", str(workdir), "--daemonize", "no"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline and proc.poll() is None:
            if answers_ping(port):
                return RedisServer(proc, port)
            time.sleep(0.05)
        stop(proc)
    pytest.fail("redis-server did not start")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    executable = shutil.which("redis-server")
    if executable is None:
        pytest.skip("redis-server is not installed (Debian package redis-server; .ci/run installs it)")
    pytest.importorskip("redis", reason="the redis client library is not installed (.ci/run installs it)")
    server = start(executable, tmp_path_factory.mktemp("redis"))
    yield server
    stop(server.proc)


@pytest.fixture
def redis_url(redis_server):
    """The server's URL, with an empty database for the test."""
    import redis

    admin = redis.Redis.from_url(redis_server.url)
    admin.flushall()
    admin.close()
    return redis_server.url


@pytest.fixture
def admin(redis_url):
    """A plain synchronous client of the same server, to look at and plant stored values."""
    import redis

    client = redis.Redis.from_url(redis_url)
    yield client
    client.close()

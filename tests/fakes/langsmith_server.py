"""A small stand-in for the LangSmith API on 127.0.0.1, for the prompt-hub registry and the tracer.

It answers what the `langsmith` client asks of it in these tests: `GET /info` and the prompt
pull `GET /commits/<owner>/<name>/<commit>`, whose JSON body carries a serialised prompt
(the manifest). Every request is recorded, so a test can tell whether and how often the client
reached the server and with which API key. Anything else is answered 404 and recorded too.

    hub = FakeLangSmith().start()           # serves until stop(), on a free port
    hub.add_text_prompt("greeting", "Hello {name}.")
    os.environ["LANGSMITH_ENDPOINT"] = hub.url
    ...
    hub.pulls("greeting")                   # how many times the client pulled it

Every client the library builds starts a background thread that asks the endpoint for /info,
possibly after the test that built it has ended, and the library keeps pulled prompts in a
process-wide cache. So a test process shares one server, `shared()`, which stays up until the
interpreter exits (its stop is the first exit handler registered, so it runs after the library's
own), and tests name their prompts with `fresh()`, which never repeats a name.

The pytest fixture `hub` (for a conftest to import) points the client library at the shared
server for one test and keeps the machine's own LangSmith settings out of it.
"""
from __future__ import annotations

import atexit
import itertools
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

INFO = {"version": "0.10.0"}


def text_prompt_manifest(template, input_variables=()):
    """The manifest of a plain text prompt, as the hub stores one."""
    return {
        "lc": 1,
        "type": "constructor",
        "id": ["langchain", "prompts", "prompt", "PromptTemplate"],
        "kwargs": {"input_variables": list(input_variables), "template": template, "template_format": "f-string"},
        "name": "PromptTemplate",
    }


def chat_prompt_manifest(system, human):
    """The manifest of a two-message chat prompt (which has no single `template` text)."""
    return {
        "lc": 1,
        "type": "constructor",
        "id": ["langchain", "prompts", "chat", "ChatPromptTemplate"],
        "kwargs": {
            "input_variables": [],
            "messages": [
                {
                    "lc": 1,
                    "type": "constructor",
                    "id": ["langchain", "prompts", "chat", role],
                    "kwargs": {"prompt": text_prompt_manifest(text)},
                }
                for role, text in (("SystemMessagePromptTemplate", system), ("HumanMessagePromptTemplate", human))
            ],
        },
        "name": "ChatPromptTemplate",
    }


class FakeLangSmith:
    def __init__(self):
        self._lock = threading.Lock()
        self._prompts = {}  # prompt name -> (status, body)
        self.requests = []  # (method, path, headers as a dict with lower-case names)
        self._server = None
        self._thread = None
        self._names = itertools.count(1)

    # ---- content -----------------------------------------------------------------------------

    def add_prompt(self, name, manifest, commit_hash="c0ffee00"):
        body = {"commit_hash": commit_hash, "manifest": manifest, "examples": []}
        with self._lock:
            self._prompts[name] = (200, body)

    def add_text_prompt(self, name, template, input_variables=()):
        self.add_prompt(name, text_prompt_manifest(template, input_variables))

    def add_chat_prompt(self, name, system, human):
        self.add_prompt(name, chat_prompt_manifest(system, human))

    def fresh(self, base):
        """A prompt name no earlier test of this process has used."""
        return f"{base}-{next(self._names)}"

    def refuse(self, name, status, detail):
        """Answers the pull of `name` with an HTTP error."""
        with self._lock:
            self._prompts[name] = (status, {"detail": detail})

    # ---- what the client did -----------------------------------------------------------------

    def pulls(self, name):
        with self._lock:
            return sum(1 for method, path, _ in self.requests if method == "GET" and path_names_prompt(path, name))

    def headers_of_pulls(self, name):
        with self._lock:
            return [h for method, path, h in self.requests if method == "GET" and path_names_prompt(path, name)]

    def forget_requests(self):
        with self._lock:
            self.requests.clear()

    def requests_for_prompts(self):
        """The prompt pulls received, as (method, path)."""
        with self._lock:
            return [(m, p) for m, p, _ in self.requests if p.startswith("/commits/")]

    def writes(self):
        """Every request that would have sent data (runs, traces, feedback), as (method, path)."""
        with self._lock:
            return [(m, p) for m, p, _ in self.requests if m != "GET"]

    # ---- serving -----------------------------------------------------------------------------

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output clean
                pass

            def _answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _record(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                with fake._lock:
                    fake.requests.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}))

            def do_GET(self):
                self._record()
                path = self.path.split("?", 1)[0]
                if path == "/info":
                    return self._answer(200, INFO)
                parts = path.strip("/").split("/")
                if len(parts) == 4 and parts[0] == "commits":
                    with fake._lock:
                        found = fake._prompts.get(parts[2])
                    if found is not None:
                        return self._answer(*found)
                self._answer(404, {"detail": "Not Found"})

            def do_POST(self):
                self._record()
                self._answer(404, {"detail": "Not Found"})

            do_PATCH = do_PUT = do_DELETE = do_POST

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-langsmith", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=10)
            self._server = None


def path_names_prompt(path, name):
    parts = path.split("?", 1)[0].strip("/").split("/")
    return len(parts) == 4 and parts[0] == "commits" and parts[2] == name


_shared = None
_shared_lock = threading.Lock()


def shared():
    """The process's one fake server, started at the first call and stopped at interpreter exit."""
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = FakeLangSmith().start()
            atexit.register(_shared.stop)
        return _shared


# The machine's own LangSmith settings, which would send the client elsewhere or add a key.
SETTINGS = ["LANGSMITH_API_KEY", "LANGCHAIN_API_KEY", "LANGCHAIN_ENDPOINT", "LANGSMITH_RUNS_ENDPOINTS",
            "LANGSMITH_TRACING", "LANGCHAIN_TRACING_V2", "LANGSMITH_WORKSPACE_ID", "LANGSMITH_PROJECT",
            "LANGSMITH_PROFILE"]


@pytest.fixture
def hub(monkeypatch, tmp_path):
    pytest.importorskip("langsmith", reason="the langsmith client library is not installed (.ci/run installs it)")
    server = shared()
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("LANGSMITH_CONFIG_FILE", str(tmp_path / "no-langsmith-profile.json"))  # nor a profile's key
    monkeypatch.setenv("LANGSMITH_ENDPOINT", server.url)
    server.forget_requests()  # each test looks at its own requests only
    return server

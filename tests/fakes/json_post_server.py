"""A small threaded HTTP server on 127.0.0.1 that answers JSON POSTs from a queue of replies, for
fakes of JSON services whose client libraries must be pointed at it before any event loop exists
(a library that reads its address once, when it is imported, say).

It runs on its own thread, so it serves any event loop and any number of tests; `reset()` clears
what a test left behind. Every request is recorded (path, headers with lower-case names, JSON
body). Replies are taken in order; a request finding the queue empty gets 404 with
{"message": "no reply queued"}, so a test that forgot one fails loudly:

    server.queue({"results": []})                  # 200 with that JSON body
    server.queue(Reply(400, {"message": "bad"}))   # any status and JSON body
    server.queue(Reply(200, "not json", raw=True)) # the text as it is
    server.queue(HOLD)                             # the request is read, answered only at reset()
"""

from __future__ import annotations

import json
import threading
from collections import deque
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


@dataclass
class Reply:
    status: int
    body: Any
    raw: bool = False


HOLD = object()


@dataclass
class Request:
    path: str
    headers: dict
    body: Any


class JsonPostServer:
    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._replies: deque = deque()
        self._lock = threading.Lock()
        self._release = threading.Event()
        self.held = threading.Semaphore(0)  # released once per request that is being held
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def date_time_string(self, timestamp=None):
                # one Date for every answer: client errors quote the headers, and tests compare
                # the texts of two answers given a moment apart
                return "Thu, 01 Jan 2026 00:00:00 GMT"

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw.decode("utf-8", "replace")
                with server._lock:
                    server.requests.append(Request(self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                    reply = server._replies.popleft() if server._replies else Reply(404, {"message": "no reply queued"})
                if reply is HOLD:
                    server.held.release()
                    server._release.wait(30)
                    reply = Reply(503, {"message": "released"})
                if not isinstance(reply, Reply):
                    reply = Reply(200, reply)
                data = (reply.body if reply.raw else json.dumps(reply.body)).encode()
                try:
                    self.send_response(reply.status)
                    self.send_header("content-type", "application/json")
                    self.send_header("content-length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except ConnectionError:  # the client gave up (a cancelled request): nobody to answer
                    self.close_connection = True

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def queue(self, *replies: Any) -> None:
        with self._lock:
            self._replies.extend(replies)

    def reset(self) -> None:
        """Answers every held request, then forgets the queue and the records."""
        self._release.set()
        with self._lock:
            self._replies.clear()
            self.requests.clear()
            self._release = threading.Event()

    def bodies(self, path: str) -> list:
        return [r.body for r in self.requests if r.path == path]

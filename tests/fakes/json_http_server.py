"""The HTTP/1.1 plumbing of the fake JSON services on 127.0.0.1 (asyncio streams, standard library
only): keep-alive connections, every request recorded with its raw and decoded body, replies
queued in the order the requests will take them, and helpers for JSON bodies and chunked streams.

A service subclasses JsonHttpServer and answers in `_answer` (the chat-completions, Messages,
Bedrock runtime and embedding fakes do). Each recorded request carries an event that is
set when the client closes the connection it came on, so a test can check that a stopped request
let go of its connection. Request bodies may come with a length or chunked; a request asking for
`Connection: close` has its connection closed once it is answered.
"""

from __future__ import annotations

import asyncio
import json
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Optional
from urllib.parse import parse_qs, unquote, urlsplit

REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           422: "Unprocessable Entity", 429: "Too Many Requests", 500: "Internal Server Error",
           503: "Service Unavailable", 529: "Overloaded"}


@dataclass
class Hang:
    """A queued reply of any fake here: the request is read and never answered."""


@dataclass
class Request:
    method: str
    path: str  # percent-decoded
    raw_path: str  # as sent
    query: dict[str, list[str]]
    headers: dict[str, str]  # names in lower case
    raw: bytes
    body: Any  # the JSON-decoded body, None when empty or not JSON
    closed: asyncio.Event = field(default_factory=asyncio.Event)  # the client closed the connection


class JsonHttpServer:
    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._replies: deque = deque()
        self._server: Optional[asyncio.AbstractServer] = None
        self._writers: set[asyncio.StreamWriter] = set()
        self.tasks: set[asyncio.Task] = set()  # one per open connection
        self._arrived = asyncio.Condition()
        self.connections = 0  # connections accepted so far
        self.port = 0

    # ---- lifecycle ----------------------------------------------------------------------------

    async def start(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        """Stops listening, breaks the connections still open and waits for their handlers."""
        self._server.close()
        for writer in list(self._writers):
            writer.transport.abort()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        await self._server.wait_closed()

    @property
    def root(self) -> str:
        """http://127.0.0.1:<port>, with no path."""
        return f"http://127.0.0.1:{self.port}"

    # ---- scripting and inspection -------------------------------------------------------------------

    def queue(self, *replies) -> None:
        self._replies.extend(replies)

    def next_reply(self, default):
        return self._replies.popleft() if self._replies else default

    async def next_request(self, count: int = 1) -> Request:
        """Waits until `count` requests have arrived in all, and returns the last of them."""
        async with self._arrived:
            await self._arrived.wait_for(lambda: len(self.requests) >= count)
        return self.requests[count - 1]

    async def wait_for_requests(self, count: int, timeout: float = 10) -> None:
        """Returns once `count` requests have arrived (a hang becomes a failure after `timeout`)."""
        await asyncio.wait_for(self.next_request(count), timeout)

    # ---- HTTP ---------------------------------------------------------------------------------------

    async def _answer(self, request: Request, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> bool:
        """Writes the reply; False when the connection is finished with."""
        raise NotImplementedError

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        self._writers.add(writer)
        task = asyncio.current_task()
        self.tasks.add(task)
        mine: list[Request] = []
        try:
            while True:
                request = await self._read_request(reader)
                if request is None:
                    break
                mine.append(request)
                async with self._arrived:
                    self.requests.append(request)
                    self._arrived.notify_all()
                if self._replies and isinstance(self._replies[0], Hang):
                    self._replies.popleft()
                    await until_closed(reader)
                    break
                if not await self._answer(request, reader, writer):
                    break
                if request.headers.get("connection", "").lower() == "close":
                    break
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            for request in mine:
                request.closed.set()
            self._writers.discard(writer)
            self.tasks.discard(task)
            writer.close()

    async def _read_request(self, reader: asyncio.StreamReader) -> Optional[Request]:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError:
            return None  # the client closed the connection between requests
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            raw = b""
            while True:
                size = int((await reader.readline()).split(b";")[0], 16)
                chunk = await reader.readexactly(size + 2)
                if size == 0:
                    break
                raw += chunk[:-2]
        else:
            raw = await reader.readexactly(int(headers.get("content-length", "0")))
        url = urlsplit(target)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        return Request(method, unquote(url.path), url.path, parse_qs(url.query), headers, raw, body)


async def send_json(writer: asyncio.StreamWriter, status: int, body: Any, extra: Optional[dict] = None) -> None:
    data = json.dumps(body).encode() if not isinstance(body, bytes) else body
    await send_body(writer, status, data, "application/json", extra)


async def send_body(writer: asyncio.StreamWriter, status: int, data: bytes, content_type: str,
                    extra: Optional[dict] = None) -> None:
    head = [f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}", f"Content-Type: {content_type}",
            f"Content-Length: {len(data)}"]
    head += [f"{name}: {value}" for name, value in (extra or {}).items()]
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + data)
    await writer.drain()


def start_chunked(writer: asyncio.StreamWriter, content_type: str) -> None:
    writer.write(f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\nTransfer-Encoding: chunked\r\n\r\n".encode())


def write_chunk(writer: asyncio.StreamWriter, data: bytes) -> None:
    writer.write(b"%x\r\n%s\r\n" % (len(data), data))


async def end_chunked(writer: asyncio.StreamWriter) -> None:
    writer.write(b"0\r\n\r\n")
    await writer.drain()


async def until_closed(reader: asyncio.StreamReader) -> None:
    try:
        while await reader.read(65536):
            pass
    except ConnectionError:
        pass

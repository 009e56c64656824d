"""A fake of the OpenAI chat-completions service on 127.0.0.1, for tests that drive the real
`openai` client library against it.

It speaks HTTP/1.1 with keep-alive (asyncio streams, standard library only) and answers
POST .../chat/completions at any base path (so one server stands in for every vendor through
`base_url`), and the Azure form /openai/deployments/{deployment}/chat/completions, which needs an
`api-version` query as the real service does. Every request is recorded (path, query, headers,
JSON body) together with an event that is set when the client closes the connection it came on,
so a test can check what reached the server and that a stopped request let go of its connection.

Replies are queued in the order the requests will take them; a request finding the queue empty
gets `Answer("ok")`:

    server.queue(Answer("Hello"))                      # a whole completion
    server.queue(Stream(["Hel", None, "lo"]))          # SSE chunks, then "data: [DONE]"
    server.queue(Stream(["a"], then="drop"))           # the connection breaks mid-body
    server.queue(Stream(["a"], then="hold"))           # the body stays open, nothing more comes
    server.queue(Failure(429, "Rate limit reached"))   # an error status with the service's body
    server.queue(Hang())                               # the request is read, never answered

Error replies carry `x-should-retry: false`, which the client library honours, so a test sees the
failure at once instead of after the library's retries and back-off.
"""

from __future__ import annotations

import asyncio
import json
import re
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Optional, Union
from urllib.parse import parse_qs, urlsplit


@dataclass
class Answer:
    """A whole completion whose first choice's message has `content` (None allowed).
    `choices=False` answers with an empty choice list."""

    content: Optional[str] = "ok"
    choices: bool = True


@dataclass
class Stream:
    """A streamed completion: one chunk per piece, a piece being the delta's content (text or
    None) or a whole chunk object of its own. `then` says how the body ends: "done" sends
    "data: [DONE]" and ends it; "drop" breaks the connection without ending it; "hold" keeps it
    open and sends nothing more until the client goes away."""

    pieces: list[Union[Optional[str], dict]]
    then: str = "done"


@dataclass
class Failure:
    """An error status with a body shaped like the service's errors."""

    status: int
    message: str = "The server had an error while processing your request."


@dataclass
class Hang:
    """The request is read and never answered."""


Reply = Union[Answer, Stream, Failure, Hang]

_REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found", 429: "Too Many Requests",
            500: "Internal Server Error"}
_ERROR_TYPES = {401: "invalid_request_error", 404: "invalid_request_error", 429: "requests",
                500: "server_error"}
_AZURE_PATH = re.compile(r"^/openai/deployments/([^/]+)/chat/completions$")


@dataclass
class Request:
    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]  # names in lower case
    body: Any
    closed: asyncio.Event = field(default_factory=asyncio.Event)  # the client closed the connection


class ChatCompletionsServer:
    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._replies: deque[Reply] = deque()
        self._server: Optional[asyncio.AbstractServer] = None
        self._writers: set[asyncio.StreamWriter] = set()
        self.tasks: set[asyncio.Task] = set()  # one per open connection
        self._arrived = asyncio.Condition()
        self.port = 0

    # ---- lifecycle ----------------------------------------------------------------------------

    async def start(self) -> "ChatCompletionsServer":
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

    @property
    def base_url(self) -> str:
        """The root with OpenAI's "/v1" path."""
        return self.root + "/v1"

    # ---- scripting and inspection -------------------------------------------------------------------

    def queue(self, *replies: Reply) -> None:
        self._replies.extend(replies)

    async def next_request(self, count: int = 1) -> Request:
        """Waits until `count` requests have arrived in all, and returns the last of them."""
        async with self._arrived:
            await self._arrived.wait_for(lambda: len(self.requests) >= count)
        return self.requests[count - 1]

    # ---- HTTP ---------------------------------------------------------------------------------------

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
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
                if not await self._answer(request, reader, writer):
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
        raw = await reader.readexactly(int(headers.get("content-length", "0")))
        url = urlsplit(target)
        body = json.loads(raw) if raw else None
        return Request(method, url.path, parse_qs(url.query), headers, body)

    async def _answer(self, request: Request, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> bool:
        """Writes the reply; False when the connection is finished with."""
        azure = _AZURE_PATH.match(request.path)
        if request.method != "POST" or not (azure or request.path.endswith("/chat/completions")):
            await self._error(writer, Failure(404, f"No route for {request.method} {request.path}"))
            return True
        if azure and "api-version" not in request.query:
            await self._error(writer, Failure(404, "Resource not found"))
            return True
        reply = self._replies.popleft() if self._replies else Answer()
        model = (request.body or {}).get("model")
        if isinstance(reply, Hang):
            await _until_closed(reader)
            return False
        if isinstance(reply, Failure):
            await self._error(writer, reply)
            return True
        if isinstance(reply, Answer):
            choices = [{"index": 0, "message": {"role": "assistant", "content": reply.content},
                        "finish_reason": "stop"}] if reply.choices else []
            await _send_json(writer, 200, _completion("chat.completion", model, choices))
            return True
        return await self._stream(reply, model, reader, writer)

    async def _stream(self, reply: Stream, model: Any, reader: asyncio.StreamReader,
                      writer: asyncio.StreamWriter) -> bool:
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
        for piece in reply.pieces:
            chunk = piece if isinstance(piece, dict) else _completion(
                "chat.completion.chunk", model,
                [{"index": 0, "delta": {"content": piece}, "finish_reason": None}])
            _write_chunk(writer, b"data: " + json.dumps(chunk).encode() + b"\n\n")
        await writer.drain()
        if reply.then == "drop":
            writer.transport.abort()
            return False
        if reply.then == "hold":
            await _until_closed(reader)
            return False
        _write_chunk(writer, b"data: [DONE]\n\n")
        writer.write(b"0\r\n\r\n")
        await writer.drain()
        return True

    async def _error(self, writer: asyncio.StreamWriter, failure: Failure) -> None:
        body = {"error": {"message": failure.message, "type": _ERROR_TYPES.get(failure.status, "error"),
                          "param": None, "code": None}}
        await _send_json(writer, failure.status, body, {"x-should-retry": "false"})


def _completion(kind: str, model: Any, choices: list) -> dict:
    return {"id": "chatcmpl-fake", "object": kind, "created": int(time.time()), "model": model, "choices": choices}


async def _send_json(writer: asyncio.StreamWriter, status: int, body: Any, extra: Optional[dict] = None) -> None:
    data = json.dumps(body).encode()
    head = [f"HTTP/1.1 {status} {_REASONS.get(status, 'Status')}", "Content-Type: application/json",
            f"Content-Length: {len(data)}"]
    head += [f"{name}: {value}" for name, value in (extra or {}).items()]
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + data)
    await writer.drain()


def _write_chunk(writer: asyncio.StreamWriter, data: bytes) -> None:
    writer.write(b"%x\r\n%s\r\n" % (len(data), data))


async def _until_closed(reader: asyncio.StreamReader) -> None:
    try:
        while await reader.read(65536):
            pass
    except ConnectionError:
        pass

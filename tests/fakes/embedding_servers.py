"""Fakes of three embedding services on 127.0.0.1, for tests that drive the real client libraries
against them. One server speaks all three wire formats, told apart by the request path (any base
path may come before them):

    POST .../embeddings      OpenAI: {"model", "input", "encoding_format"?} ->
                             {"object": "list", "data": [{"object": "embedding", "index", "embedding"}],
                              "model", "usage"}; the vectors as base64 float32 when asked for base64
    POST .../v2/embed        Cohere v2: {"texts", "model", "input_type", ...} ->
                             {"id", "embeddings": {"float": [...]}, "texts", "meta", "response_type"}
    POST .../api/embeddings  Ollama: {"model", "prompt"} -> {"embedding": [...]}

It speaks HTTP/1.1 with keep-alive (asyncio streams, standard library only). Every request is
recorded (method, path, headers, decoded JSON body) with an event set when the client closes the
connection it came on, so a test checks what reached the server and that a client let go of it.

The vector of a text is vector_for(text), whose numbers are exact in float32, so they come back
unchanged through the base64 encoding too. Replies are queued in the order the requests will take
them; a request finding the queue empty gets `Echo()`:

    server.queue(Echo())                        # the usual answer for the request
    server.queue(Failure(401, "bad key"))       # an error status with the service's error body
    server.queue(Body({"data": []}))            # this JSON body, status 200
    server.queue(Raw(b"<html>", "text/html"))   # these bytes
    server.queue(Hang())                        # read, never answered
    server.queue(Drop())                        # read, then the connection is broken

OpenAI error replies carry `x-should-retry: false`, which that library honours, so a test sees
a failure at once instead of after its retries; the statuses tests use for Cohere are ones its
library does not retry.
"""

from __future__ import annotations

import asyncio
import base64
import json
import struct
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Optional, Union
from urllib.parse import urlsplit


def vector_for(text: str) -> list[float]:
    """The vector the fake gives a text: its length, its count of "a", and a constant."""
    return [float(len(text)), float(text.count("a")), 0.5]


@dataclass
class Echo:
    """The usual answer: one vector_for(text) per text of the request."""


@dataclass
class Failure:
    status: int
    message: str = "The server had an error while processing your request."


@dataclass
class Body:
    body: Any
    status: int = 200


@dataclass
class Raw:
    data: bytes
    content_type: str = "application/octet-stream"
    status: int = 200


@dataclass
class Hang:
    """The request is read and never answered."""


@dataclass
class Drop:
    """The request is read, then the connection is broken without an answer."""


Reply = Union[Echo, Failure, Body, Raw, Hang, Drop]

_REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found", 422: "Unprocessable Entity",
            429: "Too Many Requests", 500: "Internal Server Error", 503: "Service Unavailable"}


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]  # names in lower case
    body: Any  # the decoded JSON, or the raw bytes when the body is not JSON
    closed: asyncio.Event = field(default_factory=asyncio.Event)

    @property
    def service(self) -> str:
        return _service_of(self.path)


def _service_of(path: str) -> str:
    if path.endswith("/api/embeddings"):
        return "ollama"
    if path.endswith("/v2/embed"):
        return "cohere"
    if path.endswith("/embeddings"):
        return "openai"
    return "unknown"


class EmbeddingServer:
    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._replies: deque[Reply] = deque()
        self._server: Optional[asyncio.AbstractServer] = None
        self._writers: set[asyncio.StreamWriter] = set()
        self._tasks: set[asyncio.Task] = set()
        self._arrived = asyncio.Condition()
        self.connections = 0  # connections accepted so far
        self.port = 0

    async def start(self) -> "EmbeddingServer":
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        self._server.close()
        for writer in list(self._writers):
            writer.transport.abort()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._server.wait_closed()

    @property
    def root(self) -> str:
        """http://127.0.0.1:<port>, with no path."""
        return f"http://127.0.0.1:{self.port}"

    def queue(self, *replies: Reply) -> None:
        self._replies.extend(replies)

    async def wait_for_requests(self, count: int, timeout: float = 10) -> None:
        """Returns once `count` requests have arrived (a hang becomes a failure after `timeout`)."""

        async def arrived():
            async with self._arrived:
                await self._arrived.wait_for(lambda: len(self.requests) >= count)

        await asyncio.wait_for(arrived(), timeout)

    # ---- the connection loop ----------------------------------------------------------------

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        self._writers.add(writer)
        self._tasks.add(asyncio.current_task())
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
                reply = self._replies.popleft() if self._replies else Echo()
                if isinstance(reply, Hang):
                    await reader.read()  # until the client goes away
                    break
                if isinstance(reply, Drop):
                    writer.transport.abort()
                    break
                status, headers, data = self._answer(request, reply)
                self._write(writer, status, headers, data)
                await writer.drain()
                if request.headers.get("connection", "").lower() == "close":
                    break
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            for request in mine:
                request.closed.set()
            self._writers.discard(writer)
            self._tasks.discard(asyncio.current_task())
            writer.close()

    async def _read_request(self, reader: asyncio.StreamReader) -> Optional[Request]:
        line = await reader.readline()
        if not line:
            return None
        method, target, _ = line.decode("latin-1").split(" ", 2)
        headers: dict[str, str] = {}
        while True:
            header = await reader.readline()
            if header in (b"\r\n", b"\n", b""):
                break
            name, _, value = header.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int((await reader.readline()).split(b";")[0], 16)
                chunk = await reader.readexactly(size + 2)
                if size == 0:
                    break
                data += chunk[:-2]
        else:
            data = await reader.readexactly(int(headers.get("content-length", "0")))
        try:
            body = json.loads(data) if data else None
        except ValueError:
            body = data
        return Request(method, urlsplit(target).path, headers, body)

    @staticmethod
    def _write(writer: asyncio.StreamWriter, status: int, headers: dict[str, str], data: bytes) -> None:
        head = [f"HTTP/1.1 {status} {_REASONS.get(status, 'Status')}", f"content-length: {len(data)}"]
        head += [f"{k}: {v}" for k, v in headers.items()]
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + data)

    # ---- answers ------------------------------------------------------------------------------

    def _answer(self, request: Request, reply: Reply) -> tuple[int, dict[str, str], bytes]:
        service = request.service
        if isinstance(reply, Raw):
            return reply.status, {"content-type": reply.content_type}, reply.data
        headers = {"content-type": "application/json"}
        if isinstance(reply, Body):
            return reply.status, headers, json.dumps(reply.body).encode()
        if isinstance(reply, Failure):
            if service == "openai":
                headers["x-should-retry"] = "false"
                body = {"error": {"message": reply.message, "type": "invalid_request_error", "param": None,
                                  "code": None}}
            elif service == "cohere":
                body = {"message": reply.message}
            else:
                body = {"error": reply.message}
            return reply.status, headers, json.dumps(body).encode()
        if request.method != "POST" or service == "unknown" or not isinstance(request.body, dict):
            return 404, headers, json.dumps({"error": f"no such endpoint: {request.method} {request.path}"}).encode()
        body = getattr(self, f"_{service}")(request.body)
        return 200, headers, json.dumps(body).encode()

    @staticmethod
    def _openai(body: dict) -> dict:
        texts = body.get("input")
        texts = [texts] if isinstance(texts, str) else list(texts or [])
        as_base64 = body.get("encoding_format") == "base64"

        def encoded(vector):
            if as_base64:
                return base64.b64encode(struct.pack(f"<{len(vector)}f", *vector)).decode()
            return vector

        data = [{"object": "embedding", "index": i, "embedding": encoded(vector_for(t))} for i, t in enumerate(texts)]
        tokens = sum(len(t.split()) for t in texts)
        return {"object": "list", "data": data, "model": body.get("model"),
                "usage": {"prompt_tokens": tokens, "total_tokens": tokens}}

    @staticmethod
    def _cohere(body: dict) -> dict:
        texts = list(body.get("texts") or [])
        return {"id": "fake-embed-1", "embeddings": {"float": [vector_for(t) for t in texts]}, "texts": texts,
                "meta": {"api_version": {"version": "2"}, "billed_units": {"input_tokens": len(texts)}},
                "response_type": "embeddings_by_type"}

    @staticmethod
    def _ollama(body: dict) -> dict:
        return {"embedding": vector_for(body.get("prompt", ""))}

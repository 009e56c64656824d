"""Fakes of three embedding services on 127.0.0.1, for tests that drive the real client libraries
against them. One server speaks all three wire formats, told apart by the request path (any base
path may come before them):

    POST .../embeddings      OpenAI: {"model", "input", "encoding_format"?} ->
                             {"object": "list", "data": [{"object": "embedding", "index", "embedding"}],
                              "model", "usage"}; the vectors as base64 float32 when asked for base64
    POST .../v2/embed        Cohere v2: {"texts", "model", "input_type", ...} ->
                             {"id", "embeddings": {"float": [...]}, "texts", "meta", "response_type"}
    POST .../api/embeddings  Ollama: {"model", "prompt"} -> {"embedding": [...]}

The HTTP plumbing (keep-alive, bodies with a length or chunked, every request recorded with an
event set when the client closes the connection it came on) is json_http_server's, so a test
checks what reached the server and that a client let go of it.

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
from dataclasses import dataclass
from typing import Any, Union

from json_http_server import Hang, JsonHttpServer, Request, send_body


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
class Drop:
    """The request is read, then the connection is broken without an answer."""


Reply = Union[Echo, Failure, Body, Raw, Hang, Drop]


def service_of(request: Request) -> str:
    """Which wire format a request's path names."""
    if request.path.endswith("/api/embeddings"):
        return "ollama"
    if request.path.endswith("/v2/embed"):
        return "cohere"
    if request.path.endswith("/embeddings"):
        return "openai"
    return "unknown"


class EmbeddingServer(JsonHttpServer):
    async def _answer(self, request: Request, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> bool:
        reply = self.next_reply(Echo())
        if isinstance(reply, Drop):
            writer.transport.abort()
            return False
        status, headers, data = self._reply(request, reply)
        content_type = headers.pop("content-type")
        await send_body(writer, status, data, content_type, headers)
        return True

    # ---- answers ------------------------------------------------------------------------------

    def _reply(self, request: Request, reply: Reply) -> tuple[int, dict[str, str], bytes]:
        service = service_of(request)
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

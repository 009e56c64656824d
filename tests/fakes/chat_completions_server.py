"""A fake of the OpenAI chat-completions service on 127.0.0.1, for tests that drive the real
`openai` client library against it.

It answers POST .../chat/completions at any base path (so one server stands in for every vendor
through `base_url`), and the Azure form /openai/deployments/{deployment}/chat/completions, which
needs an `api-version` query as the real service does. The HTTP plumbing (keep-alive, the
recorded requests with the event set when the client closes their connection) is
json_http_server's.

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
from dataclasses import dataclass
from typing import Any, Optional, Union

from json_http_server import (Hang, JsonHttpServer, Request, end_chunked, send_json, start_chunked, until_closed,
                              write_chunk)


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


Reply = Union[Answer, Stream, Failure, Hang]

_ERROR_TYPES = {401: "invalid_request_error", 404: "invalid_request_error", 429: "requests",
                500: "server_error"}
_AZURE_PATH = re.compile(r"^/openai/deployments/([^/]+)/chat/completions$")


class ChatCompletionsServer(JsonHttpServer):
    @property
    def base_url(self) -> str:
        """The root with OpenAI's "/v1" path."""
        return self.root + "/v1"

    async def _answer(self, request: Request, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> bool:
        """Writes the reply; False when the connection is finished with."""
        azure = _AZURE_PATH.match(request.path)
        if request.method != "POST" or not (azure or request.path.endswith("/chat/completions")):
            await self._error(writer, Failure(404, f"No route for {request.method} {request.path}"))
            return True
        if azure and "api-version" not in request.query:
            await self._error(writer, Failure(404, "Resource not found"))
            return True
        reply = self.next_reply(Answer())
        model = (request.body or {}).get("model")
        if isinstance(reply, Failure):
            await self._error(writer, reply)
            return True
        if isinstance(reply, Answer):
            choices = [{"index": 0, "message": {"role": "assistant", "content": reply.content},
                        "finish_reason": "stop"}] if reply.choices else []
            await send_json(writer, 200, _completion("chat.completion", model, choices))
            return True
        return await self._stream(reply, model, reader, writer)

    async def _stream(self, reply: Stream, model: Any, reader: asyncio.StreamReader,
                      writer: asyncio.StreamWriter) -> bool:
        start_chunked(writer, "text/event-stream")
        for piece in reply.pieces:
            chunk = piece if isinstance(piece, dict) else _completion(
                "chat.completion.chunk", model,
                [{"index": 0, "delta": {"content": piece}, "finish_reason": None}])
            write_chunk(writer, b"data: " + json.dumps(chunk).encode() + b"\n\n")
        await writer.drain()
        if reply.then == "drop":
            writer.transport.abort()
            return False
        if reply.then == "hold":
            await until_closed(reader)
            return False
        write_chunk(writer, b"data: [DONE]\n\n")
        await end_chunked(writer)
        return True

    async def _error(self, writer: asyncio.StreamWriter, failure: Failure) -> None:
        body = {"error": {"message": failure.message, "type": _ERROR_TYPES.get(failure.status, "error"),
                          "param": None, "code": None}}
        await send_json(writer, failure.status, body, {"x-should-retry": "false"})


def _completion(kind: str, model: Any, choices: list) -> dict:
    return {"id": "chatcmpl-fake", "object": kind, "created": int(time.time()), "model": model, "choices": choices}

"""A fake of Anthropic's Messages API on 127.0.0.1, for tests that drive the real `anthropic`
client library against it (ANTHROPIC_BASE_URL set to `server.root`).

It answers POST /v1/messages with a whole message, or, for a request whose body has "stream":
true, with the service's event stream (message_start, content_block_start, one
content_block_delta per text piece, content_block_stop, message_delta, message_stop). Replies are
queued in the order the requests will take them; a request finding the queue empty gets
`Message("ok")`:

    server.queue(Message("Hello"))                   # one text block
    server.queue(Message(blocks=[]))                 # a message without content blocks
    server.queue(Events(["Hel", "", "lo"]))          # streamed text pieces, then the end events
    server.queue(Events(["a"], then="drop"))         # the connection breaks mid-stream
    server.queue(Events(["a"], then="hold"))         # the stream stays open, nothing more comes
    server.queue(Failure(429, "Rate limited"))       # an error status with the service's body
    server.queue(Hang())                             # the request is read, never answered

Error replies carry `x-should-retry: false`, which the client library honours, so a test sees the
failure at once instead of after the library's retries and back-off.
"""

from __future__ import annotations

import asyncio
import json
from dataclasses import dataclass
from typing import Any, Optional

from json_http_server import (Hang, JsonHttpServer, Request, end_chunked, send_json, start_chunked, until_closed,
                              write_chunk)


@dataclass
class Message:
    """A whole message with one text block, or the content blocks given."""

    text: str = "ok"
    blocks: Optional[list] = None


@dataclass
class Events:
    """A streamed message: one text delta per piece. `then` says how the body ends: "done" sends
    the closing events; "drop" breaks the connection; "hold" keeps it open and sends nothing more
    until the client goes away."""

    pieces: list[str]
    then: str = "done"


@dataclass
class Failure:
    status: int
    message: str = "Internal server error"


_ERROR_TYPES = {400: "invalid_request_error", 401: "authentication_error", 403: "permission_error",
                404: "not_found_error", 429: "rate_limit_error", 500: "api_error", 529: "overloaded_error"}


def _message(model: Any, content: list, stop_reason: Optional[str] = "end_turn") -> dict:
    return {"id": "msg_fake", "type": "message", "role": "assistant", "model": model, "content": content,
            "stop_reason": stop_reason, "stop_sequence": None, "usage": {"input_tokens": 3, "output_tokens": 5}}


class AnthropicMessagesServer(JsonHttpServer):
    async def _answer(self, request: Request, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> bool:
        if request.method != "POST" or request.path != "/v1/messages":
            await self._error(writer, Failure(404, f"No route for {request.method} {request.path}"))
            return True
        reply = self.next_reply(Message())
        body = request.body if isinstance(request.body, dict) else {}
        model = body.get("model")
        if isinstance(reply, Failure):
            await self._error(writer, reply)
            return True
        if isinstance(reply, Message):
            blocks = reply.blocks if reply.blocks is not None else [{"type": "text", "text": reply.text}]
            await send_json(writer, 200, _message(model, blocks))
            return True
        return await self._stream(reply, model, reader, writer)

    async def _stream(self, reply: Events, model: Any, reader: asyncio.StreamReader,
                      writer: asyncio.StreamWriter) -> bool:
        start_chunked(writer, "text/event-stream")

        def event(kind: str, data: dict) -> None:
            write_chunk(writer, f"event: {kind}\ndata: {json.dumps({'type': kind, **data})}\n\n".encode())

        event("message_start", {"message": _message(model, [], None)})
        event("content_block_start", {"index": 0, "content_block": {"type": "text", "text": ""}})
        for piece in reply.pieces:
            event("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": piece}})
        await writer.drain()
        if reply.then == "drop":
            writer.transport.abort()
            return False
        if reply.then == "hold":
            await until_closed(reader)
            return False
        event("content_block_stop", {"index": 0})
        event("message_delta", {"delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                "usage": {"output_tokens": len(reply.pieces)}})
        event("message_stop", {})
        await end_chunked(writer)
        return True

    async def _error(self, writer: asyncio.StreamWriter, failure: Failure) -> None:
        body = {"type": "error", "error": {"type": _ERROR_TYPES.get(failure.status, "api_error"),
                                           "message": failure.message}}
        await send_json(writer, failure.status, body, {"x-should-retry": "false"})

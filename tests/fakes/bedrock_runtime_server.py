"""A fake of the AWS Bedrock runtime's model invocation on 127.0.0.1, for tests that drive the real
`aioboto3` client against it (AWS_ENDPOINT_URL_BEDROCK_RUNTIME, or a client's endpoint_url, set to
`server.root`).

It answers POST /model/{modelId}/invoke (the model id percent-decoded in `request.path`) with an
Anthropic-format message body. Request signatures are recorded, not checked. Replies are queued
in the order the requests will take them; a request finding the queue empty gets `Completion("ok")`:

    server.queue(Completion("Hello"))                       # content [{"type": "text", "text": ...}]
    server.queue(Payload(b"not json"))                      # a 200 reply with exactly these bytes
    server.queue(Failure(400, "ValidationException", "Malformed input request"))
    server.queue(Hang())                                    # the request is read, never answered
"""

from __future__ import annotations

import asyncio
import re
from dataclasses import dataclass
from typing import Optional

from json_http_server import Hang, JsonHttpServer, Request, send_json


@dataclass
class Completion:
    text: str = "ok"


@dataclass
class Payload:
    """A successful reply whose body is exactly these bytes."""

    data: bytes


@dataclass
class Failure:
    """An error status with the service's error type header and message body."""

    status: int
    code: str = "InternalServerException"
    message: str = "The server had an error."


_INVOKE_PATH = re.compile(r"^/model/(.+)/invoke$")


class BedrockRuntimeServer(JsonHttpServer):
    def model_of(self, request: Request) -> Optional[str]:
        """The model id of an invocation request."""
        found = _INVOKE_PATH.match(request.path)
        return found.group(1) if found else None

    async def _answer(self, request: Request, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> bool:
        model = self.model_of(request)
        if request.method != "POST" or model is None:
            await self._error(writer, Failure(404, "UnknownOperationException", f"No route for {request.path}"))
            return True
        reply = self.next_reply(Completion())
        if isinstance(reply, Failure):
            await self._error(writer, reply)
            return True
        if isinstance(reply, Payload):
            await send_json(writer, 200, reply.data)
            return True
        body = {"id": "msg_bdrk_fake", "type": "message", "role": "assistant", "model": model,
                "content": [{"type": "text", "text": reply.text}], "stop_reason": "end_turn",
                "stop_sequence": None, "usage": {"input_tokens": 3, "output_tokens": 5}}
        await send_json(writer, 200, body)
        return True

    async def _error(self, writer: asyncio.StreamWriter, failure: Failure) -> None:
        await send_json(writer, failure.status, {"message": failure.message}, {"x-amzn-ErrorType": failure.code})

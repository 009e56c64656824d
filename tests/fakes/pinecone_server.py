"""A fake of the Pinecone service on 127.0.0.1, for tests that drive the real `pinecone` client
against it. One server is both the control plane and the data plane of every index it holds:

    GET  /indexes/<name>               describe: the index's host is this same server over plain
                                       http, under /data/<name>, so the client's data-plane
                                       requests come back here with the index in the path
    POST /data/<name>/vectors/upsert   {"vectors": [{"id", "values", "metadata"?}], "namespace"?}
    POST /data/<name>/query            {"topK", "vector", "includeMetadata", "namespace"?, "filter"?}
    POST /data/<name>/vectors/delete   {"ids", "namespace"}

Each index keeps its vectors per namespace in memory. A query ranks a namespace's vectors by
cosine similarity, best first (ties in the order written), and narrows them by a metadata filter
of the service's language: {key: {"$eq": v}}, {key: {"$ne": v}}, {key: v} (equality),
{"$and": [...]}, {"$or": [...]}; several keys in one document must all hold. `$ne` keeps a
vector that lacks the key, and an unknown operator is refused with 400. Metadata values must be
text, numbers, booleans or lists of text, as the service requires.

The HTTP side is the embedding fakes' server (keep-alive HTTP/1.1, every request recorded,
queued replies: Failure, Body, Raw, Hang, Drop), run on a thread of its own with its own event
loop, because the client is synchronous and blocks the caller's loop while it waits:

    server = PineconeServer().start()
    server.create_index("docs", dimension=3)
    os.environ["PINECONE_CONTROLLER_HOST"] = server.root
    ...
    server.queue(Failure(500, "boom"))              # the next request gets this instead
    server.stop()
"""

from __future__ import annotations

import asyncio
import json
import math
import threading
from dataclasses import dataclass, field
from typing import Any, Optional

from embedding_servers import Body, Drop, Echo, EmbeddingServer, Failure, Hang, Raw, Reply, Request

__all__ = ["PineconeServer", "Body", "Drop", "Echo", "Failure", "Hang", "Raw", "Request"]


@dataclass
class FakeIndex:
    name: str
    dimension: Optional[int]
    namespaces: dict[str, dict[str, tuple[list[float], dict]]] = field(default_factory=dict)

    def vectors(self, namespace: str) -> dict[str, tuple[list[float], dict]]:
        return self.namespaces.setdefault(namespace, {})


class BadRequest(Exception):
    pass


def _valid_metadata_value(value: Any) -> bool:
    if isinstance(value, (str, bool, int, float)):
        return not (isinstance(value, float) and not math.isfinite(value))
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def _cosine(a: list[float], b: list[float]) -> float:
    dot = sum(x * y for x, y in zip(a, b))
    norm = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return dot / norm if norm else 0.0


_MISSING = object()


def _same(a: Any, b: Any) -> bool:
    # The service compares numbers as numbers and never a boolean with a number.
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    return a == b


def matches(document: Any, metadata: dict) -> bool:
    """Whether `metadata` passes the filter `document` (the service's filter language)."""
    if not isinstance(document, dict):
        raise BadRequest(f"filter must be an object, not {document!r}")
    for key, condition in document.items():
        if key == "$and":
            if not isinstance(condition, list) or not condition:
                raise BadRequest("$and takes a non-empty list")
            if not all(matches(part, metadata) for part in condition):
                return False
        elif key == "$or":
            if not isinstance(condition, list) or not condition:
                raise BadRequest("$or takes a non-empty list")
            if not any(matches(part, metadata) for part in condition):
                return False
        elif key.startswith("$"):
            raise BadRequest(f"unknown operator {key}")
        else:
            value = metadata.get(key, _MISSING)
            if not isinstance(condition, dict):
                condition = {"$eq": condition}
            for op, wanted in condition.items():
                if op == "$eq":
                    ok = value is not _MISSING and _same(value, wanted)
                elif op == "$ne":
                    ok = value is _MISSING or not _same(value, wanted)
                else:
                    raise BadRequest(f"unknown operator {op} for {key}")
                if not ok:
                    return False
    return True


class PineconeServer(EmbeddingServer):
    def __init__(self) -> None:
        super().__init__()
        self.indexes: dict[str, FakeIndex] = {}
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None

    # ---- running on its own thread ------------------------------------------------------------

    def start(self) -> "PineconeServer":  # type: ignore[override]
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True, name="fake-pinecone")
        self._thread.start()
        asyncio.run_coroutine_threadsafe(EmbeddingServer.start(self), self._loop).result(10)
        return self

    def stop(self) -> None:  # type: ignore[override]
        asyncio.run_coroutine_threadsafe(EmbeddingServer.stop(self), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()

    def queue(self, *replies: Reply) -> None:
        self._loop.call_soon_threadsafe(self._replies.extend, replies)

    def reset(self) -> None:
        """Forgets the recorded requests and the queued replies; the indexes stay."""
        self._loop.call_soon_threadsafe(self._replies.clear)
        self.requests.clear()

    # ---- the service ---------------------------------------------------------------------------

    def create_index(self, name: str, dimension: Optional[int] = None) -> FakeIndex:
        self.indexes[name] = FakeIndex(name, dimension)
        return self.indexes[name]

    def data_host(self, name: str) -> str:
        return f"{self.root}/data/{name}"

    def bodies(self, operation: str) -> list:
        """The JSON bodies the data plane received for `operation` ("query", "vectors/upsert",
        "vectors/delete"), in order, whatever the index."""
        return [r.body for r in self.requests if r.path.startswith("/data/") and r.path.split("/", 3)[3] == operation]

    def describes(self) -> list[str]:
        """The index names the control plane was asked to describe, in order."""
        return [r.path[len("/indexes/"):] for r in self.requests if r.method == "GET" and r.path.startswith("/indexes/")]

    def _reply(self, request: Request, reply: Reply) -> tuple[int, dict[str, str], bytes]:
        if not isinstance(reply, Echo):
            if isinstance(reply, Failure):
                reply = Body({"error": {"code": "UNKNOWN", "message": reply.message}, "status": reply.status},
                             reply.status)
            return super()._reply(request, reply)
        try:
            status, body = self._serve_request(request)
        except BadRequest as e:
            status, body = 400, {"error": {"code": "INVALID_ARGUMENT", "message": str(e)}, "status": 400}
        return status, {"content-type": "application/json"}, json.dumps(body).encode()

    def _serve_request(self, request: Request) -> tuple[int, Any]:
        parts = request.path.strip("/").split("/")
        if request.method == "GET" and len(parts) == 2 and parts[0] == "indexes":
            return self._describe(parts[1])
        if request.method == "POST" and len(parts) >= 3 and parts[0] == "data":
            index = self.indexes.get(parts[1])
            if index is None:
                return 404, {"error": {"code": "NOT_FOUND", "message": f"no index {parts[1]}"}, "status": 404}
            if not isinstance(request.body, dict):
                raise BadRequest("the body must be a JSON object")
            operation = "/".join(parts[2:])
            handler = {"vectors/upsert": self._upsert, "query": self._query, "vectors/delete": self._delete}.get(operation)
            if handler is not None:
                return 200, handler(index, request.body)
        return 404, {"error": {"code": "NOT_FOUND", "message": f"{request.method} {request.path}"}, "status": 404}

    def _describe(self, name: str) -> tuple[int, Any]:
        index = self.indexes.get(name)
        if index is None:
            return 404, {"error": {"code": "NOT_FOUND", "message": f"Resource {name} not found"}, "status": 404}
        return 200, {
            "name": name,
            "status": {"ready": True, "state": "Ready"},
            "schema": {"fields": {"values": {"type": "dense_vector", "dimension": index.dimension or 3,
                                             "metric": "cosine"}}},
            "deployment": {"deployment_type": "managed", "cloud": "aws", "region": "us-east-1"},
            "deletion_protection": "disabled",
            "host": self.data_host(name),
            "tags": None,
        }

    @staticmethod
    def _upsert(index: FakeIndex, body: dict) -> dict:
        vectors = body.get("vectors")
        if not isinstance(vectors, list):
            raise BadRequest("vectors must be a list")
        checked = []
        for v in vectors:
            values, metadata = v.get("values"), v.get("metadata") or {}
            if not isinstance(v.get("id"), str) or not isinstance(values, list):
                raise BadRequest(f"malformed vector {v!r}")
            if index.dimension is not None and len(values) != index.dimension:
                raise BadRequest(f"Vector dimension {len(values)} does not match the dimension of the index {index.dimension}")
            bad = [k for k, value in metadata.items() if not _valid_metadata_value(value)]
            if bad:
                raise BadRequest(f"Metadata value must be a string, number, boolean or list of strings, got {bad}")
            checked.append((v["id"], values, metadata))
        # all or nothing, as one request is
        stored = index.vectors(body.get("namespace", ""))
        for id_, values, metadata in checked:
            stored.pop(id_, None)  # a rewritten id moves to the end of the order written
            stored[id_] = (values, metadata)
        return {"upsertedCount": len(checked)}

    @staticmethod
    def _query(index: FakeIndex, body: dict) -> dict:
        vector, top_k = body.get("vector"), body.get("topK")
        if not isinstance(vector, list) or not isinstance(top_k, int):
            raise BadRequest("vector and topK are required")
        document = body.get("filter")
        found = []
        namespace = body.get("namespace", "")
        for order, (id_, (values, metadata)) in enumerate(index.vectors(namespace).items()):
            if document is not None and not matches(document, metadata):
                continue
            found.append((-_cosine(vector, values), order, id_, metadata))
        found.sort(key=lambda row: row[:2])
        matches_ = []
        for negative, _, id_, metadata in found[:top_k]:
            match = {"id": id_, "score": -negative, "values": []}
            if body.get("includeMetadata"):
                match["metadata"] = metadata
            matches_.append(match)
        return {"matches": matches_, "namespace": namespace, "usage": {"readUnits": 1}}

    @staticmethod
    def _delete(index: FakeIndex, body: dict) -> dict:
        ids = body.get("ids")
        if not isinstance(ids, list):
            raise BadRequest("ids must be a list")
        stored = index.vectors(body.get("namespace", ""))
        for id_ in ids:
            stored.pop(id_, None)
        return {}

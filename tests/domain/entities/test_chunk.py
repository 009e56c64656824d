"""Chunk.with_score: a new chunk that shares its metadata mapping with the receiver."""
import inspect

import pytest

import quenlo.domain.entities.chunk as chunk_module
from quenlo.domain.entities.chunk import Chunk


@pytest.fixture
def chunk():
    return Chunk("c1", "some text", "doc-1")


def test_with_score_shares_metadata_and_leaves_receiver_alone(chunk):
    rescored = chunk.with_score(0.7)
    assert type(rescored) is Chunk and rescored is not chunk
    assert (chunk.score, rescored.score) == (0.0, 0.7)
    assert rescored.metadata is chunk.metadata
    assert rescored.id is chunk.id and rescored.content is chunk.content and rescored.document_id is chunk.document_id
    again = rescored.with_score(0.1)
    again.metadata["rank"] = 3
    assert chunk.metadata == {"rank": 3}


@pytest.mark.parametrize("score", [0.0, 2, -1.5, "high", None])
def test_with_score_stores_the_score_unchanged(chunk, score):
    rescored = chunk.with_score(score)
    assert rescored.score is score
    if score == 0.0:
        assert rescored == chunk and rescored is not chunk


def test_with_score_builds_a_plain_chunk_from_a_subclass():
    class Tagged(Chunk):
        pass

    rescored = Tagged("c", "t", "d").with_score(1.0)
    assert type(rescored) is Chunk


def test_with_score_looks_the_class_up_at_call_time(chunk, monkeypatch):
    calls = []

    def fake(**fields):
        calls.append(fields)
        return "made"

    monkeypatch.setattr(chunk_module, "Chunk", fake)
    assert chunk.with_score(0.5) == "made"
    assert calls == [{"id": "c1", "content": "some text", "document_id": "doc-1", "score": 0.5,
                      "metadata": chunk.metadata}]
    assert calls[0]["metadata"] is chunk.metadata


def test_with_score_signature_and_binding(chunk):
    sig = inspect.signature(Chunk.with_score)
    assert str(sig) == "(self, score: 'float') -> 'Chunk'"
    assert chunk.with_score(score=0.2).score == 0.2
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'score'"):
        chunk.with_score()
    with pytest.raises(TypeError, match="unexpected keyword argument 'value'"):
        chunk.with_score(value=1)

import inspect
import re
import uuid

import pytest

from quenlo.domain.entities.document import Document
from quenlo.shared.errors import ChunkingError
from quenlo.shared.registry import AdapterRegistry
from quenlo.shared.result import Err, Ok
from quenlo.infrastructure.chunkers.text_chunker import TextChunker

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def windows(result):
    assert isinstance(result, Ok)
    return [(c.metadata["chunk_start"], c.metadata["chunk_end"]) for c in result.value]


@pytest.mark.parametrize(
    "size, overlap, length, expected",
    [
        (1000, 0, 0, []),
        (1000, 0, 7, [(0, 7)]),
        (10, 0, 20, [(0, 10), (10, 20)]),
        (10, 3, 25, [(0, 10), (7, 17), (14, 24), (21, 25)]),
        (10, 5, 10, [(0, 10)]),
        (1, 0, 3, [(0, 1), (1, 2), (2, 3)]),
        (10, 9, 12, [(0, 10), (1, 11), (2, 12)]),
        (10**30, 0, 5, [(0, 5)]),
    ],
)
def test_windows(size, overlap, length, expected):
    text = "".join(chr(ord("a") + i % 26) for i in range(length))
    result = TextChunker(size, overlap).chunk(Document(id="doc", content=text))
    assert windows(result) == expected
    assert [c.content for c in result.value] == [text[s:e] for s, e in expected]
    assert all(c.document_id == "doc" and c.score == 0.0 for c in result.value)


def test_windows_ignore_words():
    result = TextChunker(chunk_size=4).chunk(Document(id="d", content="hello world"))
    assert [c.content for c in result.value] == ["hell", "o wo", "rld"]


@pytest.mark.parametrize(
    "size, overlap, message",
    [
        (0, 0, "chunk_size must be > 0."),
        (-5, 2, "chunk_size must be > 0."),
        (0, -1, "chunk_size must be > 0."),
        (10, 10, "chunk_overlap must be >= 0 and < chunk_size."),
        (10, 11, "chunk_overlap must be >= 0 and < chunk_size."),
        (10, -1, "chunk_overlap must be >= 0 and < chunk_size."),
    ],
)
def test_constructor_rejects_bad_windows(size, overlap, message):
    with pytest.raises(ValueError) as info:
        TextChunker(size, overlap)
    assert str(info.value) == message


def test_constructor_surface():
    assert str(inspect.signature(TextChunker)) == "(chunk_size: 'int' = 1000, chunk_overlap: 'int' = 0) -> 'None'"
    c = TextChunker(chunk_overlap=9, chunk_size=10)
    assert (c._chunk_size, c._chunk_overlap, c._step) == (10, 9, 1)
    with pytest.raises(TypeError):
        TextChunker("10", 0)
    made = AdapterRegistry.chunker().create("text", chunk_size=5)
    assert type(made) is TextChunker and made._chunk_size == 5
    with pytest.raises(TypeError):
        AdapterRegistry.chunker().create("text", separator="\n")


@pytest.mark.parametrize(
    "text, sizes",
    [
        ("éèêëàâäôöü", [4, 4, 2]),  # two bytes each in UTF-8
        ("€‰†‡•…‹›™Ω", [4, 4, 2]),  # three bytes
        ("𝄞😀𐍈🂡🃏🎴🀄🁢🂠🃟", [4, 4, 2]),  # astral plane, four bytes
        ("ab😀cd€e", [4, 3]),  # mixed widths
    ],
)
def test_windows_count_code_points(text, sizes):
    result = TextChunker(4, 0).chunk(Document(id="d", content=text))
    assert [len(c.content) for c in result.value] == sizes
    assert "".join(c.content for c in result.value) == text


def test_ten_megabytes_with_astral_characters():
    unit = "plain ascii text, " * 20 + "𝄞 astral 😀 and bmp €ñ; "
    text = (unit * (10_000_000 // len(unit) + 1))[:10_000_000]
    result = TextChunker(1000, 200).chunk(Document(id="big", content=text))
    chunks = result.value
    assert len(chunks) == 1 + -(-(len(text) - 1000) // 800)
    assert chunks[-1].metadata["chunk_end"] == len(text)
    for c in chunks[:: max(1, len(chunks) // 50)] + chunks[-2:]:
        s, e = c.metadata["chunk_start"], c.metadata["chunk_end"]
        assert c.content == text[s:e] and (e - s == 1000 or e == len(text))
    assert len({c.id for c in chunks}) == len(chunks)


def test_metadata_is_merged_per_chunk():
    tags = ["shared"]
    meta = {"source": "a.txt", "chunk_start": -1, "tags": tags}
    doc = Document(id="d", content="x" * 15, metadata=meta)
    chunks = TextChunker(10, 0).chunk(doc).value
    assert [list(c.metadata.items()) for c in chunks] == [
        [("source", "a.txt"), ("chunk_start", 0), ("tags", tags), ("chunk_end", 10)],
        [("source", "a.txt"), ("chunk_start", 10), ("tags", tags), ("chunk_end", 15)],
    ]
    assert chunks[0].metadata["tags"] is tags and chunks[0].metadata is not chunks[1].metadata
    assert doc.metadata == {"source": "a.txt", "chunk_start": -1, "tags": tags}


def test_ids_are_fresh_uuid4_texts_and_a_replaced_uuid4_is_used(monkeypatch):
    doc = Document(id="d", content="abcdefghij")
    first, second = (TextChunker(3, 1).chunk(doc).value for _ in range(2))
    ids = [c.id for c in first + second]
    assert all(UUID4.match(i) for i in ids) and len(set(ids)) == len(ids)
    assert [c.content for c in first] == [c.content for c in second]

    made = iter(range(100))
    monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=next(made)))
    pinned = TextChunker(3, 1).chunk(doc).value
    assert [c.id for c in pinned] == [str(uuid.UUID(int=i)) for i in range(len(pinned))]


@pytest.mark.parametrize(
    "doc, message",
    [
        (Document(id="d", content=None), "object of type 'NoneType' has no len()"),
        (Document(id="d", content="abc", metadata=None), "'NoneType' object is not a mapping"),
        (object(), "'object' object has no attribute 'content'"),
    ],
)
def test_failures_are_errs(doc, message):
    result = TextChunker(2).chunk(doc)
    assert isinstance(result, Err) and type(result.error) is ChunkingError and str(result.error) == message


def test_empty_text_reads_no_metadata_and_other_sequences_are_sliced():
    assert TextChunker().chunk(Document(id="d", content="", metadata=None)) == Ok([])
    result = TextChunker(4, 1).chunk(Document(id="d", content=b"abcdefgh"))
    assert [c.content for c in result.value] == [b"abcd", b"defg", b"gh"]


def test_tampered_step_fails_instead_of_looping():
    chunker = TextChunker(4, 1)
    chunker._step = 0
    result = chunker.chunk(Document(id="d", content="abcdefgh"))
    assert isinstance(result, Err) and "_step" in str(result.error)

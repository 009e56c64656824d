"""Text chunker: cutting a 10 MB document (chunk_size 1000, overlap 200) beside a straight
pure-Python implementation of the same windowing, ids and metadata.

    python bench/chunker_bench.py [--mb 10] [--size 1000] [--overlap 200]

Three texts: ASCII, mostly ASCII with some accented letters, and one with astral-plane
characters (each str width the interpreter uses). "quenlo, replaced uuid4" runs with
`uuid.uuid4` swapped for an equivalent function, which makes the chunker call it once per chunk
as it must for a replaced one.
"""
import argparse
import statistics
import time
import uuid

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.document import Document
from quenlo.infrastructure.chunkers.text_chunker import TextChunker


def python_chunk(document, chunk_size, chunk_overlap):
    step = chunk_size - chunk_overlap
    text = document.content
    chunks = []
    start = 0
    while start < len(text):
        end = min(start + chunk_size, len(text))
        chunks.append(
            Chunk(
                id=str(uuid.uuid4()),
                content=text[start:end],
                document_id=document.id,
                metadata={**document.metadata, "chunk_start": start, "chunk_end": end},
            )
        )
        if end == len(text):
            break
        start += step
    return chunks


def best_of(fn, reps=5):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def texts(mb):
    n = mb * 1_000_000
    ascii_unit = "The quick brown fox jumps over the lazy dog; retrieval needs chunks. "
    latin_unit = "Über große Flüsse fährt café-crème — naïve déjà vu. " + ascii_unit
    astral_unit = "Notes 𝄞 and faces 😀 mixed with text. " + ascii_unit
    return {name: (unit * (n // len(unit) + 1))[:n] for name, unit in
            (("ascii", ascii_unit), ("latin-1/bmp", latin_unit), ("astral", astral_unit))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=10)
    parser.add_argument("--size", type=int, default=1000)
    parser.add_argument("--overlap", type=int, default=200)
    args = parser.parse_args()
    chunker = TextChunker(args.size, args.overlap)
    stdlib_uuid4 = uuid.uuid4
    for name, text in texts(args.mb).items():
        doc = Document(id="doc", content=text, metadata={"source": "bench.txt", "lang": "en"})
        ours = chunker.chunk(doc).value
        theirs = python_chunk(doc, args.size, args.overlap)
        assert [(c.content, c.metadata) for c in ours] == [(c.content, c.metadata) for c in theirs]
        t_ours, _ = best_of(lambda: chunker.chunk(doc))
        t_py, _ = best_of(lambda: python_chunk(doc, args.size, args.overlap))
        uuid.uuid4 = lambda: stdlib_uuid4()
        try:
            t_replaced, _ = best_of(lambda: chunker.chunk(doc))
        finally:
            uuid.uuid4 = stdlib_uuid4
        print(f"{name:<12} {len(text) / 1e6:.0f}M code points, {len(ours)} chunks: "
              f"quenlo {t_ours * 1e3:7.1f} ms | python {t_py * 1e3:7.1f} ms ({t_py / t_ours:5.1f}x faster) | "
              f"quenlo, replaced uuid4 {t_replaced * 1e3:7.1f} ms ({t_py / t_replaced:4.1f}x)")


if __name__ == "__main__":
    main()

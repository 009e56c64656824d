"""The store's search ranks by the int8 screen plus exact rescoring; its results must be exactly
those of scoring every row in float64: the same chunks in the same order with the same score bits.
The exact ranking comes from the index itself (`_StoredVectors._search(..., exact=True)`)."""
import contextlib
import math
import os
import random

import pytest

from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore
from quenlo.shared.result import Ok

# Enough components that a search drops the GIL and screens on several threads.
ROWS, DIM = 40_000, 100
GROUPS = 10


def _base(rng):
    return [[rng.random() - 0.5 for _ in range(DIM)] for _ in range(ROWS)]


def _clustered(rng, rows):
    centres = rows[:5]
    out = []
    for i in range(ROWS):
        v = list(centres[i % 5])
        for _ in range(3):  # near-duplicates: scores within the screen's error of each other
            v[rng.randrange(DIM)] += rng.choice((1e-3, 1e-9, -1e-12))
        out.append(v)
    return out


def _duplicates(rng, rows):
    # Copies scaled by powers of two score exactly alike: ties that insertion order decides.
    originals = rows[: ROWS // 20]
    return [[x * 2.0 ** rng.randrange(-4, 5) for x in rng.choice(originals)] for _ in range(ROWS)]


def _adversarial(rng, rows):
    out = []
    for i, v in enumerate(rows):
        v = list(v)
        kind = i % 40
        if kind == 0:
            v = [0.0] * DIM
        elif kind == 1:
            v[rng.randrange(DIM)] = math.nan
        elif kind == 2:
            v[rng.randrange(DIM)] = rng.choice((math.inf, -math.inf))
        elif kind in (3, 4, 5, 6):
            scale = {3: 1e-200, 4: 1e200, 5: 1e-148, 6: 1e148}[kind]  # out of the bound's range; just in
            v = [x * scale for x in v]
        elif kind == 7:
            v = [0.0] * DIM
            v[i % DIM] = 1.0
        out.append(v)
    return out


def _sigma():
    return [0.0] + [-1.0 if (i * 7) % 3 == 0 else 1.0 for i in range(1, DIM)]


def _aligned(rng, rows):
    # Integer codes plus 0.49 per component along the signs of the query _sigma() or against them,
    # where the bound's Cauchy-Schwarz step is tight. The rows "against" lean one step towards the
    # query on 80 components: estimated above the rows "along", they score below them, so a bound
    # narrower than the true error drops the true top rows. Component 0 fixes the scale.
    sigma = _sigma()
    base = [rng.randrange(-100, 101) for _ in range(DIM)]
    out = []
    for i in range(ROWS):
        along = i % 2 == 0
        codes = [c + (0 if along or j == 0 or j > 80 else int(sigma[j])) for j, c in enumerate(base)]
        for _ in range(3):
            codes[rng.randrange(1, DIM)] += rng.choice((1, -1))
        shift = 0.49 if along else -0.49
        out.append([127.0] + [codes[j] + shift * sigma[j] for j in range(1, DIM)])
    return out


def _mixed(rng, rows):
    out = [list(v) for v in rows]
    out[17].append(0.5)  # one row longer than the rest: the screen stands aside
    return out


KINDS = {"random": None, "clustered": _clustered, "duplicates": _duplicates, "aligned": _aligned,
         "adversarial": _adversarial, "mixed lengths": _mixed}


@pytest.fixture(scope="module")
def base_rows():
    return _base(random.Random(2024))


@contextlib.contextmanager
def cpus(which):
    """Runs the block with this thread on one CPU (the index then screens on one thread) or as is."""
    before = os.sched_getaffinity(0)
    if which == "one":
        os.sched_setaffinity(0, {min(before)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def _key(hit):
    return hit[0], float.hex(hit[1])  # bit for bit, NaN included


@pytest.mark.parametrize("kind", KINDS)
async def test_search_equals_exact_ranking(kind, base_rows):
    rng = random.Random(kind)
    make = KINDS[kind]
    rows = base_rows if make is None else make(rng, base_rows)
    chunks = [Chunk(id=f"c{i}", content="", document_id="d", metadata={"group": i % GROUPS}) for i in range(ROWS)]
    store = InMemoryVectorStore()
    assert isinstance(await store.aadd_chunks(chunks, rows), Ok)
    stored = store._embeddings
    in_group = [i for i in range(ROWS) if i % GROUPS == 3]

    near = list(rows[9])
    near[1] += 1e-9
    queries = [[rng.random() - 0.5 for _ in range(DIM)], list(rows[9]), near, list(rows[ROWS // 2]), _sigma()]
    for which in ("one", "all"):
        for q_at, query in enumerate(queries):
            for top_k in (1, 20, ROWS // 80, -(ROWS - ROWS // 10)):
                for f, subset in ((None, None), (MetadataFilter(must={"group": 3}), in_group)):
                    where = (which, q_at, top_k, f is not None)
                    with cpus(which):
                        found = (await store.asimilarity_search(query, top_k, f)).value
                    exact, _ = stored._search(query, top_k, rows=subset, exact=True)
                    _, screened = stored._search(query, top_k, rows=subset)
                    assert [(c.id, float.hex(c.score)) for c in found] == [(f"c{i}", s) for i, s in map(_key, exact)], where
                    # The comparison is only worth something where the screen ran.
                    norm = math.sqrt(math.fsum(x * x for x in query))
                    query_ok = 1e-150 <= norm <= 1e150 and kind != "mixed lengths"
                    keep = len(exact)
                    assert screened == (query_ok and 0 < keep and keep * 8 <= len(subset or rows)), where


async def test_screen_survives_deletes_and_appends(base_rows):
    # The codes move with their rows when a delete compacts the store, and later appends join them.
    rows = [list(v) for v in base_rows[:6000]]
    store = InMemoryVectorStore()
    await store.aadd_chunks([Chunk(id=f"c{i}", content="", document_id="d") for i in range(len(rows))], rows)
    await store.adelete([f"c{i}" for i in range(0, len(rows), 3)])
    extra = [[x * 1.5 for x in v] for v in base_rows[6000:7000]]
    await store.aadd_chunks([Chunk(id=f"x{i}", content="", document_id="d") for i in range(len(extra))], extra)
    kept = [r for i, r in enumerate(rows) if i % 3] + extra
    rng = random.Random(5)
    for query in ([rng.random() - 0.5 for _ in range(DIM)], kept[10], extra[3]):
        found = (await store.asimilarity_search(query, 25)).value
        exact, _ = store._embeddings._search(query, 25, exact=True)
        assert [float.hex(c.score) for c in found] == [float.hex(s) for _, s in exact]
        assert store._embeddings._search(query, 25)[1]
        # And the rows are the stored rows: the exact ranking of a fresh store of what was kept.
        fresh = InMemoryVectorStore()
        await fresh.aadd_chunks([Chunk(id=f"k{i}", content="", document_id="d") for i in range(len(kept))], kept)
        assert [float.hex(s) for _, s in fresh._embeddings._search(query, 25, exact=True)[0]] == [
            float.hex(c.score) for c in found
        ]


@pytest.mark.parametrize(
    "args, error",
    [
        (([1.0, 0.0], 2, [1, 0]), ValueError),  # rows must increase
        (([1.0, 0.0], 2, [5]), ValueError),  # out of range
        (([1.0, 0.0], 2, [-1]), ValueError),
        (([1.0, 0.0], "2"), TypeError),
        ((["x", 0.0], 2), TypeError),
    ],
)
async def test_search_hook_rejects_bad_input(args, error):
    store = InMemoryVectorStore()
    await store.aadd_chunks([Chunk(id="a", content="", document_id="d"), Chunk(id="b", content="", document_id="d")],
                            [[1.0, 0.0], [0.0, 1.0]])
    with pytest.raises(error):
        store._embeddings._search(*args)

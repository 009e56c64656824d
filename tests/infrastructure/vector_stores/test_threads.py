"""One store shared by threads that each run their own event loop: searches (with and without a
filter), adds and deletes at once. A hang must fail the test, not the suite, so the workload runs
in a child interpreter under a time limit; inside it, faulthandler prints every thread's stack
before the limit so a deadlock shows where it waits.
"""
import subprocess
import sys

import pytest

WORKLOAD = r"""
import asyncio, faulthandler, sys, threading
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.query import MetadataFilter
from quenlo.shared.result import Ok
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore, _cosine

rows, dim, rounds, limit = (int(a) for a in sys.argv[1:5])
faulthandler.dump_traceback_later(limit, exit=True)
sys.setswitchinterval(1e-5)  # hand the GIL over often, inside the store's calls too

def vec(n):
    return [1.0] + [((n * 31 + j * 17) % 97) / 97.0 for j in range(dim - 1)]

def chunk(n):
    return Chunk(id=f"c{n}", content="", document_id="d", metadata={"g": n % 3})

def num(c):
    return int(c.id[1:])

store = InMemoryVectorStore()
asyncio.run(store.aadd_chunks([chunk(n) for n in range(rows)], [vec(n) for n in range(rows)]))
query = [0.5] * dim
problems = []

def in_a_thread(body):
    def run():
        try:
            asyncio.run(body())
        except BaseException as e:
            problems.append(repr(e))
    return threading.Thread(target=run)

async def searcher():
    for i in range(rounds):
        f = MetadataFilter(must={"g": 1}) if i % 2 else None
        result = await store.asimilarity_search(query, top_k=5, metadata_filter=f)
        if not isinstance(result, Ok) or len(result.value) != 5:
            problems.append(f"search: {result!r}")
            continue
        for c in result.value:
            if abs(c.score - _cosine(query, vec(num(c)))) > 1e-9 or (f and num(c) % 3 != 1):
                problems.append(f"search paired {c.id} with score {c.score}")

def writer(base):
    async def body():
        for i in range(rounds):
            new = [base + 2 * i, base + 2 * i + 1]
            added = await store.aadd_chunks([chunk(n) for n in new], [vec(n) for n in new])
            deleted = await store.adelete([f"c{n}" for n in new])
            if added != Ok([f"c{n}" for n in new]) or deleted != Ok(None):
                problems.append(f"write: {added!r} {deleted!r}")
    return body

threads = [in_a_thread(searcher) for _ in range(2)] + [in_a_thread(writer(b)) for b in (10**6, 2 * 10**6)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if [list(v) for v in store._embeddings] != [vec(num(c)) for c in store._chunks]:
    problems.append("the store lost its pairing")
if sorted(num(c) for c in store._chunks) != list(range(rows)):
    problems.append("the store holds other chunks than it started with")
print(problems or "ok")
"""


@pytest.mark.parametrize(
    "rows, dim",
    [
        (40, 4),  # small: scored with the GIL held
        (2000, 64),  # 128,000 components: scored with the GIL released, under the shared lock
    ],
)
def test_threads_search_add_and_delete_one_store(rows, dim):
    limit = 60
    child = subprocess.run(
        [sys.executable, "-c", WORKLOAD, str(rows), str(dim), "300", str(limit)],
        capture_output=True,
        text=True,
        timeout=limit + 20,
    )
    assert (child.returncode, child.stdout.strip()) == (0, "ok"), child.stderr[-4000:]

"""In-memory vector store: search latency on one thread and on all threads, indexing throughput and
storage memory, side by side with a plain-Python version of the same rule, numpy brute force in
float64 and float32, and faiss (IndexFlatIP, float32).

    python bench/vector_store_bench.py [--sizes 1000,10000,100000] [--dim 384] [--skip-python-at 10000]

numpy and faiss are baselines only (pip install numpy faiss-cpu); numpy is needed, a missing faiss
is skipped. Every search returns the top 20 as Chunk objects for the store and the plain-Python rule;
the numpy and faiss figures stop at indices and scores, which flatters them slightly. The filtered
searches evaluate `must: {"group": 3}` (10% of chunks pass) on the live chunk metadata for every
engine, as the store's semantics require (metadata can change between searches).

The one-thread columns come from a child process pinned to one CPU (as `taskset` would) with the
BLAS and OpenMP pools set to one thread: the store sizes its thread pool from the CPUs it may use.
"""
import argparse
import json
import math
import os
import subprocess
import sys

ONE_THREAD_ENV = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def _pin_if_child():
    # Before numpy, faiss or quenlo start their thread pools.
    if "--child" in sys.argv and "--one-thread" in sys.argv:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


_pin_if_child()
# faiss's OpenMP threads otherwise spin after each call and slow the numpy (BLAS) runs that
# follow, and the reverse: each baseline gets the machine to itself this way.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import statistics  # noqa: E402
import time  # noqa: E402

from quenlo.domain.entities.chunk import Chunk  # noqa: E402
from quenlo.domain.entities.query import MetadataFilter  # noqa: E402
from quenlo.infrastructure.vector_stores.in_memory import InMemoryVectorStore, _StoredVectors  # noqa: E402

try:
    import numpy as np
except ImportError:  # pragma: no cover
    np = None
try:
    import faiss
except ImportError:  # pragma: no cover
    faiss = None

TOP_K = 20
GROUPS = 10
FILTER = MetadataFilter(must={"group": 3})
ENGINES = ("quenlo", "numpy64", "numpy32", "faiss")


# ---- the rule, written straight in Python ----------------------------------------------------
def _cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    if na == 0 or nb == 0:
        return 0.0
    return dot / (na * nb)


def _matches(chunk, f):
    if f is None:
        return True
    meta = chunk.metadata
    for k, v in f.must.items():
        if meta.get(k) != v:
            return False
    for k, v in f.must_not.items():
        if meta.get(k) == v:
            return False
    if f.should:
        return any(meta.get(k) == v for k, v in f.should.items())
    return True


def python_search(chunks, embeddings, query, top_k, f):
    scored = [c.with_score(_cosine(query, e)) for c, e in zip(chunks, embeddings) if _matches(c, f)]
    scored.sort(key=lambda c: c.score, reverse=True)
    return scored[:top_k]


# ---- helpers -----------------------------------------------------------------------------------
def timed(fn, min_time=0.5, max_reps=200):
    fn()  # warm-up
    times = []
    start = time.perf_counter()
    while len(times) < max_reps and (time.perf_counter() - start < min_time or len(times) < 3):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
        if times[-1] > 5:  # one slow run is enough
            break
    return statistics.median(times)


def run_now(coro):
    # The store never suspends: one send runs a whole operation.
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("the store suspended")


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


# ---- search ------------------------------------------------------------------------------------
def bench_search(n, dim, with_python):
    rng = np.random.default_rng(n)
    matrix = rng.standard_normal((n, dim))
    chunks = [Chunk(id=f"c{i}", content="", document_id="d", metadata={"group": i % GROUPS}) for i in range(n)]
    store = InMemoryVectorStore()
    for s in range(0, n, 4096):
        run_now(store.aadd_chunks(chunks[s : s + 4096], matrix[s : s + 4096].tolist()))
    query = rng.standard_normal(dim).tolist()

    norms = np.linalg.norm(matrix, axis=1)
    q = np.asarray(query)
    matrix32, norms32, q32 = matrix.astype(np.float32), norms.astype(np.float32), q.astype(np.float32)

    def numpy_search(m, row_norms, qv, mask=None):
        rows = np.arange(n) if mask is None else np.flatnonzero(mask)
        if mask is not None:
            m, row_norms = m[rows], row_norms[rows]
        scores = (m @ qv) / (row_norms * np.linalg.norm(qv))
        k = min(TOP_K, len(scores))
        top = np.argpartition(-scores, k - 1)[:k]
        top = top[np.argsort(-scores[top], kind="stable")]
        return rows[top], scores[top]

    def live_mask():
        return np.fromiter((c.metadata.get("group") == 3 for c in chunks), dtype=bool, count=n)

    if faiss is not None:
        unit = (matrix / norms[:, None]).astype(np.float32)
        index = faiss.IndexFlatIP(dim)
        index.add(unit)
        fq = (q / np.linalg.norm(q)).astype(np.float32)[None, :]

        def faiss_search(f):
            if f is None:
                return index.search(fq, TOP_K)
            ids = np.flatnonzero(live_mask()).astype(np.int64)
            params = faiss.SearchParameters(sel=faiss.IDSelectorBatch(ids))
            return index.search(fq, TOP_K, params=params)

    results = {}
    for label, f in (("no filter", None), ("10% filter", FILTER)):
        row = {}
        row["quenlo"] = timed(lambda: run_now(store.asimilarity_search(query, TOP_K, f)))
        row["numpy64"] = timed(lambda: numpy_search(matrix, norms, q, None if f is None else live_mask()))
        row["numpy32"] = timed(lambda: numpy_search(matrix32, norms32, q32, None if f is None else live_mask()))
        if faiss is not None:
            row["faiss"] = timed(lambda: faiss_search(f))
        if with_python:
            embeddings = matrix.tolist()
            row["python"] = timed(lambda: python_search(chunks, embeddings, query, TOP_K, f), min_time=0.2, max_reps=5)
        # The answers must agree before the times mean anything: the store is exact, so its ranking
        # is numpy float64's (the same scores up to the last bits, on which no tie here depends).
        ours = [c.id for c in run_now(store.asimilarity_search(query, TOP_K, f)).value]
        idx, _ = numpy_search(matrix, norms, q, None if f is None else live_mask())
        assert ours == [f"c{i}" for i in idx], "store and numpy disagree"
        if faiss is not None:
            found = [f"c{i}" for i in faiss_search(f)[1][0]]
            row["faiss_differs"] = found != ours
        results[label] = row
    return results


# ---- indexing and memory -------------------------------------------------------------------------
def bench_indexing(n, dim, batch=64):
    """Our adds alone first (time, reserved bytes, peak RSS), then faiss's adds for comparison."""
    rng = np.random.default_rng(1)
    store = InMemoryVectorStore()
    base = rss_kib("VmRSS:")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # reset the peak-RSS mark
        resettable = True
    except OSError:
        resettable = False
    spent = 0.0
    for s in range(0, n, batch):
        rows = rng.standard_normal((min(batch, n - s), dim)).tolist()
        chunks = [Chunk(id=f"c{s + i}", content="", document_id="d") for i in range(len(rows))]
        t = time.perf_counter()
        result = run_now(store.aadd_chunks(chunks, rows))
        spent += time.perf_counter() - t
        assert len(result.value) == len(rows)
    peak = (rss_kib("VmHWM:") - base) * 1024 if resettable else None
    reserved = store._embeddings.memory_bytes()
    del store

    faiss_spent = None
    if faiss is not None:
        index = faiss.IndexFlatIP(dim)
        faiss_spent = 0.0
        for s in range(0, n, batch):
            rows = rng.standard_normal((min(batch, n - s), dim)).tolist()
            t = time.perf_counter()
            index.add(np.asarray(rows, dtype=np.float32))  # its input arrives as lists too
            faiss_spent += time.perf_counter() - t
    return {"seconds": spent, "faiss_seconds": faiss_spent, "reserved": reserved, "raw": n * dim * 8,
            "peak_rss_growth": peak}


# ---- the two runs ------------------------------------------------------------------------------
def child(args):
    """Runs the searches in this process and prints one JSON line per (size, filter)."""
    if faiss is not None and args.one_thread:
        faiss.omp_set_num_threads(1)
    for n in (int(s) for s in args.sizes.split(",")):
        with_python = not args.one_thread and n < args.skip_python_at
        for label, row in bench_search(n, args.dim, with_python).items():
            print(json.dumps({"n": n, "filter": label, **row}), flush=True)


def run_child(args, one_thread):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--sizes", args.sizes, "--dim", str(args.dim),
           "--skip-python-at", str(args.skip_python_at)]
    env = dict(os.environ)
    if one_thread:
        cmd.append("--one-thread")
        env.update(ONE_THREAD_ENV)
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return {(r["n"], r["filter"]): r for r in map(json.loads, out.splitlines())}


def ms(t):
    return f"{t * 1e3:8.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--skip-python-at", type=int, default=10_000,
                        help="stores this large or larger skip the plain-Python rule (seconds per search)")
    parser.add_argument("--index", type=int, default=100_000, help="vectors added for the indexing figures")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--one-thread", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if np is None:
        sys.exit("numpy is needed for the data and the baseline: pip install numpy")
    if args.child:
        child(args)
        return

    cpus = len(os.sched_getaffinity(0))
    print(f"arithmetic path: {_StoredVectors.simd_path()}, CPUs: {cpus}, faiss: {'yes' if faiss else 'no'}, "
          f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"search, dim {args.dim}, top {TOP_K}, median ms per search; 'q/f' = quenlo's time / faiss's")
    runs = {"1 thread": run_child(args, True), f"all ({cpus})": run_child(args, False)}
    engines = [e for e in ENGINES if e != "faiss" or faiss is not None]
    header = f"{'rows':>7} {'filter':<11} {'threads':<8} " + " ".join(f"{e:>8}" for e in engines)
    header += "   q/f  faiss top-20 exact?" if faiss is not None else ""
    print(header)
    for key in next(iter(runs.values())):
        for threads, rows in runs.items():
            row = rows[key]
            line = f"{key[0]:>7} {key[1]:<11} {threads:<8} " + " ".join(ms(row[e]) for e in engines)
            if faiss is not None:
                line += f"  {row['quenlo'] / row['faiss']:5.2f}  {'no' if row['faiss_differs'] else 'yes'}"
            print(line)
        python = runs[f"all ({cpus})"][key].get("python")
        if python is not None:
            print(f"{'':>7} {'':<11} plain-Python rule {ms(python)} ms "
                  f"({python / runs[f'all ({cpus})'][key]['quenlo']:,.0f}x quenlo)")

    r = bench_indexing(args.index, args.dim)
    print(f"indexing {args.index} vectors of {args.dim} in batches of 64: {args.index / r['seconds']:,.0f} vectors/s"
          f" ({r['seconds']:.2f} s in aadd_chunks)", end="")
    if r["faiss_seconds"] is not None:
        print(f"; faiss add incl. list->array: {args.index / r['faiss_seconds']:,.0f} vectors/s", end="")
    print()
    print(f"storage (float64 rows, int8 codes, per-row norms and bounds): reserved {r['reserved'] / 2**20:.1f} MiB"
          f" for {r['raw'] / 2**20:.1f} MiB of float64 ({r['reserved'] / r['raw']:.3f}x)", end="")
    if r["peak_rss_growth"] is not None:
        print(f"; peak RSS growth while indexing {r['peak_rss_growth'] / 2**20:.1f} MiB"
              f" ({r['peak_rss_growth'] / r['raw']:.3f}x, chunks and one batch's lists included)", end="")
    print()


if __name__ == "__main__":
    main()

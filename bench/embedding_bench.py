"""Embedding cache and Hugging Face pooling, beside straight pure-Python versions of the same rules.

    python bench/embedding_bench.py [--entries 10000] [--batch 64]

Cache: a hit through embed_query (with and without a time to live), a batch of hits, a batch of
misses against an inner embedder that answers at once, and writes into a full cache (each write
first scans for the entry written longest ago). The Python version keeps the same dict of
(vector, stored_at) pairs under hashlib's sha256 keys.

Pooling: the vector of one text from a feature-extraction answer of 20 tokens x 384 features
(the shape of a small sentence model), [mean(column) for column in zip(*answer[0])], against the
same expression with statistics.mean; both give the same doubles.
"""
import argparse
import asyncio
import hashlib
import random
import statistics
import sys
import time
import types

from quenlo.domain.interfaces.embedder import BaseEmbedder
from quenlo.infrastructure.cache.cached_embedder import CachedEmbedder
from quenlo.shared.result import Ok


class Inner(BaseEmbedder):
    async def embed_query(self, text):
        return Ok([1.0, 2.0, 3.0])

    async def embed_documents(self, texts):
        return Ok([[1.0, 2.0, 3.0] for _ in texts])


class PythonCachedEmbedder(BaseEmbedder):
    def __init__(self, inner, ttl_seconds=0, max_size=10000):
        self._inner, self._ttl, self._max_size, self._cache = inner, ttl_seconds, max_size, {}

    def _key(self, text):
        return hashlib.sha256(text.encode("utf-8")).hexdigest()

    def _is_fresh(self, stored_at):
        return self._ttl <= 0 or time.monotonic() - stored_at < self._ttl

    def _evict_if_needed(self):
        if len(self._cache) >= self._max_size:
            del self._cache[min(self._cache, key=lambda k: self._cache[k][1])]

    async def embed_query(self, text):
        key = self._key(text)
        entry = self._cache.get(key)
        if entry is not None and self._is_fresh(entry[1]):
            return Ok(entry[0])
        result = await self._inner.embed_query(text)
        if isinstance(result, Ok):
            self._evict_if_needed()
            self._cache[key] = (result.value, time.monotonic())
        return result

    async def embed_documents(self, texts):
        keys = [self._key(t) for t in texts]
        out, missing = [None] * len(texts), []
        for i, key in enumerate(keys):
            entry = self._cache.get(key)
            if entry is not None and self._is_fresh(entry[1]):
                out[i] = entry[0]
            else:
                missing.append(i)
        if not missing:
            return Ok(out)
        result = await self._inner.embed_documents([texts[i] for i in missing])
        if not isinstance(result, Ok):
            return result
        for i, vector in zip(missing, result.value):
            self._evict_if_needed()
            self._cache[keys[i]] = (vector, time.monotonic())
            out[i] = vector
        return Ok(out)


def per_call(run, calls, reps=5):
    """Best and median time of one call, in microseconds."""
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        run(calls)
        times.append((time.perf_counter() - t) / calls * 1e6)
    return min(times), statistics.median(times)


def cache_rows(entries, batch):
    loop = asyncio.new_event_loop()
    texts = [f"document number {i} about retrieval" for i in range(entries)]

    def drive(make, action, calls, ttl=0, max_size=None, fill=True):
        def run(n):
            cache = make(Inner(), ttl_seconds=ttl, max_size=max_size or entries)
            if fill:
                loop.run_until_complete(cache.embed_documents(texts))

            async def go():
                for i in range(n):
                    await action(cache, i)

            loop.run_until_complete(go())

        return run

    async def hit(cache, i):
        await cache.embed_query(texts[i % len(texts)])

    async def batch_hits(cache, i):
        start = (i * batch) % (len(texts) - batch)
        await cache.embed_documents(texts[start:start + batch])

    async def batch_misses(cache, i):
        await cache.embed_documents([f"new text {i} {j}" for j in range(batch)])

    async def full_write(cache, i):
        await cache.embed_query(f"overflow {i}")

    rows = [
        ("embed_query hit, no ttl", hit, 20000, {}),
        ("embed_query hit, ttl 300 s", hit, 20000, {"ttl": 300}),
        (f"embed_documents, {batch} hits", batch_hits, 2000, {}),
        (f"embed_documents, {batch} misses", batch_misses, 200, {"max_size": 10**9, "fill": False}),
        (f"write into a full cache of {entries}", full_write, 200, {}),
    ]
    out = []
    for name, action, calls, options in rows:
        q = per_call(drive(CachedEmbedder, action, calls, **options), calls)
        p = per_call(drive(PythonCachedEmbedder, action, calls, **options), calls)
        out.append((name, q, p))
    loop.close()
    return out


def pooling_row():
    import quenlo.infrastructure.embedders.huggingface_embedder as hf

    rng = random.Random(0)
    answer = [[[rng.gauss(0, 1) for _ in range(384)] for _ in range(20)]]
    fake = types.ModuleType("transformers")
    fake.pipeline = lambda *a, **k: (lambda text: answer)
    sys.modules["transformers"] = fake
    embedder = hf.HuggingFaceEmbedder()
    texts = ["t"] * 50
    assert embedder._encode_sync(texts)[0] == [statistics.mean(c) for c in zip(*answer[0])]

    def quenlo(n):
        for _ in range(n):
            embedder._encode_sync(texts)

    def python(n):
        for _ in range(n):
            for _ in texts:
                [statistics.mean(c) for c in zip(*answer[0])]

    return ("pool one text, 20 x 384", [x / 50 for x in per_call(quenlo, 4)], [x / 50 for x in per_call(python, 4)])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=10000)
    parser.add_argument("--batch", type=int, default=64)
    args = parser.parse_args()
    try:
        from quenlo.infrastructure.embedders import huggingface_embedder  # noqa: F401
    except ModuleNotFoundError:
        sys.path.insert(0, "tests/fakes")
        from embedder_package import reach_embedder_modules

        reach_embedder_modules()

    rows = cache_rows(args.entries, args.batch) + [pooling_row()]
    print(f"{'per call (us), best / median':44} {'quenlo':>18} {'pure Python':>18} {'ratio':>7}")
    for name, (qb, qm), (pb, pm) in rows:
        print(f"{name:44} {qb:8.2f} / {qm:7.2f} {pb:8.2f} / {pm:7.2f} {pb / qb:6.1f}x")


if __name__ == "__main__":
    main()

"""Cost of a coroutine round trip: a trivial C++ coroutine awaited from Python beside a trivial
`async def`, and a C++ coroutine awaiting a C++ coroutine, plainly and through rt::attempt.

    python bench/coro_bench.py [N]

Uses the test-only runtime extension (built on first use, see tests/runtime/conftest.py).
"""
import asyncio
import importlib
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "runtime"))
import conftest  # noqa: E402


async def py_add_one(x):
    return x + 1


async def await_loop(fn, n):
    t = time.perf_counter()
    for i in range(n):
        await fn(i)
    return time.perf_counter() - t


async def empty_loop(n):
    t = time.perf_counter()
    for i in range(n):
        pass
    return time.perf_counter() - t


def best(f, repeat=5):
    return min(asyncio.run(f()) for _ in range(repeat))


def best_interleaved(fs, rounds=7):
    """The best time of each of `fs`, measured in turn round after round, so that a busy spell
    of a shared machine weighs on all of them rather than on whichever ran during it."""
    times = [[] for _ in fs]
    for _ in range(rounds):
        for t, f in zip(times, fs):
            t.append(asyncio.run(f()))
    return [min(t) for t in times]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    ext = conftest.load_extension()

    base, py, cpp = best_interleaved([lambda: empty_loop(n), lambda: await_loop(py_add_one, n),
                                      lambda: await_loop(ext.add_one, n)])
    py -= base
    cpp -= base

    async def chain():
        t = time.perf_counter()
        await ext.chain(n)
        return time.perf_counter() - t

    cpp_cpp = best(chain)
    awaiting = importlib.import_module("_quenlo_testing.awaiting")

    async def chain_attempt():
        t = time.perf_counter()
        await awaiting.chain_attempt(n)
        return time.perf_counter() - t

    cpp_attempt = best(chain_attempt)
    print(f"Python {sys.version.split()[0]}, {n:,} awaits each")
    print(f"  await trivial async def (Python -> Python): {py / n * 1e9:8.1f} ns")
    print(f"  await trivial C++ coroutine (Python -> C++): {cpp / n * 1e9:8.1f} ns   ratio {cpp / py:.2f}x (target <= 1.5x)")
    print(f"  C++ coroutine awaiting C++ coroutine:        {cpp_cpp / n * 1e9:8.1f} ns   (target < 20 ns)")
    print(f"  the same through rt::attempt:                {cpp_attempt / n * 1e9:8.1f} ns")


if __name__ == "__main__":
    main()

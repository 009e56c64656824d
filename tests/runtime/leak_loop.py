"""Leak loop for the coroutine layer: RSS must stay flat over many rounds.

Runs one million C++ coroutine round trips, plus gather, cancellation, early-closed async
generators and coroutines left suspended in reference cycles (which only the garbage collector
frees), and compares the resident set size after a warm-up with the size at the end.
Run on demand (it is not a pytest module):

    python tests/runtime/leak_loop.py [rounds]
"""
import asyncio
import gc
import importlib
import resource
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import conftest  # noqa: E402  (builds the test-only extension when needed)


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


class Suspend:
    def __await__(self):
        yield


def abandoned_cycles(ext, count):
    states = importlib.import_module("_quenlo_testing.states")
    for _ in range(count):  # each suspended coroutine holds a list that holds it
        steps = [Suspend]
        c = states.script(steps, [])
        steps.append(c)
        c.send(None)
        g = states.agen_script(steps[:1], [])
        steps.append(g)
        step = g.__anext__()
        step.send(None)  # awaits Suspend
        try:
            step.send(None)
        except StopIteration:
            pass  # now suspended at its yield, where the loop's finalizer can close it


async def one_round(ext, n):
    for i in range(n):  # plain round trips, C++ awaiting C++ inside
        await ext.add_one(i)
    await ext.chain(n)
    await asyncio.gather(*(ext.nested_await(asyncio.sleep(0, i), 2) for i in range(200)))
    for _ in range(50):  # cancellation reaching C++
        t = asyncio.create_task(ext.cleanup_and_reraise(asyncio.sleep(10), []))
        await asyncio.sleep(0)
        t.cancel()
        try:
            await t
        except asyncio.CancelledError:
            pass
    for _ in range(200):  # generators closed early, explicitly and by the loop
        g = ext.count_up(10, lambda: asyncio.sleep(0))
        await g.__anext__()
        await g.aclose()
        g = ext.count_up(10)
        await g.__anext__()
        del g
    try:
        await ext.raise_value_error("x")
    except ValueError:
        pass
    abandoned_cycles(ext, 200)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    ext = conftest.load_extension()
    per_round = 1_000_000 // rounds

    async def run():
        samples = []
        for r in range(rounds):
            await one_round(ext, per_round)
            gc.collect()
            samples.append(rss_kib())
        return samples

    samples = asyncio.run(run())
    warm, end = samples[min(2, len(samples) - 1)], samples[-1]
    print(f"rounds={rounds} round_trips={per_round * rounds} rss_after_warmup={warm} KiB rss_end={end} KiB "
          f"growth={end - warm} KiB live_guards={ext.live_guards()}")
    if end - warm > 4096 or ext.live_guards() != 0:
        print("LEAK: resident memory grew or C++ frames are still alive")
        sys.exit(1)
    print("flat")


if __name__ == "__main__":
    main()

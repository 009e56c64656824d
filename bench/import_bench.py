"""Import cost of the package beside its dependencies alone.

Each sample is a fresh interpreter that times one import statement with perf_counter (the
interpreter's own start-up is not counted). The kinds of sample alternate, so a machine that gets
busier or quieter during the run shifts all alike; the figure reported for each is the median.
quenlo's share is the difference between `import quenlo` and its dependencies alone, given two
ways: beside `import pydantic, asyncio` (pydantic's package import is lazy, so this share also
holds pydantic's BaseModel machinery, about half of it) and beside `import asyncio; from pydantic
import BaseModel`, what the package actually takes from its dependencies (its own work alone).

The package's samples also report, after the clock has stopped, how many keys each adapter registry
holds: the import timed is the whole wiring, with every adapter package loaded. The budget for
quenlo's share beside `import pydantic, asyncio` is 80 ms (Python 3.11); `--check` makes the run
fail above it.

    python bench/import_bench.py             # 41 samples of each
    python bench/import_bench.py -n 101
    python bench/import_bench.py --modules   # also: the slowest quenlo modules (-X importtime)
    python bench/import_bench.py --check     # exit status 1 when the share is over the budget
"""
import argparse
import statistics
import subprocess
import sys

DEPENDENCIES = "import pydantic, asyncio"
USED = "import asyncio; from pydantic import BaseModel"
PACKAGE = "import quenlo"
BUDGET_MS = 80.0
REGISTRIES = ("llm", "embedder", "vector_store", "reranker", "chunker", "retriever")

TIMER = (
    "import time, sys\n"
    "t0 = time.perf_counter()\n"
    "{statement}\n"
    "t1 = time.perf_counter()\n"
    "print(t1 - t0, sum(1 for m in sys.modules if m == 'quenlo' or m.startswith('quenlo.')))\n"
)
# Read once the clock has stopped: the keys each registry holds after the timed import.
KEYS = (
    "from quenlo.shared.registry import AdapterRegistry\n"
    f"print(*(len(getattr(AdapterRegistry, r)().names()) for r in {REGISTRIES!r}))\n"
)


def sample(statement: str) -> tuple[float, int, tuple[int, ...]]:
    code = TIMER.format(statement=statement) + (KEYS if statement == PACKAGE else "")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]), tuple(int(n) for n in out[2:])


def slowest_modules(limit: int = 15) -> list[tuple[int, str]]:
    """Self time (microseconds) of each quenlo module in one -X importtime run."""
    err = subprocess.run([sys.executable, "-X", "importtime", "-c", PACKAGE], capture_output=True, text=True,
                         check=True).stderr
    rows = []
    for line in err.splitlines():
        if not line.startswith("import time:") or "|" not in line:
            continue
        parts = [p.strip() for p in line[len("import time:"):].split("|")]
        if parts[0].isdigit() and parts[2].lstrip().startswith("quenlo"):
            rows.append((int(parts[0]), parts[2].strip()))
    return sorted(rows, reverse=True)[:limit]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=41, help="samples of each kind (default 41)")
    parser.add_argument("--modules", action="store_true", help="list the slowest quenlo modules")
    parser.add_argument("--check", action="store_true", help=f"fail when quenlo's share is over {BUDGET_MS:g} ms")
    args = parser.parse_args()

    sample(PACKAGE)  # warm the file cache before anything is timed
    deps, used, full, counts, keys = [], [], [], set(), set()
    for _ in range(args.n):
        deps.append(sample(DEPENDENCIES)[0])
        used.append(sample(USED)[0])
        t, count, registered = sample(PACKAGE)
        full.append(t)
        counts.add(count)
        keys.add(registered)
    d, u, f = statistics.median(deps), statistics.median(used), statistics.median(full)
    print(f"python {sys.version.split()[0]}, {args.n} fresh interpreters each, median")
    print(f"  {DEPENDENCIES:<62} {d * 1e3:7.1f} ms")
    print(f"  {USED:<62} {u * 1e3:7.1f} ms")
    print(f"  {PACKAGE:<62} {f * 1e3:7.1f} ms   ({', '.join(map(str, sorted(counts)))} quenlo modules)")
    print(f"  {'quenlo beside: ' + DEPENDENCIES:<62} {(f - d) * 1e3:7.1f} ms")
    print(f"  {'quenlo beside: ' + USED:<62} {(f - u) * 1e3:7.1f} ms   (its own work)")
    for registered in sorted(keys):
        print("  keys registered: " + ", ".join(f"{r} {n}" for r, n in zip(REGISTRIES, registered)))
    share = (f - d) * 1e3
    verdict = "within" if share <= BUDGET_MS else "OVER"
    print(f"  quenlo's share beside {DEPENDENCIES}: {share:.1f} ms, {verdict} the {BUDGET_MS:g} ms budget")
    if args.modules:
        print("slowest quenlo modules (self time, one run):")
        for us, name in slowest_modules():
            print(f"  {us / 1e3:7.2f} ms  {name}")
    if args.check and share > BUDGET_MS:
        sys.exit(1)


if __name__ == "__main__":
    main()

"""Import cost of the package beside its dependencies alone.

Each sample is a fresh interpreter that times one import statement with perf_counter (the
interpreter's own start-up is not counted). The kinds of sample alternate, so a machine that gets
busier or quieter during the run shifts all alike; the figure reported for each is the median.
quenlo's share is the difference between `import quenlo` and its dependencies alone, given two
ways: beside `import pydantic, asyncio` (pydantic's package import is lazy, so this share also
holds pydantic's BaseModel machinery, about half of it) and beside `import asyncio; from pydantic
import BaseModel`, what the package actually takes from its dependencies (its own work alone).

    python bench/import_bench.py             # 41 samples of each
    python bench/import_bench.py -n 101
    python bench/import_bench.py --modules   # also: the slowest quenlo modules (-X importtime)
"""
import argparse
import statistics
import subprocess
import sys

DEPENDENCIES = "import pydantic, asyncio"
USED = "import asyncio; from pydantic import BaseModel"
PACKAGE = "import quenlo"

TIMER = (
    "import time, sys\n"
    "t0 = time.perf_counter()\n"
    "{statement}\n"
    "t1 = time.perf_counter()\n"
    "print(t1 - t0, sum(1 for m in sys.modules if m == 'quenlo' or m.startswith('quenlo.')))\n"
)


def sample(statement: str) -> tuple[float, int]:
    out = subprocess.run([sys.executable, "-c", TIMER.format(statement=statement)], capture_output=True,
                         text=True, check=True).stdout.split()
    return float(out[0]), int(out[1])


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
    args = parser.parse_args()

    sample(PACKAGE)  # warm the file cache before anything is timed
    deps, used, full, counts = [], [], [], set()
    for _ in range(args.n):
        deps.append(sample(DEPENDENCIES)[0])
        used.append(sample(USED)[0])
        t, count = sample(PACKAGE)
        full.append(t)
        counts.add(count)
    d, u, f = statistics.median(deps), statistics.median(used), statistics.median(full)
    print(f"python {sys.version.split()[0]}, {args.n} fresh interpreters each, median")
    print(f"  {DEPENDENCIES:<62} {d * 1e3:7.1f} ms")
    print(f"  {USED:<62} {u * 1e3:7.1f} ms")
    print(f"  {PACKAGE:<62} {f * 1e3:7.1f} ms   ({', '.join(map(str, sorted(counts)))} quenlo modules)")
    print(f"  {'quenlo beside: ' + DEPENDENCIES:<62} {(f - d) * 1e3:7.1f} ms")
    print(f"  {'quenlo beside: ' + USED:<62} {(f - u) * 1e3:7.1f} ms   (its own work)")
    if args.modules:
        print("slowest quenlo modules (self time, one run):")
        for us, name in slowest_modules():
            print(f"  {us / 1e3:7.2f} ms  {name}")


if __name__ == "__main__":
    main()

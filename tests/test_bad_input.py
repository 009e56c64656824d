"""No input crashes or hangs the interpreter: every public callable, called with bad arguments and
with caller objects that mutate what the library is reading while it reads."""
import atexit
import concurrent.futures
import fnmatch
import json
import os
import subprocess
import tempfile
import sys
import threading
from pathlib import Path

import pytest

SWEEP = Path(__file__).parent / "tools" / "bad_input_sweep.py"
RUN_LIMIT = 900  # seconds for one sweep process; each case has its own watchdog inside
MAX_RESTARTS = 40


def known_crashes():
    """The sweep's KNOWN_CRASHES table, read from its text: importing the sweep would put its
    warning filter and unraisable hook on this process."""
    text = SWEEP.read_text()
    start = text.index("KNOWN_CRASHES = {")
    end = text.index("\n}\n", start) + 2
    ns = {}
    exec(text[start:end], ns)
    return ns["KNOWN_CRASHES"]


KNOWN_CRASHES = known_crashes()


# A fixed hash seed gives the same hook counts, hence the same case names, in every run: a case
# reported here is reproduced with `PYTHONHASHSEED=0 python tests/tools/bad_input_sweep.py --only NAME`.
ENV = {**os.environ, "PYTHONHASHSEED": "0"}
# Constructors the sweep calls may create files where they run (a checkpoint database, say): the
# sweep runs in a scratch directory, never in the checkout.
WORKDIR = tempfile.mkdtemp(prefix="quenlo-sweep-")


RUNNING = set()  # sweep processes still alive, ended when this process exits


def sweep(*args):
    """Runs the sweep once: (return code or "hang", stdout lines, stderr)."""
    proc = subprocess.Popen([sys.executable, str(SWEEP), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=ENV, cwd=WORKDIR)
    RUNNING.add(proc)
    try:
        out, err = proc.communicate(timeout=RUN_LIMIT)
        return proc.returncode, out.splitlines(), err
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return "hang", out.splitlines(), err
    finally:
        RUNNING.discard(proc)


@atexit.register
def _end_running_sweeps():
    for proc in list(RUNNING):
        proc.kill()


def last_case(lines):
    started = [line[5:] for line in lines if line.startswith("CASE ")]
    return started[-1] if started else None


def run_through(phase):
    """Runs a phase to its end, resuming after every case that kills the interpreter. Returns the
    failures (case, how it ended, the end of stderr), the callables reached and the summary."""
    failures, called, summary, after = [], set(), {}, None
    for _ in range(MAX_RESTARTS):
        rc, lines, err = sweep("--phase", phase, *(["--after", after] if after else []))
        for line in lines:
            if line.startswith("CALLED "):
                called |= set(json.loads(line[7:]))
            elif line.startswith("SUMMARY "):
                for key, value in json.loads(line[8:]).items():
                    summary[key] = summary.get(key, 0) + value
        if rc == 0 and lines and lines[-1].startswith("CALLED "):
            return failures, called, summary
        case = last_case(lines)
        failures.append((case, rc, err[-2500:]))
        if case is None or case == after:
            break
        after = case
    raise AssertionError("the sweep kept dying: " + "\n".join(f"{c}: {rc}" for c, rc, _ in failures))


STARTED = {}


def start_phase(phase):
    """Starts running a phase on a thread of its own: the sweep is the longest test by far and runs
    in its own process, so the conftest starts it as soon as the session knows it will run, and
    the rest of the suite runs beside it on another core. The test collects the outcome."""
    if phase not in STARTED:
        outcome = concurrent.futures.Future()

        def run():
            try:
                outcome.set_result(run_through(phase))
            except BaseException as e:  # handed to the test, which raises it
                outcome.set_exception(e)

        threading.Thread(target=run, name=f"sweep-{phase}", daemon=True).start()
        STARTED[phase] = outcome
    return STARTED[phase]


def report(failures):
    return "\n\n".join(f"{case}\n  ended with {rc}\n{err}" for case, rc, err in failures)


# The layers' main entry points: a sweep that stops reaching them tests nothing.
MAIN_ENTRY_POINTS = {"asimilarity_search", "aadd_chunks", "adelete", "chunk", "aretrieve", "arerank", "emit",
                     "create", "compile", "add_node", "merge_state"}


def test_bad_arguments_never_crash_or_hang():
    failures, called, _ = start_phase("bad").result()
    assert not failures, report(failures)
    assert MAIN_ENTRY_POINTS <= called


def test_hostile_objects_never_crash_or_hang():
    failures, called, summary = start_phase("hostile").result()
    assert not failures, report(failures)
    assert MAIN_ENTRY_POINTS | {"ainvoke", "astream", "resolve", "run", "with_score", "__call__"} <= called
    # the hostile hooks really ran their actions in nearly every case
    assert summary["cases"] > 1000 and summary["fired"] >= 0.9 * summary["cases"], summary


@pytest.mark.parametrize(
    "pattern", [pytest.param(p, marks=pytest.mark.xfail(reason=r, strict=False)) for p, r in KNOWN_CRASHES.items()]
)
def test_known_crash_still_happens(pattern):
    # Each known crash alone: xfail while it crashes; once its fix lands this passes (XPASS) and
    # the entry should leave KNOWN_CRASHES.
    rc, lines, err = sweep("--phase", "hostile", "--only", pattern)
    assert any(line.startswith("CASE hostile|") for line in lines), f"no case matches {pattern}"
    assert rc == 0, f"{last_case(lines)} ended with {rc}\n{err[-2500:]}"


def test_known_crash_patterns_name_cases():
    listed = subprocess.run([sys.executable, str(SWEEP), "--list"], capture_output=True, text=True, timeout=RUN_LIMIT,
                            env=ENV, cwd=WORKDIR)
    names = [line[5:] for line in listed.stdout.splitlines() if line.startswith("NAME ")]
    assert names and all(any(fnmatch.fnmatchcase(n, p) for n in names) for p in KNOWN_CRASHES)

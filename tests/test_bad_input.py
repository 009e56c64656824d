"""No input crashes the interpreter: every public callable, called with bad arguments."""
import json
import subprocess
import sys
from pathlib import Path

SWEEP = Path(__file__).parent / "tools" / "bad_input_sweep.py"


def test_bad_arguments_never_crash_or_hang():
    done = subprocess.run([sys.executable, str(SWEEP)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    called = set(json.loads(done.stdout.strip().splitlines()[-1]))
    # the sweep reached the layers' main entry points
    assert {"asimilarity_search", "aadd_chunks", "adelete", "chunk", "aretrieve", "arerank", "emit",
            "create", "compile", "add_node", "merge_state"} <= called

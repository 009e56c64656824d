"""The fake LangSmith API of tests/fakes (langsmith_server.py) and its `hub` fixture."""
import sys
from pathlib import Path

FAKES = str(Path(__file__).resolve().parents[2] / "fakes")
if FAKES not in sys.path:
    sys.path.insert(0, FAKES)

from langsmith_server import hub  # noqa: E402,F401

"""The fake LangSmith API of tests/fakes/langsmith_server.py and its `hub` fixture."""
import importlib.util
import sys
from pathlib import Path

NAME = "quenlo_tests_fake_langsmith_server"  # one copy per process, whichever conftest loads it first


def load_fake():
    if NAME not in sys.modules:
        path = Path(__file__).resolve().parents[2] / "fakes" / "langsmith_server.py"
        spec = importlib.util.spec_from_file_location(NAME, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[NAME] = module
        spec.loader.exec_module(module)
    return sys.modules[NAME]


fake_langsmith = load_fake()
hub = fake_langsmith.hub

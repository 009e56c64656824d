"""Fixtures of the cache tests: a clock the cache modules read instead of time.monotonic, and a
recording embedder to wrap (both in cache_doubles, importable by the tests)."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import quenlo.infrastructure.cache.cached_embedder as cached_embedder_module  # noqa: E402
import quenlo.infrastructure.cache.cached_prompt_registry as cached_prompt_registry_module  # noqa: E402
from cache_doubles import FakeClock, RecordingEmbedder  # noqa: E402


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(cached_embedder_module, "time", fake)
    monkeypatch.setattr(cached_prompt_registry_module, "time", fake)
    return fake


@pytest.fixture
def inner():
    return RecordingEmbedder()

"""The Cohere reranker runs the real `cohere` client against the JSON fake of tests/fakes. The
library reads its address (CO_API_URL) once, when it is imported, so the fake is started and the
address set here, before any test can import the library (should another test module have
imported it first, the client's default address is set per test instead); the fake lives for the
session and is reset around each test.

The cross-encoder runs against a recording stand-in for `sentence_transformers`, and against a
tiny real cross-encoder built and saved by the test where sentence-transformers is installed (CI
installs it, with torch, for Python 3.11 only). The hub is kept offline: a model that is not on
disk must fail to load, never be fetched."""

import os
import sys
import threading
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fakes"))

from json_post_server import JsonPostServer  # noqa: E402

os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"

COHERE = JsonPostServer()
if "cohere" not in sys.modules:
    os.environ["CO_API_URL"] = COHERE.url


@pytest.fixture
def cohere_service(monkeypatch):
    import cohere

    # Where another test module had the library imported first (pointed at a fake of its own),
    # the default that CO_API_URL would have given is set for this test instead.
    defaults = cohere.AsyncClientV2.__init__.__kwdefaults__
    if defaults["base_url"] != COHERE.url:
        monkeypatch.setitem(defaults, "base_url", COHERE.url)
    # The library refuses to build a client without any key: the tests that give none find this one.
    monkeypatch.setenv("CO_API_KEY", "from-env")
    monkeypatch.delenv("COHERE_API_KEY", raising=False)
    COHERE.reset()
    yield COHERE
    COHERE.reset()


class Scores:
    """What predict gives: an array-like whose tolist is the plain list."""

    def __init__(self, values):
        self.values = values

    def tolist(self):
        return list(self.values)


class FakeSentenceTransformers:
    """`sentence_transformers` with a `CrossEncoder` that records every construction and predict
    call, and whose loading, scores and failures a test sets."""

    def __init__(self):
        self.built = []  # (positional args, keywords, thread id)
        self.calls = []  # (pairs object itself, positional args after it, keywords, thread id)
        self.load_failures = []  # exceptions the next constructions raise, in order
        self.on_load = lambda: None
        self.on_predict = lambda pairs: None
        # by default the score of a pair is the length of its text
        self.scores = lambda pairs: Scores([float(len(text)) for _, text in pairs])
        lib = self

        class CrossEncoder:
            def __init__(self, *args, **kwargs):
                lib.on_load()
                if lib.load_failures:
                    raise lib.load_failures.pop(0)
                lib.built.append((args, kwargs, threading.get_ident()))

            def predict(self, pairs, *args, **kwargs):
                lib.calls.append((pairs, args, kwargs, threading.get_ident()))
                lib.on_predict(pairs)
                return lib.scores(pairs)

        self.module = types.ModuleType("sentence_transformers")
        self.module.CrossEncoder = CrossEncoder


@pytest.fixture
def fake_st(monkeypatch):
    lib = FakeSentenceTransformers()
    monkeypatch.setitem(sys.modules, "sentence_transformers", lib.module)
    return lib

import threading

import pytest

import quenlo.shared
from quenlo.shared.errors import RegistryError
from quenlo.shared.registry import AdapterRegistry, TypedRegistry
from quenlo.shared.singleton import SingletonMeta


def test_typed_registry():
    reg = TypedRegistry("Chunker")
    reg.register("text", lambda: "first")
    reg.register("text", lambda **kw: ("second", kw))
    assert reg.names() == ["text"] and reg.create("text", size=3) == ("second", {"size": 3})
    with pytest.raises(RegistryError) as info:
        reg.create("missing")
    assert str(info.value) == "Unknown Chunker 'missing'. Available: ['text']"
    empty = TypedRegistry("Reranker")
    with pytest.raises(RegistryError, match=r"Available: \[\]$"):
        empty.create("x")
    reg.register("null", None)
    assert reg.has("null") and "null" in reg.names()
    with pytest.raises(RegistryError):
        reg.create("null")
    reg.register("strict", lambda: 1)
    with pytest.raises(TypeError):  # the factory's own error, not a RegistryError
        reg.create("strict", nope=1)
    names = reg.names()
    names.append("x")
    assert "x" not in reg.names()


def test_names_sort_by_code_point():
    reg = TypedRegistry("X")
    for k in ["noop", "cross-encoder", "Zeta"]:
        reg.register(k, object)
    assert reg.names() == ["Zeta", "cross-encoder", "noop"]


def test_adapter_registry_accessors():
    labels = {"llm": "LLMProvider", "embedder": "Embedder", "vector_store": "VectorStore",
              "reranker": "Reranker", "chunker": "Chunker", "retriever": "Retriever"}
    for method, label in labels.items():
        reg = getattr(AdapterRegistry, method)()
        assert reg is getattr(AdapterRegistry, method)() and reg._label == label


def test_singleton_metaclass():
    class Manager(metaclass=SingletonMeta):
        inits = 0

        def __init__(self, value=0):
            type(self).inits += 1
            self.value = value

    assert Manager(1) is Manager(2) and Manager().value == 1 and Manager.inits == 1

    class Other(metaclass=SingletonMeta):
        pass

    assert Other() is not Manager() and SingletonMeta._instances[Other] is Other()


def test_singleton_failed_construction_and_threads():
    attempts = []

    class Flaky(metaclass=SingletonMeta):
        def __init__(self):
            attempts.append(1)
            if len(attempts) == 1:
                raise RuntimeError("first try fails")

    with pytest.raises(RuntimeError):
        Flaky()
    assert Flaky not in SingletonMeta._instances and Flaky() is Flaky()

    class Slow(metaclass=SingletonMeta):
        def __init__(self):
            threading.Event().wait(0.01)

    got = []
    threads = [threading.Thread(target=lambda: got.append(Slow())) for _ in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(x) for x in got}) == 1 and len(got) == 32


def test_shared_package_surface():
    ns = {}
    exec("from quenlo.shared import *", ns)
    exported = [k for k in ns if k != "__builtins__"]
    assert len(quenlo.shared.__all__) == 34 and sorted(exported) == sorted(quenlo.shared.__all__)
    assert "SingletonMeta" not in quenlo.shared.__all__ and not hasattr(quenlo.shared, "SingletonMeta")
    from quenlo.shared.errors import QuenloError

    assert quenlo.shared.QuenloError is QuenloError

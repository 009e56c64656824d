import subprocess
import sys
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


class RefMeta(type):
    """The metaclass as the equivalent Python code: `with cls._lock:` around the construction."""

    _instances = {}
    _lock = threading.Lock()

    def __call__(cls, *args, **kwargs):
        with cls._lock:
            if cls not in cls._instances:
                instance = super().__call__(*args, **kwargs)
                cls._instances[cls] = instance
        return cls._instances[cls]


class Manager:
    """A context manager that logs what `with` does with it."""

    def __init__(self, log, enter=None, exit_=None):
        self.log, self.on_enter, self.on_exit = log, enter, exit_

    def __enter__(self):
        self.log.append("enter")
        if self.on_enter:
            return self.on_enter()

    def __exit__(self, kind, value, tb):
        self.log.append(("exit", kind and kind.__name__, sys.exc_info()[1] is value))
        if self.on_exit:
            return self.on_exit()


def fail(exc):
    def raise_it(*args):
        raise exc

    return raise_it


class InstanceExitOnly:
    def __init__(self):
        self.__exit__ = lambda *a: None

    def __enter__(self):
        pass


LOCKS = {
    "swallows": lambda log: Manager(log, exit_=lambda: True),
    "exit raises": lambda log: Manager(log, exit_=fail(KeyError("from exit"))),
    "enter raises": lambda log: Manager(log, enter=fail(OSError("from enter"))),
    "not a manager": lambda log: object(),
    "exit on the instance only": lambda log: InstanceExitOnly(),
    "plain": lambda log: Manager(log),
}


def run_singleton(meta, lock_name, ctor_fails):
    log = []
    lock = LOCKS[lock_name](log)

    def __init__(self):
        log.append("init")
        if ctor_fails:
            raise ValueError("from init")

    cls = meta("Made", (), {"_lock": lock, "__init__": __init__})
    outcomes = []
    for _ in range(2):
        try:
            outcomes.append(type(cls()).__name__)
        except Exception as e:
            context = e.__context__
            outcomes.append((type(e).__name__, str(e), context and type(context).__name__))
    return log, outcomes, cls in meta._instances


@pytest.mark.parametrize("ctor_fails", [False, True])
@pytest.mark.parametrize("lock_name", sorted(LOCKS))
def test_singleton_lock_is_a_with_block(lock_name, ctor_fails):
    # whatever `_lock` a class gives, the lock is used exactly as a `with` statement uses it
    assert run_singleton(SingletonMeta, lock_name, ctor_fails) == run_singleton(RefMeta, lock_name, ctor_fails)


REENTRY_SCRIPT = r"""
import subprocess
import sys
import threading
from quenlo.shared.singleton import SingletonMeta

class Inner(metaclass=SingletonMeta):
    pass

class Outer(metaclass=SingletonMeta):
    def __init__(self):
        self.inner = Inner()

class Itself(metaclass=SingletonMeta):
    def __init__(self):
        Itself()

for cls in (Outer, Itself):
    try:
        cls()
        print("constructed")
    except RuntimeError as e:
        print("RuntimeError", "not reentrant" in str(e), cls.__name__ in str(e))
print("released", not SingletonMeta._lock.locked(), Inner() is Inner())

# a class that brings a reentrant lock may construct another one under it
shared = threading.RLock()
class Leaf(metaclass=SingletonMeta):
    _lock = shared
class Root(metaclass=SingletonMeta):
    _lock = shared
    def __init__(self):
        self.leaf = Leaf()
print("rlock", Root().leaf is Leaf())
"""


def test_singleton_constructor_calling_a_singleton_fails_instead_of_waiting_forever():
    done = subprocess.run([sys.executable, "-c", REENTRY_SCRIPT], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n")[:4] == ["RuntimeError True True", "RuntimeError True True", "released True True",
                                           "rlock True"]

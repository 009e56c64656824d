"""Functions, classes, records, modules and error helpers defined in C++."""
import abc
import dataclasses
import importlib
import inspect
import pickle
import sys

import pytest


def test_signature_and_binding(ext):
    sig = inspect.signature(ext.describe)
    assert str(sig) == "(a, b=2, *args, c, **kwargs)"
    assert ext.describe.__doc__ == "Echoes its bound arguments."
    assert ext.describe(1, c=3) == (1, 2, (), 3, {})
    assert ext.describe(1, 5, 6, 7, c=3, d=4) == (1, 5, (6, 7), 3, {"d": 4})
    assert ext.describe(b=9, a=8, c=0) == (8, 9, (), 0, {})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(), "describe() missing 1 required positional argument: 'a'"),
        (lambda f: f(1), "describe() missing 1 required keyword-only argument: 'c'"),
        (lambda f: f(1, a=2, c=3), "describe() got multiple values for argument 'a'"),
    ],
)
def test_binding_errors_use_the_host_wording(ext, call, message):
    with pytest.raises(TypeError) as info:
        call(ext.describe)
    assert str(info.value) == message


def test_positional_only_and_extra_arguments(ext):
    assert ext.positional_only(1, b=2) == (1, 2)
    with pytest.raises(TypeError, match="positional-only arguments passed as keyword arguments: 'a'"):
        ext.positional_only(a=1)
    with pytest.raises(TypeError, match=r"takes from 1 to 2 positional arguments but 3 were given"):
        ext.positional_only(1, 2, 3)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'z'"):
        ext.positional_only(1, z=2)


def test_records_are_dataclasses(ext):
    Point = ext.Point
    assert dataclasses.is_dataclass(Point)
    assert Point.__module__ == "_quenlo_testing" and Point.__qualname__ == "Point"
    assert Point.__annotations__ == {"x": "int", "y": "int", "tags": "list[str]", "meta": "dict"}
    a, b = Point(1), Point(1)
    assert a == b and a.tags is not b.tags and a.meta is not b.meta
    assert Point(1, 2) == Point(x=1, y=2)
    assert Point.__hash__ is None
    assert a.scaled(3) == Point(3, 0)
    assert pickle.loads(pickle.dumps(Point(4, 5, ["t"]))) == Point(4, 5, ["t"])
    frozen = ext.Frozen(1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        frozen.value = 2
    assert hash(frozen) == hash(ext.Frozen(1))


def test_abstract_generic_class_and_overrides(ext):
    Port = ext.Port
    assert isinstance(Port, abc.ABCMeta)
    with pytest.raises(TypeError, match="run"):
        Port()

    class Incomplete(Port[int]):
        pass

    with pytest.raises(TypeError, match="run"):
        Incomplete()

    class Impl(Port[int]):
        async def run(self, state):
            return await super().run(state)

        def hook(self, x):
            return ("py", x)

    impl = Impl()
    # The C++ method calls the hook through the instance, so the Python override wins.
    assert impl.call_hook(1) == ("py", 1)
    assert Port.__orig_bases__  # Generic[S] resolved through __mro_entries__
    import asyncio

    assert asyncio.run(impl.run(5)) is None  # the port's own body is reached through super()


def test_methods_classmethods_properties_and_metaclasses(ext):
    c = ext.Counter.starting_at(7)
    assert c.value == 7 and ext.Counter().value == 0
    assert ext.Counter.twice(4) == 8
    before = ext.Tracked.calls
    ext.Tracked()
    ext.Tracked()
    assert ext.Tracked.calls == before + 2
    assert str(inspect.signature(ext.Counter.starting_at)) == "(n)"


def test_submodules_are_imported_lazily_parents_first(ext):
    sub = importlib.import_module("_quenlo_testing.sub")
    assert sub.VALUE == 42 and sub.__spec__.name == "_quenlo_testing.sub"
    assert sub.__file__ == ext.__file__
    leaf = importlib.import_module("_quenlo_testing.pkg.leaf")
    pkg = sys.modules["_quenlo_testing.pkg"]
    assert pkg.LEAF == "leaf" and pkg.leaf is leaf and pkg.__path__ == []
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("_quenlo_testing.missing")


def test_failed_module_body_leaves_nothing_behind(ext):
    for _ in range(2):  # and a second import runs the body again
        with pytest.raises(RuntimeError, match="broken module body"):
            importlib.import_module("_quenlo_testing.broken")
        assert "_quenlo_testing.broken" not in sys.modules


def test_catch_exception_passes_base_exceptions(ext):
    def fails():
        raise ValueError("nope")

    def interrupts():
        raise KeyboardInterrupt

    assert ext.catch_to_text(fails) == "caught: nope"
    with pytest.raises(KeyboardInterrupt):
        ext.catch_to_text(interrupts)


def test_optional_import_error_is_chained(ext):
    assert ext.require_module("json", "json", "X").__name__ == "json"
    with pytest.raises(ImportError) as info:
        ext.require_module("quenlo_no_such_library", "no-such", "MyAdapter")
    assert str(info.value) == "Install 'no-such' to use MyAdapter."
    assert isinstance(info.value.__cause__, ImportError)


def test_keyword_merge_rejects_duplicates_like_the_host(ext):
    assert ext.merge({"a": 1}, {"b": 2}) == {"a": 1, "b": 2}
    with pytest.raises(TypeError, match="target\\(\\) got multiple values for keyword argument 'a'"):
        ext.merge({"a": 1}, {"a": 2})


def test_functions_pickle_and_copy_by_reference(ext):
    import copy

    for fn in (ext.describe, ext.Counter.twice, ext.Port.call_hook):
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert copy.deepcopy(fn) is fn and copy.copy(fn) is fn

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


def test_functions_pickle_and_copy_by_reference(ext):
    import copy

    for fn in (ext.describe, ext.Counter.twice, ext.Port.call_hook):
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert copy.deepcopy(fn) is fn and copy.copy(fn) is fn


# Signature texts as module files write them, and the corners of the grammar. The function made
# from each must bind calls, answer inspect.signature and carry defaults exactly as `def` does.
SIGNATURES = [
    "()",
    "(a)",
    "(self, a, b=2)",
    "(a, /, b, *, c, d=4)",
    "(a, b=2, /, c=3)",
    "(*args, **kwargs)",
    "(a, *rest, k=None, **extra)",
    "(self, x: dict[str, int] = None, *, y: Callable[[int], str] = None) -> list[int]",
    "(a=1e3, b=0, c=-7, d=True, e=False, f=None, g=0.45, h=-1.5)",
    "(a='he said \"hi\"', b=\"it's\", c='', d='a, b = c: d')",
    "(a: Literal['=', ':', ')'] = ':', b: 'x == y' = 1)",
    "( a = 5 , b : int=6 , )",
    "(x=0x10, y=1_000, z='tab\\there')",
    "(a=(1, 2), b=[], c={'k': 1})",
    "(self, query: str, chunks: list[Chunk], top_n: int, score_threshold: float = 0.0)"
    " -> Result[list[Chunk], RerankError]",
]
CALLS = [
    ((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2, 3, 4, 5, 6, 7, 8, 9), {}),
    ((1,), {"b": 5}), ((), {"a": 1, "c": 2}), ((1,), {"a": 1}), ((1, 2), {"c": 3, "d": 4}),
    ((1,), {"zz": 0}), ((), {"self": 1, "x": 2}), ((1, 2, 3, 4), {}), ((), {"a": 1, "b": 2, "c": 3}),
    ((1, 2), {"k": 1}), ((1, 2, 3), {"c": 1, "d": 2}), ((1,), {"zz": 0, "b": 1, "a": 2}),
]


def host_twin(signature):
    namespace = {}
    exec(f"from __future__ import annotations\ndef probe{signature}:\n    pass\n", namespace)
    return namespace["probe"]


def bound_arguments(fn, args, kwargs):
    bound = inspect.signature(fn).bind(*args, **kwargs)
    bound.apply_defaults()
    return tuple(bound.arguments.values())


@pytest.mark.parametrize("signature", SIGNATURES)
def test_functions_bind_and_describe_themselves_as_def_does(ext, signature):
    twin = host_twin(signature)
    arity = len(inspect.signature(twin).parameters)
    ours = importlib.import_module("_quenlo_testing.toolkit").make_echo("probe", signature, arity)
    for args, kwargs in CALLS:
        try:
            expected = ("ok", bound_arguments(twin, args, kwargs))
            twin(*args, **kwargs)  # the host's own binding agrees with inspect's
        except TypeError as exc:
            try:
                twin(*args, **kwargs)
            except TypeError as host:
                expected = ("error", str(host))
        try:
            got = ("ok", ours(*args, **kwargs))
        except TypeError as exc:
            got = ("error", str(exc))
        assert got == expected, (args, kwargs)
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))
    assert ours.__defaults__ == twin.__defaults__ and ours.__kwdefaults__ == twin.__kwdefaults__
    assert ours.__annotations__ == twin.__annotations__


@pytest.mark.parametrize("signature", ["(a, a)", "(a=1, b)", "(*)", "(a, /, /)", "(**k, a)", "(class)", "(a", "a, b"])
def test_a_signature_the_host_refuses_fails_when_the_function_is_made(ext, signature):
    tk = importlib.import_module("_quenlo_testing.toolkit")
    with pytest.raises(SyntaxError):
        tk.make_echo("probe", signature, 2)


def test_a_body_that_does_not_fit_its_signature_fails_at_definition_without_leaking(ext):
    tk = importlib.import_module("_quenlo_testing.toolkit")
    sentinel = type("Sentinel", (), {})()
    namespace = {"SENTINEL": sentinel}
    before = sys.getrefcount(sentinel)
    for _ in range(3):
        with pytest.raises(RuntimeError, match="the C\\+\\+ body takes 0 parameters but the signature declares 2"):
            tk.make_echo("probe", "(a, b=SENTINEL)", 0, namespace)
    assert sys.getrefcount(sentinel) == before
    fn = tk.make_echo("probe", "(a, b=SENTINEL)", 2, namespace)
    assert fn(1) == (1, sentinel)


def test_every_function_of_the_package_reads_its_signature_as_the_host_does():
    import quenlo  # noqa: F401  (loads every module the package loads at import)

    checked = 0
    for name, module in list(sys.modules.items()):
        if not (name == "quenlo" or name.startswith("quenlo.")):
            continue
        for value in list(vars(module).values()):
            candidates = [value] + (list(vars(value).values()) if isinstance(value, type) else [])
            for c in candidates:
                c = getattr(c, "__func__", c)
                if type(c).__name__ == "function" and not inspect.isfunction(c):
                    inspect.signature(c)  # SystemError if the two readings differ
                    checked += 1
    assert checked > 50

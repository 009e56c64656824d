"""The adapter toolkit: calls with ** and *, environment variables, optional libraries, module
globals, bindings that carry data, operations without a body, package surfaces."""
import asyncio
import builtins
import gc
import importlib
import inspect
import os
import sys
import types
import weakref

import pytest


@pytest.fixture(scope="module")
def tk(ext):
    return importlib.import_module("_quenlo_testing.toolkit")


def target(*args, **kwargs):
    return args, kwargs


class KeysOnly:
    """A mapping by the host's rule for **: keys() and [key]."""

    def __init__(self, data):
        self.data = data

    def keys(self):
        return list(self.data)

    def __getitem__(self, key):
        return self.data[key]


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as exc:  # the comparison is the point: type and text
        return (type(exc), str(exc))


SPREAD_CASES = [
    ((1, 2), "m", {"a": 1}, {"b": 2}),
    ((), "m", {}, {}),
    ((), "m", {"model": "other"}, {}),  # the keyword given twice
    ((), "m", {"a": 1}, {"a": 2}),  # across the two mappings
    ((), "m", KeysOnly({"x": 1}), {"y": 2}),
    ((), "m", KeysOnly({"x": 1}), KeysOnly({"x": 2})),
    ((), "m", 5, {}),  # not a mapping
    ((), "m", {}, [("a", 1)]),  # pairs are not a mapping for **
    ((), "m", {1: 2}, {}),  # keys must be strings
    (5, "m", {}, {}),  # * of a non-iterable
    (iter([7, 8]), "m", {}, {}),  # * of an iterator
]


@pytest.mark.parametrize("args, model, first, second", SPREAD_CASES)
def test_call_with_star_and_double_star_matches_the_host(tk, args, model, first, second):
    ours = outcome(lambda: tk.call_spread(target, args, model, first, second))
    if isinstance(args, type(iter([]))):
        args = iter([7, 8])
    theirs = outcome(lambda: target(*args, model=model, **first, **second))
    assert ours == theirs


def test_call_names_bound_methods_and_builtins_like_the_host(tk):
    class Client:
        def create(self, **kwargs):
            return kwargs

    c = Client()
    with pytest.raises(TypeError) as ours:
        tk.call_spread(c.create, (), "m", {"model": 1}, {})
    with pytest.raises(TypeError) as theirs:
        c.create(model="m", **{"model": 1})
    assert str(ours.value) == str(theirs.value)
    with pytest.raises(TypeError, match=r"^len\(\) got multiple values"):
        tk.call_spread(len, (), "m", {"model": 1}, {})


def test_call_keeps_positional_order_and_skips_a_none_mapping(tk):
    assert tk.call_positional_then_star(target, 1, (2, 3)) == ((1, 2, 3), {"tail": "t"})
    assert tk.call_spread(target, (), "m", None, {"k": 1}) == ((), {"model": "m", "k": 1})


def test_environment_is_read_through_os_environ(tk, monkeypatch):
    monkeypatch.delenv("QUENLO_TK_VAR", raising=False)
    assert tk.read_env("QUENLO_TK_VAR") == "<unset>"
    assert tk.read_env_or("QUENLO_TK_VAR", None) is None
    monkeypatch.setenv("QUENLO_TK_VAR", "")  # set to the empty text is set
    assert tk.read_env("QUENLO_TK_VAR") == ""
    monkeypatch.setenv("QUENLO_TK_VAR", "x")
    assert tk.read_env_or("QUENLO_TK_VAR", "d") == "x"
    monkeypatch.setattr(os, "environ", {"QUENLO_TK_VAR": "replaced"})
    assert tk.read_env("QUENLO_TK_VAR") == "replaced"


def test_optional_library_loads_modules_and_names(tk):
    assert tk.load_library("json", "json", "X") is sys.modules["json"]
    assert tk.load_library("os.path", "os", "X") is os.path
    assert tk.load_library("json", "json", "X", "dumps") is sys.modules["json"].dumps


@pytest.mark.parametrize("setup, module, attr, cause_text", [
    (None, "quenlo_no_such_library", None, "No module named 'quenlo_no_such_library'"),
    ("hidden", "json", None, "import of json halted; None in sys.modules"),
    (None, "json", "no_such_name", "cannot import name 'no_such_name' from 'json'"),
])
def test_optional_library_missing_is_a_chained_import_error(tk, monkeypatch, setup, module, attr, cause_text):
    if setup == "hidden":
        monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError) as info:
        tk.load_library(module, "pkg-name", "SomeAdapter", attr)
    err = info.value
    assert type(err) is ImportError and str(err) == "Install 'pkg-name' to use SomeAdapter."
    assert isinstance(err.__cause__, ImportError) and str(err.__cause__) == cause_text
    assert err.__suppress_context__


def test_optional_library_message_override_and_retry(tk, monkeypatch):
    with pytest.raises(ImportError, match=r"^Install 'transformers' and 'torch' to use P\.$"):
        tk.load_library("quenlo_fake_lib", "transformers", "P", None, "Install 'transformers' and 'torch' to use P.")
    # A failed import is not remembered: once the library appears, the next load finds it.
    fake = types.ModuleType("quenlo_fake_lib")
    monkeypatch.setitem(sys.modules, "quenlo_fake_lib", fake)
    assert tk.load_library("quenlo_fake_lib", "x", "P") is fake


def test_optional_library_passes_other_import_failures(tk, monkeypatch):
    real_import = builtins.__import__

    def broken(name, *args, **kwargs):
        if name == "quenlo_broken_lib":
            raise RuntimeError("library init failed")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", broken)
    with pytest.raises(RuntimeError, match="library init failed"):
        tk.load_library("quenlo_broken_lib", "x", "P")


def test_globals_are_read_live_then_builtins(tk, monkeypatch):
    assert tk.live_counter() == 0
    monkeypatch.setattr(tk, "COUNTER", 5)
    assert tk.live_counter() == 5
    assert tk.live_global("len") is len
    monkeypatch.setattr(builtins, "quenlo_tk_builtin", "b", raising=False)
    assert tk.live_global("quenlo_tk_builtin") == "b"
    with pytest.raises(NameError, match="^name 'nowhere' is not defined$"):
        tk.live_global("nowhere")
    assert tk.name_literal_is_interned()


def test_bindings_carry_data(tk):
    assert tk.Registries.first() == "one" and tk.Registries.second() == "two"
    assert str(inspect.signature(tk.Registries.first)) == "()"
    payload = object()
    fn = tk.make_carrying(payload, "(x)")
    assert fn(3) == (payload, 3)
    with pytest.raises(TypeError, match=r"^carrying\(\) missing 1 required positional argument: 'x'$"):
        fn()


def test_a_function_releases_what_it_holds(tk):
    payload = type("Payload", (), {})()
    before = sys.getrefcount(payload)
    fn = tk.make_carrying(payload, "(x)")
    assert sys.getrefcount(payload) == before + 1
    del fn
    assert sys.getrefcount(payload) == before
    # A cycle through the carried object (which refers back to the function) is collected.
    holder = type("Holder", (), {})()
    fn = tk.make_carrying(holder, "(x)")
    holder.fn = fn
    alive = weakref.ref(holder)
    del holder, fn
    gc.collect()
    assert alive() is None


def test_operations_without_a_body(tk):
    Contract = tk.Contract
    with pytest.raises(TypeError, match="abstract") as info:
        Contract()
    assert "arun" in str(info.value) and "check" in str(info.value)
    assert asyncio.iscoroutinefunction(Contract.arun) and not asyncio.iscoroutinefunction(Contract.check)
    assert str(inspect.signature(Contract.arun)) == "(self, state, *, limit: 'int' = 3) -> 'None'"
    assert Contract.check.__doc__ == "Check one value."

    class Impl(Contract):
        def check(self, value):
            return super().check(value)

        async def arun(self, state, *, limit=3):
            return await super().arun(state, limit=limit)

    impl = Impl()
    assert impl.check(1) is None
    assert asyncio.run(impl.arun("s", limit=1)) is None
    with pytest.raises(TypeError, match=r"^Contract\.check\(\) missing 1 required positional argument: 'value'$"):
        Contract.check(impl)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'other'"):
        Contract.arun(impl, 1, other=2)
    assert tk.Shape.area(None) is None
    assert asyncio.run(tk.Shape.aresize(None, 2.0)) is None
    assert "__isabstractmethod__" not in vars(tk.Shape.area)


@pytest.mark.parametrize("package, expected", [
    ("_quenlo_testing.surface", ["ALPHA", "BETA", "GAMMA"]),
    ("_quenlo_testing.surface_reordered", ["GAMMA", "ALPHA", "BETA"]),
])
def test_package_reexports_and_sets_all_from_one_list(ext, package, expected):
    pkg = importlib.import_module(package)
    a = importlib.import_module("_quenlo_testing.surface_a")
    b = importlib.import_module("_quenlo_testing.surface_b")
    assert pkg.__all__ == expected
    assert pkg.ALPHA is a.ALPHA and pkg.BETA is a.BETA and pkg.GAMMA is b.GAMMA


def test_package_whose_all_names_something_it_does_not_import_fails_at_load(ext):
    with pytest.raises(ImportError, match="__all__ does not list exactly the names it imports"):
        importlib.import_module("_quenlo_testing.surface_broken")
    assert "_quenlo_testing.surface_broken" not in sys.modules


def test_compat_entry_points(tk):
    import copy
    import copyreg

    class Base:
        def hook(self):
            pass

    class Child(Base):
        pass

    async def coroutine_function():
        pass

    def plain():
        pass

    plain.tag = 1
    obj = Child()
    obj.x = 1
    got = tk.compat_probe(Child, "hook", obj, coroutine_function)
    assert got["type_lookup"] is Base.__dict__["hook"]
    assert got["instance_dict"] is obj.__dict__ and got["instance_dict"] == {"x": 1}
    assert "hook" not in got["type_dict"] and got["type_dict"]["__module__"] == __name__
    assert got["function_dict"] is None and got["is_async_def"]
    assert tk.compat_probe(int, "no_such_name", 1, plain)["type_lookup"] is None
    builtin = tk.compat_probe(list, "append", [], plain)
    assert builtin["type_dict"]["append"] is list.__dict__["append"] and builtin["instance_dict"] is None
    assert builtin["function_dict"] == {"tag": 1} and not builtin["is_async_def"]
    d = copy._deepcopy_dispatch
    assert got["copy"] == (copy.deepcopy, d, copy._deepcopy_atomic, d[list], d[tuple], d[dict], copy._reconstruct,
                           copy.Error, copyreg.dispatch_table)

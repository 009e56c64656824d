"""rt::deep_copy beside copy.deepcopy: the same copies, the same sharing, the same errors, and
every hook the copy module honours (its dispatch table, __deepcopy__, copyreg, __reduce_ex__,
__reduce__), also when the memo is the caller's. Deep data and the recursion limit are covered
through the graph's stream copies (tests/application/graph/test_stream_copies.py)."""
import collections
import copy
import copyreg
import dataclasses
import enum

import pytest


@pytest.fixture(scope="module")
def dc(ext):
    import _quenlo_testing.deep_copy as module

    return module


class Color(enum.Enum):
    RED = 1


@dataclasses.dataclass
class Point:
    x: int
    items: list


class Plain:
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def __repr__(self):
        return f"Plain({self.__dict__!r})"


@dataclasses.dataclass(slots=True)
class Slotted:
    v: list


class WithState(Plain):
    def __getstate__(self):
        return {"from_getstate": True}


class SetState(Plain):
    def __setstate__(self, state):
        self.__dict__.update(state, restored=True)


class InstanceHook(Plain):
    pass


class NewArgs:
    def __new__(cls, tag):
        obj = super().__new__(cls)
        obj.tag = tag
        return obj

    def __getnewargs__(self):
        return (self.tag + "!",)

    def __repr__(self):
        return f"NewArgs({self.tag!r})"


class Nested:
    """__deepcopy__ that copies its parts with copy.deepcopy and the memo it was handed."""

    def __init__(self, part):
        self.part = part

    def __deepcopy__(self, memo):
        return Nested(copy.deepcopy(self.part, memo))

    def __repr__(self):
        return f"Nested({self.part!r})"


class AsStr:
    def __reduce__(self):
        return "AsStr"  # a global name: the object is its own copy


class ListSub(list):
    pass


class DictSub(dict):
    pass


def instance_with_hook():
    o = InstanceHook(a=[1])
    o.__reduce_ex__ = lambda protocol: (InstanceHook, (), {"hooked": protocol})
    return o


def shared():
    part = [1, [2]]
    loop = []
    loop.append(loop)
    t = (part, "x")
    return {"a": part, "b": part, "loop": loop, "t": t, "t2": t, "atoms": (1, "a", None, b"b", 2.5, Color.RED)}


VALUES = {
    "atoms": lambda: [None, True, 1, 2.5, 1j, "s", b"b", Ellipsis, NotImplemented, len, Point, Color.RED],
    "shared and cycles": shared,
    "tuple of atoms stays itself": lambda: {"t": (1, ("a", None))},
    "tuple through a cycle": lambda: (lambda l: (l.append((l,)), l)[1])([]),
    "plain instances": lambda: [Plain(a=[1], b={"k": (2, [3])}), Plain()],
    "dataclass": lambda: [Point(1, [2]), Point(1, [2])],
    "slots": lambda: [Slotted([1])],
    "getstate": lambda: [WithState(a=1)],
    "setstate": lambda: [SetState(a=[1])],
    "instance reduce_ex": lambda: [instance_with_hook()],
    "getnewargs": lambda: [NewArgs("t")],
    "nested deepcopy": lambda: (lambda p: [Nested(p), p])([1, 2]),
    "reduce to str": lambda: [AsStr()],
    "subclasses": lambda: [ListSub([[1]]), DictSub(k=[1]), collections.OrderedDict(a=[1])],
    "defaultdict": lambda: collections.defaultdict(list, {"k": [1]}),
    "sets": lambda: [{1, 2}, frozenset({3})],
}


def shape(x, seen=None):
    """The copy's structure: types, values and which positions are the same object."""
    seen = {} if seen is None else seen
    if id(x) in seen:
        return ("same as", seen[id(x)])
    seen[id(x)] = len(seen)
    if isinstance(x, (list, tuple)):
        return (type(x), [shape(v, seen) for v in x])
    if isinstance(x, dict):
        return (type(x), [(k, shape(v, seen)) for k, v in x.items()])
    if hasattr(x, "__dict__") and not isinstance(x, type) and not callable(x):
        return (type(x), shape(vars(x), seen))
    return (type(x), repr(x))


@pytest.mark.parametrize("name", sorted(VALUES))
def test_copies_as_copy_deepcopy_does(dc, name):
    x = VALUES[name]()
    ours, reference = dc.deep_copy(x), copy.deepcopy(x)
    assert shape(ours) == shape(reference)
    # What is copied and what is the object itself, position by position.
    assert [a is b for a, b in zip(flatten(ours), flatten(x))] == [a is b for a, b in zip(flatten(reference), flatten(x))]


def flatten(x, out=None, seen=None):
    out, seen = ([] if out is None else out), (set() if seen is None else seen)
    out.append(x)
    if id(x) in seen:
        return out
    seen.add(id(x))
    if isinstance(x, (list, tuple)):
        for v in x:
            flatten(v, out, seen)
    elif isinstance(x, dict):
        for v in x.values():
            flatten(v, out, seen)
    elif hasattr(x, "__dict__") and not isinstance(x, type) and not callable(x):
        flatten(vars(x), out, seen)
    return out


def test_a_callers_memo_is_used_and_filled_as_deepcopy_fills_it(dc):
    part, keep = [1], [2]
    x = {"p": part, "q": [part]}
    outer = [x, keep]
    ours_memo, reference_memo = {id(keep): "kept"}, {id(keep): "kept"}
    ours, reference = dc.deep_copy(outer, ours_memo), copy.deepcopy(outer, reference_memo)
    assert ours == reference == [{"p": [1], "q": [[1]]}, "kept"]
    assert ours[0]["p"] is ours[0]["q"][0]
    assert set(ours_memo) - {id(ours_memo)} == set(reference_memo) - {id(reference_memo)}
    # the keep-alive list under the memo's own id holds the originals, in the same order
    assert ours_memo[id(ours_memo)] == [part, x["q"], x, outer] == reference_memo[id(reference_memo)]
    # a second copy with the same memo hands back the first one's objects
    assert dc.deep_copy(x, ours_memo) is ours[0]


def test_a_memo_that_is_not_a_dict_goes_to_copy_deepcopy(dc):
    class Memo(dict):
        pass

    memo = Memo()
    x = [[1]]
    y = dc.deep_copy(x, memo)
    assert y == x and y is not x and memo[id(x)] is y


def test_the_copy_modules_tables_are_read_at_every_copy(dc, monkeypatch):
    class Registered:
        def __init__(self, v):
            self.v = v

    class Dispatched(Registered):
        pass

    monkeypatch.setitem(copyreg.dispatch_table, Registered, lambda o: (Registered, (o.v * 10,)))
    monkeypatch.setitem(copy._deepcopy_dispatch, Dispatched, lambda o, memo: "dispatched")
    monkeypatch.setitem(copy._deepcopy_dispatch, list, lambda o, memo: "list copier")
    out = dc.deep_copy({"r": Registered(1), "d": Dispatched(2), "l": [1]})
    assert out["r"].v == 10 and out["d"] == "dispatched" and out["l"] == "list copier"


class Shown(type):
    def __str__(cls):
        return "str of the class"

    def __repr__(cls):
        return "repr of the class"


class Uncopyable(metaclass=Shown):
    __reduce_ex__ = None
    __reduce__ = None


class BadReduce:
    def __reduce_ex__(self, protocol):
        return 7


class Exploding:
    def __deepcopy__(self, memo):
        raise ValueError("no copy")


@pytest.mark.parametrize("make", [Uncopyable, BadReduce, Exploding, lambda: {"k": [Exploding()]}],
                         ids=["uncopyable", "bad reduce value", "hook raises", "nested failure"])
def test_failures_are_copy_deepcopys(dc, make):
    x = make()
    with pytest.raises(Exception) as reference:
        copy.deepcopy(x)
    with pytest.raises(Exception) as ours:
        dc.deep_copy(x)
    assert (type(ours.value), str(ours.value)) == (type(reference.value), str(reference.value))


def test_deep_copy_by_copies_only_for_the_copy_modules_deepcopy(dc):
    x = [[1]]
    y = dc.deep_copy_by(copy.deepcopy, x)
    assert y == x and y[0] is not x[0]
    seen = []
    assert dc.deep_copy_by(lambda v: seen.append(v) or "replaced", x) == "replaced" and seen == [x]

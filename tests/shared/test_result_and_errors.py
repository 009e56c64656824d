import dataclasses
import subprocess
import sys

import pytest

from quenlo.shared import errors
from quenlo.shared.result import Err, Ok, Result


def test_ok_and_err_are_frozen_generic_records():
    assert Ok(1) == Ok(1) and hash(Ok(1)) == hash(Ok(1))
    assert Ok(1) != Ok(2) and Ok(1) != Err(1)
    assert repr(Ok(3)) == "Ok(value=3)" and repr(Err("e")) == "Err(error='e')"
    assert {Ok("k"): 1}[Ok("k")] == 1
    with pytest.raises(TypeError):
        hash(Ok([1]))
    ok = Ok(1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        ok.value = 2
    assert ok.value == 1
    for bad in ((), (1, 2)):
        with pytest.raises(TypeError):
            Ok(*bad)
    assert Ok[int]("not checked").value == "not checked"
    assert Ok.__annotations__ == {"value": "T"} and Err.__annotations__ == {"error": "E"}
    assert Result.__args__[0].__origin__ is Ok and Result.__args__[1].__origin__ is Err


def test_results_match_by_class_pattern():
    def which(r):
        match r:
            case Ok(v):
                return ("ok", v)
            case Err(e):
                return ("err", e)

    assert which(Ok(5)) == ("ok", 5)
    assert which(Err("x")) == ("err", "x")


def test_err_is_not_raisable():
    with pytest.raises(TypeError):
        raise Err(ValueError("x"))
    with pytest.raises(ValueError):
        raise Err(ValueError("x")).error


def test_results_pickle_by_module_path_across_processes():
    import pickle

    blob = pickle.dumps(Ok([1, Err("e")]))
    code = "import pickle,sys; r = pickle.loads(sys.stdin.buffer.read()); print(type(r).__module__, r)"
    out = subprocess.run([sys.executable, "-c", code], input=blob, capture_output=True, check=True).stdout
    assert out.decode().strip() == "quenlo.shared.result Ok(value=[1, Err(error='e')])"


@pytest.mark.parametrize(
    "name, base, doc",
    [
        ("QuenloError", Exception, "Base error for all quenlo failures."),
        ("GraphConfigError", errors.ConfigError, "Invalid graph structure detected at compile time."),
        ("GraphRecursionError", errors.GraphError, "Graph exceeded max_steps without reaching END."),
        ("RegistryError", errors.QuenloError, "Unknown name in a TypedRegistry lookup."),
        ("CheckpointError", errors.QuenloError, "Checkpointer I/O failure."),
    ],
)
def test_error_tree(name, base, doc):
    cls = getattr(errors, name)
    assert cls.__bases__ == (base,) and cls.__doc__ == doc and cls.__module__ == "quenlo.shared.errors"
    assert str(cls("message")) == "message" and str(cls()) == ""


def test_error_hierarchy_catching():
    assert issubclass(errors.GraphConfigError, errors.QuenloError)
    assert not issubclass(errors.RegistryError, errors.ConfigError)
    names = [n for n in vars(errors) if n.endswith("Error")]
    assert len(names) == 16

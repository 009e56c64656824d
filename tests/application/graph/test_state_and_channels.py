import copy
import dataclasses
import pickle
import typing

import pytest

from quenlo.application.graph import (
    IndexingContext,
    RAGState,
    add_messages,
    append,
    extend,
    merge_dict,
    merge_state,
    overwrite,
)
from quenlo.application.graph.state import _get_reducer
from quenlo.domain.entities.chunk import Chunk
from quenlo.domain.entities.config import AgentConfig
from quenlo.domain.entities.query import MetadataFilter, Query, QueryContext
from quenlo.shared.events import PipelineWarning


def make_state(**kw):
    return RAGState(query_context=QueryContext(query=Query(text="what?")),
                    agent_config=AgentConfig(name="a", prompt_name="p"), **kw)


@pytest.mark.parametrize(
    "reducer,old,new,expected",
    [
        (overwrite, [1], None, None),
        (append, [1, 2], [3], [1, 2, [3]]),
        (extend, [1, 2], [3], [1, 2, 3]),
        (extend, [1], "ab", [1, "a", "b"]),
        (extend, (1,), iter([2]), [1, 2]),
        (add_messages, [{"role": "user"}], [{"role": "assistant"}], [{"role": "user"}, {"role": "assistant"}]),
        (merge_dict, {"a": 1, "b": 2}, {"b": 3, "c": 4}, {"a": 1, "b": 3, "c": 4}),
    ],
)
def test_reducers(reducer, old, new, expected):
    old_copy = copy.deepcopy(old) if not hasattr(old, "__next__") else None
    out = reducer(old, new)
    assert out == expected
    if reducer is merge_dict:
        assert list(out) == ["a", "b", "c"]
    if reducer is overwrite:
        assert out is new
    elif old_copy is not None:
        assert old == old_copy and out is not old


@pytest.mark.parametrize(
    "reducer,old,new,message",
    [
        (append, 5, 1, "Value after * must be an iterable, not int"),
        (extend, [1], None, "Value after * must be an iterable, not NoneType"),
        (merge_dict, {}, [1], "'list' object is not a mapping"),
    ],
)
def test_reducers_fail_as_unpacking_does(reducer, old, new, message):
    with pytest.raises(TypeError) as info:
        reducer(old, new)
    assert str(info.value) == message


def test_rag_state_defaults_and_annotations():
    a, b = make_state(), make_state()
    assert (a.metadata_filter, a.answer, a.structured_answer, a.stream_gen) == (None,) * 4
    assert (a.low_confidence, a.retry_count) == (False, 0)
    for name in ("chunks", "reranker_scores", "warnings", "parallel_results", "extra"):
        assert getattr(a, name) == getattr(b, name) and getattr(a, name) is not getattr(b, name)
    assert [f.name for f in dataclasses.fields(RAGState)] == [
        "query_context", "agent_config", "metadata_filter", "chunks", "reranker_scores", "answer",
        "structured_answer", "stream_gen", "low_confidence", "retry_count", "warnings", "parallel_results", "extra"]
    assert RAGState.__annotations__["parallel_results"] == "Annotated[list[AgentResponse | Exception], extend]"
    assert RAGState.__module__ == "quenlo.application.graph.state"
    hints = typing.get_type_hints(RAGState, include_extras=True)
    assert typing.get_args(hints["chunks"]) == (list[Chunk], extend)
    with pytest.raises(TypeError):
        hash(a)
    assert [f.name for f in dataclasses.fields(IndexingContext)] == [
        "collection", "documents", "chunks", "embeddings", "warnings", "extra"]
    assert IndexingContext("c").documents == [] and IndexingContext.__doc__.splitlines()[0] == (
        "State for indexing pipeline runs.")


def test_reducer_lookup():
    assert [f.name for f in dataclasses.fields(RAGState) if _get_reducer(RAGState, f.name) is extend] == [
        "chunks", "warnings", "parallel_results"]
    assert _get_reducer(RAGState, "answer") is overwrite and _get_reducer(RAGState, "nope") is overwrite
    assert all(_get_reducer(IndexingContext, f.name) is overwrite for f in dataclasses.fields(IndexingContext))

    def pick(old, new):
        return old

    @dataclasses.dataclass
    class Custom:
        texts: typing.Annotated[int, "doc", 3]
        fn: typing.Annotated[int, "doc", pick, append]
        wrapped: typing.Optional[typing.Annotated[int, pick]] = None

    assert _get_reducer(Custom, "texts") is overwrite and _get_reducer(Custom, "fn") is pick
    assert _get_reducer(Custom, "wrapped") is overwrite

    @dataclasses.dataclass
    class Broken:
        x: "NoSuchName"  # noqa: F821

    assert _get_reducer(Broken, "x") is overwrite


def test_merge_state():
    c1, c2 = Chunk(id="1", content="a", document_id="d"), Chunk(id="2", content="b", document_id="d")
    state = make_state(chunks=[c1, c2], answer="x")
    merged = merge_state(RAGState, state, state)
    assert merged is not state and merged.chunks == [c1, c2, c1, c2] and state.chunks == [c1, c2]
    assert merged.extra is state.extra

    w1, w2 = PipelineWarning("one", "S"), PipelineWarning("two", "S")
    base = make_state(warnings=[w1], answer="old", metadata_filter=MetadataFilter())
    update = make_state(warnings=[w2])
    merged = merge_state(RAGState, base, update)
    assert merged.warnings == [w1, w2] and merged.answer is None and merged.metadata_filter is None
    assert base.answer == "old" and base.warnings == [w1] and update.warnings == [w2]

    with pytest.raises(AttributeError):
        merge_state(RAGState, base, object())
    with pytest.raises(TypeError):
        merge_state(dict, {}, {})
    with pytest.raises(TypeError):
        merge_state(RAGState, base, make_state(chunks=None))
    assert base.chunks == [] and base.answer == "old"


def test_merge_state_follows_the_class_and_its_annotations_as_they_are_now(monkeypatch):
    import gc
    import weakref

    import quenlo.application.graph.state as state_module

    def first(old, new):
        return "first"

    def second(old, new):
        return "second"

    def record(reducer):
        @dataclasses.dataclass
        class S:
            x: typing.Annotated[int, reducer] = 0
            y: int = 0

        return S

    A = record(first)
    assert merge_state(A, A(1, 2), A(3, 4)) == A("first", 4)
    B = record(second)  # the same name and module: a new class is resolved afresh
    assert merge_state(B, B(), B()).x == "second" and merge_state(A, A(), A()).x == "first"
    A.__annotations__ = {"x": typing.Annotated[int, second], "y": int}
    assert merge_state(A, A(), A()).x == "second"
    monkeypatch.setattr(state_module, "overwrite", lambda old, new: ("overwritten", old, new))
    assert merge_state(A, A(1, 2), A(3, 4)).y == ("overwritten", 2, 4)
    monkeypatch.setattr(state_module, "_get_reducer", lambda cls, name: lambda old, new: (name, old, new))
    assert merge_state(A, A(1, 2), A(3, 4)) == A(("x", 1, 3), ("y", 2, 4))
    gone = weakref.ref(B)
    del B
    gc.collect()
    assert gone() is None


def test_state_pickles_by_module_path_and_deep_copies():
    state = make_state(chunks=[Chunk(id="1", content="a", document_id="d")], answer="yes")
    data = pickle.dumps(state)
    assert b"quenlo.application.graph.state" in data and b"RAGState" in data
    assert pickle.loads(data) == state
    clone = copy.deepcopy(state)
    assert clone == state and clone.chunks[0] is not state.chunks[0]

    async def pieces():
        yield "x"

    live = make_state(stream_gen=pieces())
    with pytest.raises(TypeError):
        copy.deepcopy(live)
    with pytest.raises(TypeError):
        pickle.dumps(live)

"""What every entity record shares: the host's dataclass behaviour, the field contract and a
stored format that names the classes by module path."""
import base64
import copy
import dataclasses
import importlib
import pickle
import subprocess
import sys
import textwrap

import pytest

REQUIRED = dataclasses.MISSING
FRESH_DICT, FRESH_LIST = "fresh dict", "fresh list"

# module, class, docstring (None: the dataclass default), fields as (name, annotation, default)
RECORDS = [
    ("quenlo.domain.entities.document", "Document", "A source document before chunking. Value object.",
     [("id", "str", REQUIRED), ("content", "str", REQUIRED), ("metadata", "dict", FRESH_DICT)]),
    ("quenlo.domain.entities.chunk", "Chunk", "A retrieved or indexed text chunk. Value object.",
     [("id", "str", REQUIRED), ("content", "str", REQUIRED), ("document_id", "str", REQUIRED),
      ("score", "float", 0.0), ("metadata", "dict", FRESH_DICT)]),
    ("quenlo.domain.entities.query", "MetadataFilter", "Filter applied to vector store searches. Value object.",
     [("must", "dict[str, Any]", FRESH_DICT), ("should", "dict[str, Any]", FRESH_DICT),
      ("must_not", "dict[str, Any]", FRESH_DICT)]),
    ("quenlo.domain.entities.query", "Query", "The user's question with optional context. Value object.",
     [("text", "str", REQUIRED), ("metadata_filter", "Optional[MetadataFilter]", None),
      ("session_id", "Optional[str]", None), ("extra", "dict[str, Any]", FRESH_DICT)]),
    ("quenlo.domain.entities.query", "QueryContext",
     "Wraps a Query with session-level context for pipeline/graph execution.",
     [("query", "Query", REQUIRED), ("session_id", "Optional[str]", None),
      ("history", "list[dict[str, str]]", FRESH_LIST)]),
    ("quenlo.domain.entities.config", "RetrievalConfig", None,
     [("top_k", "int", 20), ("top_n", "int", 5), ("score_threshold", "float", 0.45), ("min_results", "int", 1)]),
    ("quenlo.domain.entities.config", "OutputConfig", None,
     [("schema", "Optional[Type[BaseModel]]", None), ("mode", "OutputMode", "OutputMode.OFF")]),
    ("quenlo.domain.entities.config", "MemoryConfig", None,
     [("summary_prompt", "str", "memory-summarizer-v1"), ("max_turns_before_summary", "int", 6)]),
    ("quenlo.domain.entities.config", "AgentConfig", None,
     [("name", "str", REQUIRED), ("prompt_name", "str", REQUIRED), ("retrieval", "RetrievalConfig", "fresh RetrievalConfig"),
      ("output", "OutputConfig", "fresh OutputConfig"), ("memory", "Optional[MemoryConfig]", None),
      ("stream", "bool", False), ("accept_agent_input", "bool", False)]),
    ("quenlo.domain.entities.reranker_config", "RerankerConfig",
     "Configuration for any reranker.\nSRP: holds reranking parameters. Does NOT execute logic.",
     [("top_n", "int", 5), ("score_threshold", "float", 0.0), ("model", "str", "")]),
    ("quenlo.domain.entities.response", "AgentResponse", "The final output produced by a RAGAgent run.",
     [("output", "Optional[str | BaseModel]", None), ("structured", "Optional[BaseModel]", None),
      ("chunks", "list", FRESH_LIST), ("warnings", "list", FRESH_LIST), ("metadata", "dict[str, Any]", FRESH_DICT)]),
    ("quenlo.domain.entities.prompt", "PromptTemplate", "A named prompt template with variable placeholders.",
     [("name", "str", REQUIRED), ("template", "str", REQUIRED), ("variables", "list[str]", FRESH_LIST)]),
    ("quenlo.domain.entities.route", "RouteDecision", "The routing key and optional reasoning from a router.",
     [("key", "str", REQUIRED), ("reasoning", "Optional[str]", None)]),
]
IDS = [r[1] for r in RECORDS]


def record_class(module, name):
    return getattr(importlib.import_module(module), name)


def required_args(fields):
    return [f"{name}-value" for name, _, default in fields if default is REQUIRED]


def build(module, name, fields):
    return record_class(module, name)(*required_args(fields))


@pytest.mark.parametrize("module,name,doc,fields", RECORDS, ids=IDS)
def test_fields_annotations_and_defaults(module, name, doc, fields):
    cls = record_class(module, name)
    assert cls.__module__ == module and cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert dataclasses.is_dataclass(cls)
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == [(n, a) for n, a, _ in fields]
    instance = build(module, name, fields)
    for field_name, _, default in fields:
        value = getattr(instance, field_name)
        if default is REQUIRED:
            assert value == f"{field_name}-value"
        elif default == FRESH_DICT:
            assert value == {} and type(value) is dict
        elif default == FRESH_LIST:
            assert value == [] and type(value) is list
        elif isinstance(default, str) and default.startswith(("fresh ", "OutputMode.")):
            continue  # checked in test_config
        else:
            assert value == default and type(value) is type(default)
    if doc is not None:
        assert cls.__doc__ == doc


@pytest.mark.parametrize("module,name,doc,fields", RECORDS, ids=IDS)
def test_annotation_texts_resolve_in_their_module(module, name, doc, fields):
    import typing

    hints = typing.get_type_hints(record_class(module, name))
    assert list(hints) == [n for n, _, _ in fields]


@pytest.mark.parametrize("module,name,doc,fields", RECORDS, ids=IDS)
def test_default_containers_are_fresh_per_instance(module, name, doc, fields):
    a, b = build(module, name, fields), build(module, name, fields)
    assert a == b and a is not b
    for field_name, _, default in fields:
        if default in (FRESH_DICT, FRESH_LIST) or str(default).startswith("fresh "):
            assert getattr(a, field_name) is not getattr(b, field_name), field_name


@pytest.mark.parametrize("module,name,doc,fields", RECORDS, ids=IDS)
def test_unhashable_mutable_unordered(module, name, doc, fields):
    a, b = build(module, name, fields), build(module, name, fields)
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)
    with pytest.raises(TypeError):
        {a}
    with pytest.raises(TypeError):
        a < b
    first = fields[0][0]
    setattr(a, first, "changed")
    assert getattr(a, first) == "changed"
    assert a != b
    setattr(b, first, "changed")
    assert a == b


@pytest.mark.parametrize("module,name,doc,fields", RECORDS, ids=IDS)
def test_positional_and_keyword_construction_store_objects_unchanged(module, name, doc, fields):
    cls = record_class(module, name)
    values = [object() for _ in fields]
    by_position = cls(*values)
    by_keyword = cls(**{n: v for (n, _, _), v in zip(fields, values)})
    for (field_name, _, _), value in zip(fields, values):
        assert getattr(by_position, field_name) is value
        assert getattr(by_keyword, field_name) is value
    assert by_position == by_keyword
    assert repr(by_position).startswith(f"{name}({fields[0][0]}=")
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        cls(*required_args(fields), nope=1)
    with pytest.raises(TypeError):
        cls(*values, "one too many")


@pytest.mark.parametrize("module,name,doc,fields", [r for r in RECORDS if r[3][0][2] is REQUIRED],
                         ids=[r[1] for r in RECORDS if r[3][0][2] is REQUIRED])
def test_missing_required_field_is_a_type_error(module, name, doc, fields):
    with pytest.raises(TypeError, match=f"missing .*'{fields[0][0]}'"):
        record_class(module, name)()


def sample_records():
    from quenlo.domain.entities.chunk import Chunk
    from quenlo.domain.entities.config import AgentConfig, MemoryConfig, OutputMode, RetrievalConfig
    from quenlo.domain.entities.document import Document
    from quenlo.domain.entities.prompt import PromptTemplate
    from quenlo.domain.entities.query import MetadataFilter, Query, QueryContext
    from quenlo.domain.entities.reranker_config import RerankerConfig
    from quenlo.domain.entities.response import AgentResponse
    from quenlo.domain.entities.route import RouteDecision

    shared_meta = {"lang": "en", "tags": ["a", "b"]}
    chunks = [Chunk("c1", "alpha", "d1", 0.9, shared_meta), Chunk("c2", "beta", "d1", metadata=shared_meta)]
    query = Query("what?", MetadataFilter(must={"lang": "en"}, must_not={"draft": True}), "s1", {"k": 1})
    config = AgentConfig("agent", "prompt", RetrievalConfig(7), memory=MemoryConfig(), stream=True)
    config.output.mode = OutputMode.BEST_EFFORT
    return [
        Document("d1", "alpha beta", {"src": "x"}),
        chunks,
        QueryContext(query, "s1", [{"role": "user", "content": "hi"}]),
        config,
        RerankerConfig(3, 0.2, "m"),
        AgentResponse("answer", None, chunks, [], {"error": "none"}),
        PromptTemplate("p", "Hello {name}", ["name"]),
        RouteDecision("k", "because"),
    ]


def test_deepcopy_gives_equal_independent_records_and_keeps_sharing():
    records = sample_records()
    copied = copy.deepcopy(records)
    assert copied == records
    chunks = copied[1]
    assert chunks[0] is not records[1][0]
    assert chunks[0].metadata is chunks[1].metadata  # sharing inside the copy survives
    chunks[0].metadata["lang"] = "fr"
    assert records[1][0].metadata["lang"] == "en"
    assert copied[5].chunks is chunks


def test_records_round_trip_through_pickle_in_a_fresh_interpreter():
    # Checkpoints are written by one process and read by another: the pickle must name each
    # class by its module path, and a new interpreter must find it there without help.
    records = sample_records()
    payload = base64.b64encode(pickle.dumps(records)).decode()
    child = textwrap.dedent(
        """
        import base64, pickle, sys
        assert not any(name.startswith("quenlo") for name in sys.modules)
        records = pickle.loads(base64.b64decode(sys.stdin.read()))
        chunk = records[1][0]
        assert type(chunk).__module__ == "quenlo.domain.entities.chunk", type(chunk)
        assert records[1][0].metadata is records[1][1].metadata
        chunk.metadata["seen_by_child"] = True
        sys.stdout.write(base64.b64encode(pickle.dumps(records)).decode())
        """
    )
    done = subprocess.run([sys.executable, "-c", child], input=payload, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    back = pickle.loads(base64.b64decode(done.stdout))
    assert back[1][0].metadata.pop("seen_by_child") is True
    assert back == records
    assert back[5].chunks[0] is back[1][0]


@pytest.mark.parametrize("module,name,doc,fields", RECORDS, ids=IDS)
def test_pickle_names_the_defining_module(module, name, doc, fields):
    data = pickle.dumps(build(module, name, fields), protocol=0)
    assert f"{module}\n{name}".encode() in data

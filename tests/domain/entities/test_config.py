"""Agent configuration records and the output-mode enumeration."""
import enum
import pickle

import pytest

from quenlo.domain.entities.config import AgentConfig, MemoryConfig, OutputConfig, OutputMode, RetrievalConfig
from quenlo.domain.entities.reranker_config import RerankerConfig


def test_agent_config_defaults():
    config = AgentConfig("agent", "system-prompt")
    assert (config.name, config.prompt_name) == ("agent", "system-prompt")
    assert config.retrieval == RetrievalConfig(20, 5, 0.45, 1)
    assert config.output.schema is None and config.output.mode is OutputMode.OFF
    assert config.memory is None
    assert config.stream is False and config.accept_agent_input is False


def test_nested_defaults_are_made_per_record():
    a, b = AgentConfig("a", "p"), AgentConfig("b", "p")
    assert a.retrieval is not b.retrieval and a.output is not b.output
    a.retrieval.top_k = 99
    a.output.mode = OutputMode.ENFORCE
    assert b.retrieval.top_k == 20 and b.output.mode is OutputMode.OFF
    # value defaults are shared constants, containers are not
    assert OutputConfig().mode is OutputConfig().mode is OutputMode.OFF


@pytest.mark.parametrize("kwargs", [{}, {"name": "a"}, {"prompt_name": "p"}])
def test_agent_config_requires_name_and_prompt_name(kwargs):
    with pytest.raises(TypeError, match="missing"):
        AgentConfig(**kwargs)


def test_positional_order_and_no_validation():
    assert RetrievalConfig(10, 3) == RetrievalConfig(top_k=10, top_n=3, score_threshold=0.45, min_results=1)
    odd = RetrievalConfig(-5, 0, 1.5)
    assert (odd.top_k, odd.score_threshold) == (-5, 1.5)
    text_mode = OutputConfig(mode="enforce")
    assert text_mode.mode == "enforce" and text_mode.mode is not OutputMode.ENFORCE


def test_schema_holds_a_pydantic_model_class():
    from pydantic import BaseModel

    class Answer(BaseModel):
        text: str

    config = OutputConfig(Answer, OutputMode.ENFORCE)
    assert config.schema is Answer


def test_memory_and_reranker_defaults():
    assert MemoryConfig() == MemoryConfig("memory-summarizer-v1", 6)
    reranker = RerankerConfig()
    assert (reranker.top_n, reranker.score_threshold, reranker.model) == (5, 0.0, "")
    assert RetrievalConfig().score_threshold == 0.45  # the two thresholds differ on purpose


def test_output_mode_is_a_plain_enum():
    assert issubclass(OutputMode, enum.Enum) and not issubclass(OutputMode, str)
    assert [(m.name, m.value) for m in OutputMode] == [("OFF", "off"), ("ENFORCE", "enforce"),
                                                       ("BEST_EFFORT", "best_effort")]
    assert OutputMode.OFF != "off"
    assert OutputMode("best_effort") is OutputMode.BEST_EFFORT
    assert OutputMode["ENFORCE"] is OutputMode.ENFORCE
    with pytest.raises(ValueError):
        OutputMode("strict")
    assert OutputMode.__module__ == "quenlo.domain.entities.config"
    assert pickle.loads(pickle.dumps(OutputMode.ENFORCE)) is OutputMode.ENFORCE


def test_config_modules_import_what_the_annotations_name():
    import quenlo.domain.entities.config as config
    import quenlo.domain.entities.reranker_config as reranker_config
    from pydantic import BaseModel

    assert config.BaseModel is BaseModel
    assert not hasattr(reranker_config, "BaseModel")
    assert config.__doc__ is None and reranker_config.__doc__ is None

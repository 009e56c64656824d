"""The application package: its public names, where each is defined, and what it leaves unloaded."""
import importlib
import json
import subprocess
import sys

import quenlo.application
import quenlo.application.agents

EXPORTS = [
    ("RAGAgent", "quenlo.application.agents.rag_agent"),
    ("RAGAgentBuilder", "quenlo.application.agents.rag_agent_builder"),
    ("PipelineBuilder", "quenlo.application.pipeline.builder"),
    ("RetrieverStage", "quenlo.application.stages.retriever"),
    ("RerankerStage", "quenlo.application.stages.reranker"),
    ("GeneratorStage", "quenlo.application.stages.generator"),
    ("PromptLoaderStage", "quenlo.application.stages.prompt_loader"),
    ("ParallelStage", "quenlo.application.stages.parallel"),
    ("AggregatorStage", "quenlo.application.stages.aggregator"),
    ("BaseRouter", "quenlo.domain.interfaces.graph"),
    ("LLMRouter", "quenlo.application.routing.llm_router"),
    ("LLMFactory", "quenlo.application.factories"),
    ("EmbedderFactory", "quenlo.application.factories"),
    ("VectorStoreFactory", "quenlo.application.factories"),
    ("RerankerFactory", "quenlo.application.factories"),
    ("ChunkerFactory", "quenlo.application.factories"),
    ("Indexer", "quenlo.application.indexer"),
]


def test_all_in_order_and_each_name_is_its_defining_modules_object():
    assert quenlo.application.__all__ == [name for name, _ in EXPORTS]
    for name, module in EXPORTS:
        assert getattr(quenlo.application, name) is getattr(importlib.import_module(module), name), name


def test_agents_package():
    assert quenlo.application.agents.__all__ == ["RAGAgent", "RAGAgentBuilder"]


def test_what_stays_out():
    assert not hasattr(quenlo.application, "DefaultMerger")
    assert not hasattr(quenlo.application, "GraphBuilder")
    # a fresh interpreter: importing the layer leaves the inline rerank function's module unloaded
    code = ("import sys, quenlo.application; "
            "print('quenlo.application.reranker_helper' in sys.modules, 'quenlo.application.agents' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert out == ["False", "True"]


def test_the_layer_loads_no_adapter_module():
    # The record of a fresh interpreter's imports: the top package loads the application layer
    # first, so everything that layer imports is loaded before any adapter module starts.
    code = """
import json, sys
started = []
class Recorder:
    def find_spec(self, name, path=None, target=None):
        started.append(name)
sys.meta_path.insert(0, Recorder())
import quenlo.application
print(json.dumps(started))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    started = json.loads(out.splitlines()[-1])
    layer = [i for i, name in enumerate(started) if name.startswith("quenlo.application")]
    adapters = [i for i, name in enumerate(started) if name.startswith("quenlo.infrastructure")]
    assert layer and adapters and max(layer) < min(adapters)
    assert "quenlo.application.reranker_helper" not in started

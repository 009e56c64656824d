import pytest
from stage_ports import DictRegistry, make_state

from quenlo.application.stages import PromptLoaderStage
from quenlo.shared.events import PipelineWarning


async def test_a_registered_prompt_leaves_no_trace():
    registry = DictRegistry(rag="Answer {{briefly}}.")
    state = make_state(prompt_name="rag")
    assert await PromptLoaderStage(registry).run(state) is state
    assert state.warnings == [] and registry.calls == ["rag"]


async def test_a_missing_prompt_warns_at_every_run():
    registry = DictRegistry()
    stage, state = PromptLoaderStage(registry), make_state(prompt_name="gone")
    await stage.run(state)
    await stage.run(state)
    expected = PipelineWarning(message="Prompt not found: Prompt 'gone' not found", stage="PromptLoaderStage")
    assert state.warnings == [expected, expected] and registry.calls == ["gone", "gone"]


async def test_a_registry_that_raises_is_not_caught():
    class Broken:
        def get(self, name):
            raise OSError("prompt directory unreadable")

    state = make_state()
    with pytest.raises(OSError, match="unreadable"):
        await PromptLoaderStage(Broken()).run(state)
    assert state.warnings == []

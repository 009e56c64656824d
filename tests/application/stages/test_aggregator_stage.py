import pydantic
import pytest
from stage_ports import make_state

from quenlo.application.stages import AggregatorStage, DefaultMerger
from quenlo.application.stages.aggregator import BaseMerger
from quenlo.domain.entities.response import AgentResponse


class Verdict(pydantic.BaseModel):
    ok: bool


class Shout(str):
    pass


@pytest.mark.parametrize(
    "results, merged",
    [
        ([AgentResponse(output="A"), ValueError("x"), AgentResponse(output="B")], "A\n\nB"),
        ([AgentResponse(output=None), AgentResponse(output=Verdict(ok=True))], ""),
        ([AgentResponse(output=""), AgentResponse(output="B")], "\n\nB"),
        (["plain text", 7, AgentResponse(output=Shout("loud"))], "loud"),
        ([AgentResponse(output="  spaced  ")], "  spaced  "),
        ([], ""),
    ],
)
async def test_default_merge_joins_text_answers_only(results, merged):
    assert DefaultMerger().merge(results) == merged
    state = make_state()
    state.parallel_results = results
    state.answer = "from an earlier node"
    assert await AggregatorStage().run(state) is state
    assert state.answer == merged


async def test_stages_without_a_merger_get_one_each():
    class Falsy:
        def __bool__(self):
            return False

        def merge(self, results):
            return "never used"

    stages = [AggregatorStage(), AggregatorStage(None), AggregatorStage(Falsy())]
    assert all(type(s._merger) is DefaultMerger for s in stages)
    assert len({id(s._merger) for s in stages}) == 3


async def test_a_custom_merger_gets_the_states_list_and_its_result_is_stored_unchecked():
    seen = []

    class Count:
        def merge(self, results):
            seen.append(results)
            return len(results)

    state = make_state()
    state.parallel_results = [AgentResponse(output="a"), AgentResponse(output="b")]
    await AggregatorStage(Count()).run(state)
    assert state.answer == 2 and seen[0] is state.parallel_results


async def test_a_raising_merger_is_not_caught():
    class Broken:
        def merge(self, results):
            raise LookupError("merger bug")

    state = make_state()
    with pytest.raises(LookupError):
        await AggregatorStage(Broken()).run(state)
    assert state.answer is None


def test_the_merger_protocol_is_structural_only():
    assert BaseMerger not in DefaultMerger.__mro__
    with pytest.raises(TypeError):
        isinstance(DefaultMerger(), BaseMerger)

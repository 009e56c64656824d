import pytest
from stage_ports import FixedRetriever, chunk, make_state

from quenlo.application.graph import END, START, GraphBuilder
from quenlo.application.stages import RetrieverStage
from quenlo.domain.entities.config import RetrievalConfig
from quenlo.domain.entities.query import MetadataFilter
from quenlo.shared.errors import RetrievalError
from quenlo.shared.events import PipelineWarning
from quenlo.shared.result import Err, Ok


async def test_ok_stores_the_retrievers_own_list_and_asks_with_the_states_settings():
    found = [chunk("a"), chunk("b"), chunk("c")]
    retriever = FixedRetriever(Ok(found))
    f = MetadataFilter(must={"lang": "en"})
    state = make_state("Why?", retrieval=RetrievalConfig(top_k=7), metadata_filter=f)
    assert await RetrieverStage(retriever).run(state) is state
    assert state.chunks is found and state.warnings == []
    assert retriever.calls == [{"query": "Why?", "top_k": 7, "metadata_filter": f}]
    assert retriever.calls[0]["metadata_filter"] is f


async def test_defaults_and_settings_read_at_each_run():
    retriever = FixedRetriever(Ok([]))
    stage, state = RetrieverStage(retriever), make_state()
    await stage.run(state)
    state.agent_config.retrieval.top_k = 3
    await stage.run(state)
    assert [(c["top_k"], c["metadata_filter"]) for c in retriever.calls] == [(20, None), (3, None)]
    assert state.chunks == [] and state.warnings == []


async def test_err_warns_after_earlier_warnings_and_drops_old_chunks():
    earlier = PipelineWarning(message="before", stage="X")
    state = make_state(chunks=[chunk("stale")])
    state.warnings.append(earlier)
    old = state.chunks
    await RetrieverStage(FixedRetriever(Err(RetrievalError("index offline")))).run(state)
    assert state.warnings == [earlier, PipelineWarning(message="Retrieval failed: index offline", stage="RetrieverStage")]
    assert state.chunks == [] and state.chunks is not old


async def test_a_raising_retriever_leaves_the_state_as_it_was():
    held = [chunk("kept")]
    state = make_state(chunks=held)
    with pytest.raises(ValueError, match="socket closed"):
        await RetrieverStage(FixedRetriever(ValueError("socket closed"))).run(state)
    assert state.chunks is held and state.warnings == []


@pytest.mark.parametrize("returned", [None, "Ok", [chunk("loose")]])
async def test_a_value_that_is_neither_ok_nor_err_writes_nothing(returned):
    held = [chunk("kept")]
    state = make_state(chunks=held)
    assert await RetrieverStage(FixedRetriever(returned)).run(state) is state
    assert state.chunks is held and state.warnings == []


async def test_warning_names_the_class_whatever_the_node_name_or_subclass():
    class Custom(RetrieverStage):
        pass

    graph = (GraphBuilder().add_node("retrieve", Custom(FixedRetriever(Err(RetrievalError("x")))))
             .add_edge(START, "retrieve").add_edge("retrieve", END).compile())
    result = await graph.ainvoke(make_state())
    assert [w.stage for w in result.value.warnings] == ["RetrieverStage"]


async def test_a_retriever_raising_inside_a_graph_ends_the_run_as_err():
    graph = (GraphBuilder().add_node("retrieve", RetrieverStage(FixedRetriever(ConnectionError("refused"))))
             .add_edge(START, "retrieve").add_edge("retrieve", END).compile())
    result = await graph.ainvoke(make_state())
    assert isinstance(result, Err) and isinstance(result.error, ConnectionError) and str(result.error) == "refused"

import asyncio
import inspect

import pytest

from quenlo.infrastructure.checkpointers.memory import InMemoryCheckpointer


async def test_keeps_the_object_itself_per_thread_id():
    cp = InMemoryCheckpointer()
    state = {"turns": [1]}
    assert await cp.aput("t", state) is None
    state["turns"].append(2)  # a change after the save is in the checkpoint: no copy was made
    got = await cp.aget("t")
    assert got is state and got == {"turns": [1, 2]}
    second = ["other"]
    await cp.aput("t", second)
    assert await cp.aget("t") is second


@pytest.mark.parametrize(
    "stored, asked",
    [
        ({}, "never-saved"),
        ({1: "int key"}, "1"),  # the id is the key as given: 1 and "1" are two threads
        ({"1": "text key"}, 1),
        ({"t": None}, "t"),  # a stored None reads back as "no checkpoint"
    ],
)
async def test_lookups_that_find_nothing(stored, asked):
    cp = InMemoryCheckpointer()
    for k, v in stored.items():
        await cp.aput(k, v)
    assert await cp.aget(asked) is None


async def test_delete_removes_one_entry_and_a_missing_one_is_no_error():
    cp = InMemoryCheckpointer()
    await cp.aput("a", 1)
    await cp.aput("b", 2)
    assert await cp.adelete("a") is None
    assert await cp.adelete("a") is None
    assert await cp.adelete("never") is None
    assert (await cp.aget("a"), await cp.aget("b")) == (None, 2)
    assert cp._store == {"b": 2}


async def test_instances_do_not_share_entries():
    one, two = InMemoryCheckpointer(), InMemoryCheckpointer()
    await one.aput("t", "mine")
    assert await two.aget("t") is None
    assert one._store is not two._store


@pytest.mark.parametrize("op", ["aput", "aget", "adelete"])
async def test_an_unhashable_thread_id_is_the_host_error(op):
    cp = InMemoryCheckpointer()
    await cp.aput("kept", 1)
    args = ([], "state") if op == "aput" else ([],)
    with pytest.raises(TypeError, match="unhashable"):
        await getattr(cp, op)(*args)
    assert cp._store == {"kept": 1}


def test_surface():
    cp = InMemoryCheckpointer()
    assert vars(cp) == {"_store": {}}
    assert [asyncio.iscoroutinefunction(getattr(cp, op)) for op in ("aput", "aget", "adelete")] == [True] * 3
    assert str(inspect.signature(InMemoryCheckpointer.aput)) == "(self, thread_id: 'str', state: 'Any') -> 'None'"
    assert str(inspect.signature(InMemoryCheckpointer.aget)) == "(self, thread_id: 'str') -> 'Optional[Any]'"
    assert InMemoryCheckpointer.__mro__ == (InMemoryCheckpointer, object)
    with pytest.raises(TypeError):
        InMemoryCheckpointer("path")

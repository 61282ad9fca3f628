import asyncio
import threading

import pytest

import corvane as cv
from clusterutil import close_all, config, start_cluster, until

META_MESSAGE = "^meta must be a mapping of str to str$"


def meta_of(node):
    return node.local()[4]


def incarnation_of(node):
    return node.local()[3]


class RepeatingItems:
    """A mapping look-alike whose items() yields one key twice."""

    def items(self):
        return [("k", "1"), ("k", "2")]


@pytest.mark.asyncio
async def test_set_and_update_edit_the_list_in_order():
    node = await cv.Node.start(config())
    try:
        start = incarnation_of(node)
        assert await node.set_meta({"a": "1", "b": "2", "c": "3"}) == ()
        assert meta_of(node) == [("a", "1"), ("b", "2"), ("c", "3")]
        assert incarnation_of(node) == start + 1
        assert await node.update_meta({"b": None, "d": "4", "a": "9"}) == ()
        assert meta_of(node) == [("a", "9"), ("c", "3"), ("d", "4")]
        assert incarnation_of(node) == start + 2
        # Deleting an absent key or the empty key changes nothing, but is
        # still a change request.
        await node.update_meta({"zz": None, "": None})
        assert meta_of(node) == [("a", "9"), ("c", "3"), ("d", "4")]
        assert await asyncio.to_thread(node.set_meta_blocking, {"k": ""}) is None
        assert meta_of(node) == [("k", "")]
        assert await asyncio.to_thread(node.update_meta_blocking, {"k": "v"}, 5.0) is None
        assert meta_of(node) == [("k", "v")]
        await node.set_meta({})
        assert meta_of(node) == []
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_bad_keys_fail_on_the_future_and_leave_the_node_unchanged():
    node = await cv.Node.start(config())
    try:
        await node.set_meta({"x": "1"})
        before = node.local()
        for call in (
            lambda: node.set_meta({"": "v"}),
            lambda: node.update_meta({"": "v"}),
        ):
            fut = call()  # the future comes back at once
            with pytest.raises(ValueError, match="^meta keys must be non-empty$"):
                await fut
        with pytest.raises(ValueError, match="^meta keys must be unique$"):
            await node.set_meta(RepeatingItems())
        with pytest.raises(ValueError, match="^meta keys must be unique$"):
            await asyncio.to_thread(node.set_meta_blocking, RepeatingItems())
        assert node.local() == before
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_size_limit_is_inclusive():
    node = await cv.Node.start(config())
    try:
        # 1 + 1 + 2 + 508 bytes: exactly the default limit of 512.
        await node.set_meta({"k": "v" * 508})
        assert meta_of(node) == [("k", "v" * 508)]
        with pytest.raises(cv.MetaTooLarge, match="^encoded metadata is larger than max_meta_bytes$"):
            await node.set_meta({"k": "v" * 509})
        with pytest.raises(cv.MetaTooLarge):
            await asyncio.to_thread(node.update_meta_blocking, {"j": "w"})
        assert meta_of(node) == [("k", "v" * 508)]
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_argument_errors_are_raised_by_the_call():
    node = await cv.Node.start(config())
    try:
        with pytest.raises(ValueError, match=META_MESSAGE):
            node.set_meta([("a", "b")])
        with pytest.raises(ValueError, match=META_MESSAGE):
            node.set_meta({"a": 1})
        with pytest.raises(ValueError, match=META_MESSAGE):
            node.set_meta_blocking({1: "a"})
        with pytest.raises(TypeError) as e:
            node.update_meta([("a", "b")])
        assert "changes" in str(e.value) + "".join(getattr(e.value, "__notes__", []))
        with pytest.raises(ValueError, match='^meta value for "a" must be a str or None$'):
            node.update_meta({"a": 1})
        with pytest.raises(TypeError):
            node.update_meta({1: "a"})
        # The timeout is read before meta, and checked for range after it.
        with pytest.raises(TypeError):
            node.set_meta_blocking([("a", "b")], "soon")
        with pytest.raises(TypeError):
            node.update_meta_blocking([("a", "b")], 1.0)
        with pytest.raises(ValueError, match="^timeout must be a non-negative number of seconds$"):
            node.set_meta_blocking({}, -1)
        with pytest.raises(ValueError, match="^timeout must be a non-negative number of seconds$"):
            node.update_meta_blocking({}, float("nan"))
        with pytest.raises(TypeError):
            node.set_meta()
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_concurrent_updates_from_tasks_each_move_the_incarnation_once():
    node = await cv.Node.start(config())
    try:
        start = incarnation_of(node)
        count = 24
        await asyncio.gather(*(node.update_meta({f"t{i}": str(i)}) for i in range(count)))
        meta = dict(meta_of(node))
        assert meta == {f"t{i}": str(i) for i in range(count)}
        assert incarnation_of(node) == start + count
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_concurrent_updates_from_threads_lose_nothing():
    node = await cv.Node.start(config())
    try:
        start = incarnation_of(node)
        threads, per_thread = 6, 5
        errors = []

        def work(t):
            try:
                for i in range(per_thread):
                    node.update_meta_blocking({f"th{t}-{i}": "x"}, 30.0)
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
        await asyncio.to_thread(lambda: ([w.start() for w in workers], [w.join() for w in workers]))
        assert errors == []
        meta = dict(meta_of(node))
        assert set(meta) == {f"th{t}-{i}" for t in range(threads) for i in range(per_thread)}
        assert incarnation_of(node) == start + threads * per_thread
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_a_peer_sees_the_update_with_the_previous_value():
    a, b = await start_cluster(2)
    try:
        name = a.local()[0]
        await a.set_meta({"role": "blue"})
        await until(lambda: b.member(name)[4] == [("role", "blue")], what="b to see the first value")
        sub = b.events()
        await a.update_meta({"role": "green"})

        async def updated():
            while True:
                ev = await sub.next()
                if ev[0] == "MemberUpdated" and ev[1][0] == name:
                    return ev

        ev = await asyncio.wait_for(updated(), 20)
        assert ev[1][4] == [("role", "green")]
        assert ev[2] == [("role", "blue")]
        assert ev[1][3] == a.local()[3]
    finally:
        await close_all([a, b])


@pytest.mark.asyncio
async def test_after_leave_and_after_close():
    node = await cv.Node.start(config())
    await node.leave(1.0)
    with pytest.raises(cv.CorvaneClosed, match="^this node has left the cluster$"):
        await node.set_meta({"a": "1"})
    with pytest.raises(cv.CorvaneClosed, match="^this node has left the cluster$"):
        await asyncio.to_thread(node.update_meta_blocking, {"a": "1"})
    await node.close()
    with pytest.raises(cv.CorvaneClosed, match="^the cluster is closed$"):
        await node.update_meta({"a": "1"})
    with pytest.raises(cv.CorvaneClosed, match="^the cluster is closed$"):
        node.set_meta_blocking({"a": "1"})

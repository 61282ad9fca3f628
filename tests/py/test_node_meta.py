import asyncio
import os
import pathlib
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


class ItemsGive(dict):
    """A dict whose items() gives whatever the test asks for."""

    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return iter(self._items)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "items",
    [[7], [["k", "v"]], [("k",)], [("k", "v", "w")], [("a", "1"), "ab"]],
    ids=["int", "list", "1-tuple", "3-tuple", "str-after-a-pair"],
)
async def test_changes_whose_items_are_not_pairs_are_a_type_error(items):
    node = await cv.Node.start(config())
    try:
        before = node.local()
        for qualname, call in (
            ("Node.update_meta", node.update_meta),
            ("Node.update_meta_blocking", node.update_meta_blocking),
        ):
            with pytest.raises(TypeError, match=r"^changes\.items\(\) must give \(key, value\) pairs") as e:
                call(ItemsGive(items))
            assert any("'changes'" in n and qualname in n for n in getattr(e.value, "__notes__", []))
        # set_meta reads a mapping the same way and says so in its own words.
        with pytest.raises(ValueError, match=META_MESSAGE):
            node.set_meta(ItemsGive(items))
        assert node.local() == before
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_a_huge_change_list_is_refused_without_stalling_the_node():
    # Far more keys than fit max_meta_bytes. Edited one key at a time with a
    # scan of the list, this took minutes of a runtime worker.
    changes = {f"key-{i}": "v" for i in range(300_000)}
    node = await cv.Node.start(config())
    try:
        await node.set_meta({"kept": "1"})
        outcome = []

        def blocking_call():
            try:
                node.update_meta_blocking(changes, 0.5)
            except BaseException as e:  # noqa: BLE001 - checked below
                outcome.append(e)

        caller = threading.Thread(target=blocking_call, daemon=True)
        caller.start()
        await asyncio.to_thread(caller.join, 30)
        assert not caller.is_alive(), "update_meta_blocking outlived its timeout by far"
        assert len(outcome) == 1 and isinstance(outcome[0], (cv.MetaTooLarge, TimeoutError)), outcome
        with pytest.raises(cv.MetaTooLarge):
            await asyncio.wait_for(node.update_meta(changes), 30)
        # The node's list is untouched and the node still answers at once.
        await asyncio.wait_for(node.update_meta({"more": "2"}), 30)
        assert meta_of(node) == [("kept", "1"), ("more", "2")]
    finally:
        await node.close()


# Runs in its own interpreter: the race needs more than one runtime worker
# (the count is fixed by the first node of a process), and a member table
# large enough that the node's answer to a metadata change takes a while.
DROPPED_UPDATE_RACE = """
import asyncio, sys, time
import corvane as cv
from rawpeer import RawPeer, alive, plaintext_datagram

LABEL = "meta-race"
FILLERS = 4000
ROUNDS = 300

node = cv.Node.start_blocking(
    cv.Config.local(
        name="meta-under-test",
        bind="127.0.0.1:0",
        cluster=LABEL,
        runtime_threads=2,
        # Room for a key from every cancelled round below.
        max_meta_bytes=4096,
        udp_max_payload=65507,
    )
)
host, port = node.local_addr().rsplit(":", 1)
batches = [
    plaintext_datagram(
        LABEL,
        [alive(1, f"filler-{k}", (f"127.1.{k // 250}.{k % 250 + 1}", 9)) for k in range(first, min(first + 40, FILLERS))],
    )
    for first in range(0, FILLERS, 40)
]
# A busy machine may drop datagrams the node had no time to read: send the
# whole lot again (the same Alive changes nothing) until every filler is in.
deadline = time.monotonic() + 60
with RawPeer() as peer:
    while len(node.members()) <= FILLERS and time.monotonic() < deadline:
        for datagram in batches:
            peer.send((host, int(port)), datagram)
            time.sleep(0.0005)
        settle = time.monotonic() + 2
        while len(node.members()) <= FILLERS and time.monotonic() < settle:
            time.sleep(0.01)
assert len(node.members()) > FILLERS, len(node.members())


def meta_and_incarnation():
    local = node.local()
    return dict(local[4]), local[3]


def check(i, start, requests):
    # Every change request the node applied moves the incarnation once. When
    # the dropped one was applied too, the value it set must still be there:
    # nothing after it may have read the list before it.
    meta, now = meta_and_incarnation()
    applied = now - start == requests
    if applied and meta.get("a") != str(i):
        sys.exit(f"round {i}: a went back to {meta.get('a')}")
    return applied


# A blocking update whose timeout runs out right after its request went to
# the node, then another update at once.
applied = 0
for i in range(1, ROUNDS + 1):
    _, start = meta_and_incarnation()
    try:
        node.update_meta_blocking({"a": str(i)}, 0)
    except TimeoutError:
        pass
    node.update_meta_blocking({"b": str(i)})
    applied += check(i, start, 2)
assert applied > 0


# An awaited update cancelled while another one waits behind it. A
# cancelled update whose operation had not started yet may still run after
# its round, so each one sets a key of its own and the check comes at the
# end: every update the node applied moved the incarnation once, and every
# applied cancelled one must have left its key behind.
async def cancelled_rounds():
    _, start = meta_and_incarnation()
    for i in range(ROUNDS):
        dropped = node.update_meta({f"d{i}": "1"})
        rival = node.update_meta({"b": str(i)})
        for _ in range(i % 4):
            await asyncio.sleep(0)
        dropped.cancel()
        await rival
        try:
            await dropped
        except asyncio.CancelledError:
            pass
        await node.update_meta({})
    # Until no late update has come in for a while, then one more behind
    # whatever is still in flight.
    deadline = time.monotonic() + 30
    seen = meta_and_incarnation()[1]
    while time.monotonic() < deadline:
        await asyncio.sleep(0.5)
        now = meta_and_incarnation()[1]
        if now == seen:
            break
        seen = now
    await node.update_meta({})
    meta, end = meta_and_incarnation()
    applied = (end - start) - (2 * ROUNDS + 1)
    kept = sum(1 for key in meta if key.startswith("d"))
    if kept != applied:
        sys.exit(f"{applied} cancelled updates were applied but {kept} of their keys are left")
    assert applied > 0


asyncio.run(cancelled_rounds())
node.close_blocking()
print("ok")
"""


def test_a_dropped_update_keeps_the_lock_until_the_node_answers(python):
    path = os.pathsep.join(filter(None, [str(pathlib.Path(__file__).parent), os.environ.get("PYTHONPATH")]))
    done = python(DROPPED_UPDATE_RACE, env_extra={"PYTHONPATH": path}, timeout=120)
    assert done.returncode == 0, done.stderr.decode() + done.stdout.decode()
    assert done.stdout.decode().strip().endswith("ok")

"""Event subscriptions: the tuples, every kind, order, loss, close, and one
reader at a time."""

import asyncio
import threading
import time

import pytest

import corvane
from corvane import CorvaneClosed

from cluster_helpers import DEADLINE, close_all, cluster, config, next_event, start, until, until_blocking


def assert_member_tuple(t, name=None, state=None):
    assert isinstance(t, tuple) and len(t) == 6
    n, addr, st, inc, meta, gen = t
    assert isinstance(n, str) and isinstance(addr, str) and addr.startswith("127.0.0.1:")
    assert isinstance(st, int) and st in (0, 1, 2, 3)
    assert isinstance(inc, int) and isinstance(gen, int) and gen > 0
    assert isinstance(meta, list) and all(isinstance(p, tuple) and len(p) == 2 for p in meta)
    if name is not None:
        assert n == name
    if state is not None:
        assert st == state


@pytest.mark.asyncio
async def test_join_update_leave_events_have_their_shapes():
    a = await start("a")
    sub = a.events()
    assert sub.try_next() is None
    b = await start("b", [a.local_addr()], meta={"role": "web"})
    joined = await next_event(sub, "MemberJoined", "b")
    assert joined[2:] == (None, None, None)
    assert_member_tuple(joined[1], "b", 0)
    assert joined[1][4] == [("role", "web")]
    assert joined[1][1] == b.local_addr()

    await b.set_meta({"role": "db", "zone": "z1"})
    updated = await next_event(sub, "MemberUpdated", "b")
    assert updated[1][4] == [("role", "db"), ("zone", "z1")]
    assert updated[2] == [("role", "web")]
    assert updated[3] is None and updated[4] is None

    assert await b.leave(5) is False
    left = await next_event(sub, "MemberLeft", "b")
    assert_member_tuple(left[1], "b", 3)
    await close_all(a, b)


@pytest.mark.asyncio
async def test_a_crash_is_seen_as_suspect_then_dead():
    fast = dict(probe_interval=0.1, probe_timeout=0.05, gossip_interval=0.05, suspicion_mult=2, suspicion_max_mult=2)
    a, b, c = await cluster(3, "crash", **fast)
    sub = a.events()
    corvane.route_to_python(30)
    corvane.drain_logs()
    # Dropped without leave or close: the node stops answering at once.
    del b
    suspect = await next_event(sub, "MemberSuspect", "crash1")
    assert suspect[1][2] == 1
    dead = await next_event(sub, "MemberDead", "crash1")
    assert dead[1][2] == 2
    assert a.member("crash1")[2] == 2
    assert "crash1" not in [m[0] for m in a.members()]
    records, _ = corvane.drain_logs()
    assert (30, "corvane_net", "node dropped without leave() or close(); peers will see a crash") in records
    corvane.route_to_stderr()
    await close_all(a, c)


@pytest.mark.asyncio
async def test_name_conflict_names_the_other_address():
    a = await start("a")
    sub = a.events()
    b = await start("dup", [a.local_addr()])
    # The second claim must be newer (a later start generation), or it is
    # merely ignored as an old record.
    await until(lambda: time.time_ns() // 1_000_000 > b.local()[5])
    c = await start("dup", [a.local_addr()])
    conflict = await next_event(sub, "NameConflict")
    kind, holder, previous, other, lost = conflict
    assert_member_tuple(holder, "dup")
    assert holder[1] == b.local_addr()
    assert other == c.local_addr()
    assert previous is None and lost is None
    await close_all(a, b, c)


@pytest.mark.asyncio
async def test_each_subscription_sees_only_later_events():
    a = await start("a")
    early = a.events()
    b = await start("b", [a.local_addr()])
    await next_event(early, "MemberJoined", "b")
    late = a.events()
    c = await start("c", [a.local_addr()])
    assert (await next_event(late))[1][0] == "c"
    await close_all(a, b, c)


@pytest.mark.asyncio
async def test_lost_events_come_first_then_the_queue():
    a = await start("a", event_buffer=2)
    sub = a.events()
    others = [await start(f"m{i}", [a.local_addr()]) for i in range(4)]
    await until(lambda: len(a.members()) == 5)
    # Joins fill the ring of two; the rest were dropped for room.
    first = await asyncio.wait_for(sub.next(), DEADLINE)
    assert first[0] == "EventsLost"
    assert first[1:4] == (None, None, None) and first[4] >= 2
    second = sub.try_next()
    assert second is not None and second[0] != "EventsLost"
    await close_all(a, *others)


@pytest.mark.asyncio
async def test_after_close_the_queued_events_come_out_then_none():
    a = await start("a")
    sub = a.events()
    others = [await start(f"q{i}", [a.local_addr()]) for i in range(3)]
    await until(lambda: len(a.members()) == 4)
    await a.close()
    kinds = [(await sub.next())[0] for _ in range(3)]
    assert kinds == ["MemberJoined"] * 3
    for _ in range(2):
        assert await sub.next() is None
        assert sub.next_blocking() is None
        assert sub.next_blocking(0) is None
        assert sub.try_next() is None
    # Made after the close: born closed.
    assert await a.events().next() is None
    await close_all(*others)


# Short time limits around next() while changes come: an event a read had
# taken when its limit ran out is read next, whether the limit cancelled the
# future (wait_for up to Python 3.11) or the task awaiting it (asyncio.timeout,
# and wait_for from 3.12 on), even in the loop step the event arrived.
@pytest.mark.asyncio
@pytest.mark.parametrize("limit", ["asyncio.wait_for", "asyncio.timeout"])
async def test_no_event_is_lost_or_reordered_by_timeouts_around_next(limit):
    a = await start("a")
    b = await start("b", [a.local_addr()])
    await until(lambda: len(a.members()) == 2)
    sub = a.events()
    reference = a.events()  # read without timeouts: what sub must see too
    updates = 200

    async def produce():
        for i in range(updates):
            await b.set_meta({"n": str(i)})
            await asyncio.sleep(0.001)

    async def next_within(seconds):
        if limit == "asyncio.wait_for":
            return await asyncio.wait_for(sub.next(), seconds)
        async with asyncio.timeout(seconds):
            return await sub.next()

    producer = asyncio.ensure_future(produce())
    seen = []
    end = time.monotonic() + DEADLINE
    while (not seen or seen[-1] != updates - 1) and time.monotonic() < end:
        try:
            event = await next_within(0.001)
        except TimeoutError:
            continue
        assert event is not False and event[0] == "MemberUpdated"
        seen.append(int(dict(event[1][4])["n"]))
    await producer
    expected = []
    while not expected or expected[-1] != updates - 1:
        event = await asyncio.wait_for(reference.next(), DEADLINE)
        expected.append(int(dict(event[1][4])["n"]))
    assert seen == expected
    await close_all(a, b)


@pytest.mark.asyncio
async def test_concurrent_readers_take_successive_events_in_arrival_order():
    a = await start("a")
    sub = a.events()
    first = asyncio.ensure_future(sub.next())
    await asyncio.sleep(0)
    second = asyncio.ensure_future(sub.next())
    others = [await start(f"c{i}", [a.local_addr()]) for i in range(2)]
    e1 = await asyncio.wait_for(first, DEADLINE)
    e2 = await asyncio.wait_for(second, DEADLINE)
    assert [e1[1][0], e2[1][0]] == ["c0", "c1"]
    await close_all(a, *others)


@pytest.mark.asyncio
async def test_try_next_is_none_while_another_reader_waits():
    a = await start("a")
    sub = a.events()
    pending = asyncio.ensure_future(sub.next())
    b = await start("b", [a.local_addr()])
    await until(lambda: pending.done() or len(a.members()) == 2)
    # Whether or not the waiter has its event yet, try_next never takes one
    # from under it.
    assert sub.try_next() is None or pending.done()
    event = await asyncio.wait_for(pending, DEADLINE)
    assert event[1][0] == "b"
    await close_all(a, b)


def test_next_blocking_timeouts_and_arguments():
    from corvane import Config, Node

    a = Node.start_blocking(Config.local(name="a", bind="127.0.0.1:0"))
    sub = a.events()
    assert sub.next_blocking(0) is False
    assert sub.next_blocking(timeout=0.05) is False
    with pytest.raises(ValueError, match="^timeout must be a non-negative number of seconds$"):
        sub.next_blocking(-1)
    with pytest.raises(TypeError):
        sub.next_blocking("soon")
    b = Node.start_blocking(Config.local(name="b", bind="127.0.0.1:0", seeds=[a.local_addr()]))
    until_blocking(lambda: len(a.members()) == 2)
    event = sub.next_blocking(0)
    assert event[0] == "MemberJoined" and event[1][0] == "b"
    a.close_blocking()
    b.close_blocking()
    assert sub.next_blocking(None) is None


def test_next_blocking_timeout_covers_the_wait_behind_another_reader():
    from corvane import Config, Node

    a = Node.start_blocking(Config.local(name="a", bind="127.0.0.1:0"))
    sub = a.events()
    holder = threading.Thread(target=lambda: sub.next_blocking(3))
    holder.start()
    time.sleep(0.3)  # let the holder take the reader lock first
    t0 = time.monotonic()
    assert sub.next_blocking(0.5) is False
    took = time.monotonic() - t0
    holder.join()
    assert took < 2.5, f"the timeout did not bound the wait for the reader lock ({took:.2f} s)"
    a.close_blocking()


def test_next_blocking_queued_behind_a_reader_gets_the_following_event():
    from corvane import Config, Node

    a = Node.start_blocking(Config.local(name="a", bind="127.0.0.1:0"))
    sub = a.events()
    got = []
    holder = threading.Thread(target=lambda: got.append(sub.next_blocking(DEADLINE)))
    holder.start()
    time.sleep(0.2)
    nodes = []
    waiter = threading.Thread(target=lambda: got.append(sub.next_blocking(DEADLINE)))
    waiter.start()
    for i in range(2):
        nodes.append(Node.start_blocking(Config.local(name=f"w{i}", bind="127.0.0.1:0", seeds=[a.local_addr()])))
    holder.join()
    waiter.join()
    assert sorted(e[1][0] for e in got) == ["w0", "w1"]
    for n in [a, *nodes]:
        n.close_blocking()


class RecordingLoop(asyncio.SelectorEventLoop):
    """Tells when a completion has been handed to it from another thread."""

    def __init__(self):
        super().__init__()
        self.handed = threading.Event()

    def call_soon_threadsafe(self, *args, **kwargs):
        handle = super().call_soon_threadsafe(*args, **kwargs)
        self.handed.set()
        return handle


async def unawaited_next(sub):
    return sub.next()


@pytest.mark.parametrize("loop_state", ["idle", "blocked"])
def test_a_read_whose_loop_does_not_run_leaves_the_other_events_to_other_readers(loop_state):
    from corvane import Node

    a = Node.start_blocking(config("a"))
    sub = a.events()
    loop = asyncio.new_event_loop()
    nodes = []

    def join_two_and_read_another():
        nodes.extend(Node.start_blocking(config(f"r{i}", [a.local_addr()])) for i in range(2))
        # The pending read takes one join while its loop does not run; this
        # reader must get the other one, not wait for that loop.
        return sub.next_blocking(DEADLINE)

    async def while_blocked():
        pending = sub.next()
        other = join_two_and_read_another()  # on the loop's own thread
        return pending, other

    try:
        if loop_state == "idle":  # between two run_until_complete calls
            pending = loop.run_until_complete(unawaited_next(sub))
            other = join_two_and_read_another()
        else:
            pending, other = loop.run_until_complete(while_blocked())
        assert other, "another reader was shut out by a read whose loop did not run"
        first = loop.run_until_complete(asyncio.wait_for(pending, DEADLINE))
        assert sorted([first[1][0], other[1][0]]) == ["r0", "r1"]
    finally:
        loop.close()
        for n in [a, *nodes]:
            n.close_blocking()


@pytest.mark.parametrize("closed", ["before the event", "with its completion queued"])
def test_the_event_of_a_read_left_pending_on_a_closed_loop_goes_back(closed):
    from corvane import Node

    a = Node.start_blocking(config("a"))
    sub = a.events()
    loop = RecordingLoop()
    # Left pending, as the loser of asyncio.wait(..., FIRST_COMPLETED) is
    # when asyncio.run closes its loop: bare futures are not cancelled.
    orphan = loop.run_until_complete(unawaited_next(sub))
    if closed == "before the event":
        loop.close()
    b = Node.start_blocking(config("b", [a.local_addr()]))
    if closed == "with its completion queued":
        assert loop.handed.wait(DEADLINE)
        loop.close()  # drops the queued completion without running it
    try:
        event = sub.next_blocking(DEADLINE)
        assert event and event[0] == "MemberJoined" and event[1][0] == "b"
        assert not orphan.done()
    finally:
        a.close_blocking()
        b.close_blocking()


async def queued_joins(a, sub, names):
    """Starts nodes joining `a` and returns them once `sub` holds their joins."""
    witness = a.events()  # fed after sub, in the same batches
    nodes = [await start(name, [a.local_addr()]) for name in names]
    for name in names:
        await next_event(witness, "MemberJoined", name)
    return nodes


@pytest.mark.asyncio
async def test_next_with_events_queued_is_pending_and_a_cancel_gives_the_event_back():
    a = await start("a")
    sub = a.events()
    others = await queued_joins(a, sub, ["q0", "q1"])
    first, second = sub.next(), sub.next()
    assert isinstance(first, asyncio.Future)
    assert not first.done() and not second.done(), "a future must be pending when it is returned"
    # Cancelled in the order taken, each event is back at once, in place.
    assert first.cancel() and second.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    again = sub.try_next()
    assert again and again[1][0] == "q0"
    assert (await asyncio.wait_for(sub.next(), DEADLINE))[1][0] == "q1"
    assert sub.try_next() is None

    # Not awaited directly, they are completed at the loop's next step.
    more = await queued_joins(a, sub, ["q2", "q3"])
    gathered = await asyncio.wait_for(asyncio.gather(sub.next(), sub.next()), DEADLINE)
    assert [e[1][0] for e in gathered] == ["q2", "q3"]
    await close_all(a, *others, *more)


def test_ready_futures_whose_loop_closes_first_give_their_events_back_in_order():
    from corvane import Node

    a = Node.start_blocking(config("a"))
    sub = a.events()
    witness = a.events()
    nodes = [Node.start_blocking(config(f"z{i}", [a.local_addr()])) for i in range(2)]
    expected = [witness.next_blocking(DEADLINE)[1][0] for _ in range(2)]
    loop = asyncio.new_event_loop()
    made = []
    # The loop stops at the end of the step that made them, before the step
    # that would complete them.
    loop.call_soon(lambda: made.extend([sub.next(), sub.next()]))
    loop.call_soon(loop.stop)
    loop.run_forever()
    try:
        assert len(made) == 2 and not any(f.done() for f in made)
    finally:
        loop.close()
    assert [sub.try_next()[1][0] for _ in range(2)] == expected
    for n in [a, *nodes]:
        n.close_blocking()


def test_a_ready_future_that_stored_its_event_before_a_failure_keeps_it_alone():
    # asyncio stores a result before it asks the loop to run the future's
    # done-callbacks; when that request fails, set_result fails with the
    # event already in the future, which must not go back to the queue too.
    from corvane import Node

    class RefusingLoop(asyncio.SelectorEventLoop):
        refuse = 0

        def call_soon(self, callback, *args, context=None):
            if self.refuse:
                self.refuse -= 1
                raise RuntimeError("refused")
            return super().call_soon(callback, *args, context=context)

    a = Node.start_blocking(config("a"))
    sub = a.events()
    witness = a.events()
    nodes = [Node.start_blocking(config(f"r{i}", [a.local_addr()])) for i in range(2)]
    expected = [witness.next_blocking(DEADLINE)[1][0] for _ in range(2)]
    loop = RefusingLoop()
    made = []

    def make():
        future = sub.next()  # completed by a callback at the loop's next step
        future.add_done_callback(lambda _: None)
        made.append(future)
        loop.call_later(0.2, loop.stop)
        loop.refuse = 1  # the request to run that done-callback

    loop.call_soon(make)
    try:
        loop.run_forever()
    finally:
        loop.close()
    assert made[0].done() and made[0].result()[1][0] == expected[0]
    assert sub.try_next()[1][0] == expected[1]
    assert sub.try_next() is None
    for n in [a, *nodes]:
        n.close_blocking()

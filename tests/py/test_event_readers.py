"""Many readers of one subscription at once, each reading its own way:
every event reaches exactly one of them however their reads end, and none
is held up by another's idle, blocked or closed loop. A lone reader whose
reads keep giving up still gets every event in order."""

import asyncio
import collections
import gc
import random
import socket
import threading
import time

import pytest

import rawpeer
from cluster_helpers import DEADLINE
from corvane import Config, Node

# How long a read lasts before it gives up: short enough that many give up
# with an event on its way.
SHORT = 0.002


def hub(event_buffer):
    # No probes or push-pulls: the announced members exist only as records,
    # and the node learns them only from the announcements.
    cfg = Config.local(name="hub", bind="127.0.0.1:0").replace(
        probe_interval=60.0, push_pull_interval=0.0, event_buffer=event_buffer
    )
    return Node.start_blocking(cfg)


def member_names(count):
    return [f"m{i:05d}" for i in range(count)]


class Announcer:
    """Announces members to a node from a raw UDP socket, each at its own
    address. A datagram to loopback is still dropped when the node's receive
    buffer is full, so a name the node has not learned is sent again: the
    node publishes one MemberJoined per name however often it hears it."""

    def __init__(self, node, per_datagram):
        host, port = node.local_addr().rsplit(":", 1)
        self.node = node
        self.to = (host, int(port))
        self.per_datagram = per_datagram
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def close(self):
        self.sock.close()

    def send(self, names):
        for start in range(0, len(names), self.per_datagram):
            messages = [
                rawpeer.alive(1, name, ("127.0.0.1", 20000 + int(name[1:])), b"")
                for name in names[start : start + self.per_datagram]
            ]
            self.sock.sendto(rawpeer.plaintext_datagram("default", messages), self.to)

    def deliver(self, names, end):
        """Sends `names` until the node knows every one; false at `end`."""
        missing = list(names)
        while missing:
            self.send(missing)
            resend = min(end, time.monotonic() + 0.5)
            while missing and time.monotonic() < resend:
                time.sleep(0.005)  # polls the node's table
                missing = [n for n in missing if self.node.member(n) is None]
            if missing and time.monotonic() >= end:
                return False
        return True


def announce_in_bursts(announcer, names, burst, end, failures):
    """The producer thread: one burst at a time, each once the node knows
    the one before, so that the readers run while events keep arriving."""
    try:
        for start in range(0, len(names), burst):
            if not announcer.deliver(names[start : start + burst], end):
                failures.append(f"the node did not learn the burst from {names[start]} in time")
                return
    except BaseException as e:  # reported by the test's own thread
        failures.append(f"announcer: {e!r}")


class Tally:
    """What every reader got, as the readers report it."""

    def __init__(self, expected):
        self.expected = set(expected)
        self.cond = threading.Condition()
        self.got = collections.defaultdict(list)  # reader -> names, in its order
        self.count = collections.Counter()
        self.strange = []  # (reader, anything that is not a MemberJoined event)
        self.failures = []  # a reader's own exception

    def record(self, reader, event):
        with self.cond:
            if isinstance(event, tuple) and event[0] == "MemberJoined":
                name = event[1][0]
                self.got[reader].append(name)
                self.count[name] += 1
            else:
                self.strange.append((reader, event))
            self.cond.notify_all()

    def fail(self, reader, exc):
        with self.cond:
            self.failures.append(f"{reader}: {exc!r}")
            self.cond.notify_all()

    def complete(self):
        return self.expected <= self.count.keys()

    def wait_complete(self, end):
        with self.cond:
            while not self.complete() and not self.failures:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.1))
        return True

    def wait_progress(self, timeout):
        """Lets the other readers go on while the caller holds its loop idle."""
        with self.cond:
            total = self.count.total()
            self.cond.wait_for(lambda: self.count.total() > total + 5 or self.complete(), timeout)


def delivered(future):
    """The event a future delivered, or None when it delivered none."""
    if future.done() and not future.cancelled() and future.exception() is None:
        return future.result()
    return None


# Ways an asyncio caller ends a read early, each a step or two after it
# starts.
GIVING_UP = ["wait_for", "timeout", "cancelled task", "cancelled future"]


async def read_giving_up(sub, how, rng, limit):
    """One read of `sub` ended `how`; None when it gave up without an event."""

    async def take():
        return await sub.next()

    if how == "wait_for":
        try:
            return await asyncio.wait_for(sub.next(), limit)
        except TimeoutError:
            return None
    if how == "timeout":
        try:
            async with asyncio.timeout(limit):
                return await sub.next()
        except TimeoutError:
            return None
    if how == "cancelled task":
        task = asyncio.ensure_future(take())
        for _ in range(rng.randrange(3)):
            await asyncio.sleep(0)
        task.cancel()
        try:
            return await task
        except asyncio.CancelledError:
            return None
    future = sub.next()
    for _ in range(rng.randrange(3)):
        await asyncio.sleep(0)
    future.cancel()
    return delivered(future)


# --- the readers --------------------------------------------------------------


def blocking_reader(sub, tally, stop, reader):
    while not stop.is_set():
        event = sub.next_blocking(timeout=0.01)
        if event is False:
            continue
        tally.record(reader, event)
        if event is None:
            return


def wait_for_reader(sub, tally, stop, reader):
    async def run():
        while not stop.is_set():
            try:
                event = await asyncio.wait_for(sub.next(), SHORT)
            except TimeoutError:
                continue
            tally.record(reader, event)

    asyncio.run(run())


def cancelling_reader(sub, tally, stop, reader, seed):
    """Reads that end every way an asyncio caller ends them: timeouts,
    cancelled tasks, cancelled futures, a step or two after they start."""
    rng = random.Random(seed)

    async def run():
        while not stop.is_set():
            event = await read_giving_up(sub, rng.choice(["timeout", "cancelled task", "cancelled future"]), rng, SHORT)
            if event is not None:
                tally.record(reader, event)

    asyncio.run(run())


# Each round of an unreliable reader makes a new loop and a few futures in
# it, then does one of these with them before it closes the loop.
UNRELIABLE = ["cancel", "cancel after a step", "step", "short wait", "idle", "blocked", "close"]


def unreliable_reader(sub, tally, stop, reader, seed, per_loop):
    rng = random.Random(seed)

    async def make():
        return [sub.next() for _ in range(per_loop)]

    async def make_then_block():
        # The loop's own thread blocks in another read while its futures
        # wait: neither may hold the other up.
        futures = [sub.next() for _ in range(per_loop)]
        event = sub.next_blocking(timeout=0.005)
        if event is not False:
            tally.record(reader, event)
        return futures

    def one_step(loop):
        loop.call_soon(loop.stop)
        loop.run_forever()

    while not stop.is_set():
        loop = asyncio.new_event_loop()
        futures = []
        try:
            how = rng.choice(UNRELIABLE)
            futures = loop.run_until_complete(make_then_block() if how == "blocked" else make())
            if how == "cancel":
                for future in rng.sample(futures, rng.randrange(1, per_loop + 1)):
                    future.cancel()
                one_step(loop)
            elif how == "cancel after a step":
                one_step(loop)
                for future in futures:
                    future.cancel()
            elif how == "step":
                one_step(loop)
            elif how == "short wait":
                loop.run_until_complete(asyncio.wait(futures, timeout=SHORT))
            elif how == "idle":
                # Stopped with its futures pending while the others read on.
                tally.wait_progress(0.05)
                if rng.random() < 0.5:
                    one_step(loop)
            # "blocked" and "close": closed with whatever is pending.
        finally:
            for future in futures:
                event = delivered(future)
                if event is not None:
                    tally.record(reader, event)
            loop.close()


def reporting(tally, reader, target, *args):
    def run():
        try:
            target(*args)
        except BaseException as e:
            tally.fail(reader, e)

    return threading.Thread(target=run, name=reader, daemon=True)


# --- the tests ----------------------------------------------------------------


@pytest.mark.parametrize(
    "members, per_datagram, unreliable, per_loop",
    [
        pytest.param(3000, 10, 3, 3, id="3000 members, 3 unreliable readers of 3 futures"),
        pytest.param(2000, 1, 5, 1, id="2000 members one a datagram, 5 unreliable readers of 1 future"),
    ],
)
def test_every_event_reaches_exactly_one_of_many_readers(members, per_datagram, unreliable, per_loop):
    node = hub(event_buffer=4 * members)
    sub = node.events()
    names = member_names(members)
    tally = Tally(names)
    stop = threading.Event()
    readers = [
        reporting(tally, "blocking", blocking_reader, sub, tally, stop, "blocking"),
        reporting(tally, "wait_for", wait_for_reader, sub, tally, stop, "wait_for"),
        reporting(tally, "cancelling", cancelling_reader, sub, tally, stop, "cancelling", 1),
    ]
    readers += [
        reporting(tally, f"unreliable{i}", unreliable_reader, sub, tally, stop, f"unreliable{i}", 100 + i, per_loop)
        for i in range(unreliable)
    ]
    announcer = Announcer(node, per_datagram)
    announce_failures = []
    end = time.monotonic() + DEADLINE
    producer = threading.Thread(
        target=announce_in_bursts, args=(announcer, names, 250, end, announce_failures), daemon=True
    )
    try:
        for thread in readers:
            thread.start()
        producer.start()
        complete = tally.wait_complete(end)
        stop.set()
        producer.join(max(1.0, end - time.monotonic()))
        for thread in readers:
            thread.join(max(1.0, end - time.monotonic()))
    finally:
        stop.set()
        announcer.close()

    assert not tally.failures, tally.failures
    assert not announce_failures, announce_failures
    stuck = [t.name for t in readers + [producer] if t.is_alive()]
    assert not stuck, f"readers still running after the stop: {stuck}"
    lost = [e for _, e in tally.strange if isinstance(e, tuple) and e[0] == "EventsLost"]
    assert not lost, f"the event buffer overflowed ({lost}): the test needs a larger event_buffer"
    assert not tally.strange, f"events other than MemberJoined: {tally.strange[:10]}"
    if not complete:
        missing = sorted(set(names) - tally.count.keys())
        known = sum(node.member(n) is not None for n in missing)
        pytest.fail(f"{len(missing)} names never reached a reader ({known} of them known to the node): {missing[:20]}")
    twice = {n: [r for r, got in tally.got.items() if n in got] for n, c in tally.count.items() if c > 1}
    assert not twice, f"{len(twice)} events reached more than one reader (or one twice): {dict(list(twice.items())[:10])}"
    assert tally.count.keys() == set(names)

    # Events a dropped loop held go back as their loop's objects go; once
    # those are gone, nothing may come out again: every name came once.
    gc.collect()
    node.close_blocking()
    left = []
    while (event := sub.next_blocking(DEADLINE)) is not None:
        left.append(event)
        assert event is not False, "the subscription did not end after the node closed"
    assert not left, f"events came out again after every reader had them: {left[:10]}"


@pytest.mark.parametrize("read", GIVING_UP)
def test_a_lone_reader_whose_reads_give_up_gets_every_event_in_order(read):
    members = 1000
    node = hub(event_buffer=4 * members)
    sub = node.events()
    witness = node.events()  # read after, at leisure: the order published
    names = member_names(members)
    announcer = Announcer(node, 1)
    announce_failures = []
    end = time.monotonic() + DEADLINE
    producer = threading.Thread(
        target=announce_in_bursts, args=(announcer, names, 100, end, announce_failures), daemon=True
    )
    rng = random.Random(7)

    async def read_all():
        seen, gave_up = [], 0
        while len(seen) < members and time.monotonic() < end:
            event = await read_giving_up(sub, read, rng, SHORT / 2)
            if event is None:
                gave_up += 1
            else:
                seen.append(event)
        return seen, gave_up

    try:
        producer.start()
        seen, gave_up = asyncio.run(read_all())
        producer.join(max(1.0, end - time.monotonic()))
    finally:
        announcer.close()

    assert not announce_failures, announce_failures
    assert not producer.is_alive()
    kinds = collections.Counter(e[0] for e in seen)
    assert kinds.keys() <= {"MemberJoined"}, f"events other than MemberJoined: {kinds}"
    published = []
    while (event := witness.try_next()) is not None:
        published.append(event[1][0])
    assert sorted(published) == names
    got = [e[1][0] for e in seen]
    assert len(got) == members, f"the reader got {len(got)} of {members} events by the deadline"
    assert got == published, next(
        f"first out of order at {i}: got {g}, published {p}" for i, (g, p) in enumerate(zip(got, published)) if g != p
    )
    assert sub.try_next() is None
    # Not a check of the library: without reads that gave up, the test
    # would show nothing.
    assert gave_up > 0
    node.close_blocking()

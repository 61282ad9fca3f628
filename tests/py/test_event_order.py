"""A read that ends early, however it ends, leaves its event at the front of
the queue before the reader's code runs again: the reader sees every event
once and in order, through cancels and time limits."""

import asyncio
import contextvars
import gc
import threading
import time
import weakref

import pytest

from corvane import Node

from cluster_helpers import DEADLINE, config, until, until_blocking

# The time limit of the reads that are meant to run out.
LIMIT = 0.05


class GatedLoop(asyncio.SelectorEventLoop):
    """Holds back, while its gate is shut, completions handed to it from
    other threads: the read on the runtime has taken its event, and the
    loop has not seen it yet."""

    def __init__(self):
        super().__init__()
        self.arrived = threading.Event()  # a completion waits at the gate
        self.queued = threading.Event()  # it went through and is queued
        self.gate = threading.Event()
        self.gate.set()

    def call_soon_threadsafe(self, *args, **kwargs):
        if not self.gate.is_set():
            self.arrived.set()
            self.gate.wait(DEADLINE)
        handle = super().call_soon_threadsafe(*args, **kwargs)
        self.queued.set()
        return handle


class Joins:
    """A node whose subscription `sub` is read, on a gated loop, by the
    test, and nodes that join it one at a time: each join is in `sub` when
    `join` returns."""

    def __init__(self, loop=None):
        self.node = Node.start_blocking(config("a"))
        self.sub = self.node.events()
        self.witness = self.node.events()
        self.others = []
        self.loop = loop or GatedLoop()

    def join(self, name):
        self.others.append(Node.start_blocking(config(name, [self.node.local_addr()])))
        event = self.witness.next_blocking(DEADLINE)
        assert event and event[1][0] == name

    def run(self, coroutine):
        """Runs the test's coroutine on the loop, then closes everything."""
        try:
            return self.loop.run_until_complete(coroutine)
        finally:
            self.loop.gate.set()
            self.loop.close()
            for n in [self.node, *self.others]:
                n.close_blocking()


async def read(way, future):
    if way == "asyncio.wait_for":
        return await asyncio.wait_for(future, LIMIT)
    if way == "asyncio.timeout":
        async with asyncio.timeout(LIMIT):
            return await future
    return await future  # cancelled from outside


# Ways a read ends early, and the moment it does: before the event the read
# took reaches the loop, or in the very loop step it arrives (the future is
# done then and cannot be cancelled; the task awaiting it is).
WAYS = ["future.cancel", "task.cancel", "asyncio.wait_for", "asyncio.timeout"]
WHEN = ["before its completion reaches the loop", "in the step its completion arrives"]


@pytest.mark.parametrize("when", WHEN)
@pytest.mark.parametrize("way", WAYS)
def test_a_read_ended_early_leaves_its_event_first_in_line(way, when):
    joins = Joins()
    sub, join, loop = joins.sub, joins.join, joins.loop

    async def main():
        got = []
        future = sub.next()  # nothing queued: the read waits on the runtime
        task = asyncio.ensure_future(read(way, future))
        await asyncio.sleep(0)  # the task awaits the future now
        started = loop.time()
        loop.gate.clear()
        join("k0")
        assert loop.arrived.wait(DEADLINE), "the read never took its event"
        join("k1")
        # The loop is blocked here, so a time limit has run out by now.
        until_blocking(lambda: loop.time() > started + LIMIT)
        if when == "before its completion reaches the loop":
            if way == "future.cancel":
                future.cancel()
            elif way == "task.cancel":
                task.cancel()
            await asyncio.wait([task], timeout=DEADLINE)
            loop.gate.set()
        else:
            loop.gate.set()
            assert loop.queued.wait(DEADLINE)
            # Queued behind the completion: it runs in the same step.
            if way == "future.cancel":
                loop.call_soon(future.cancel)
            elif way == "task.cancel":
                loop.call_soon(task.cancel)
            await asyncio.wait([task], timeout=DEADLINE)
        assert task.done()
        if not task.cancelled() and task.exception() is None:
            got.append(task.result())
        # The reader's code runs again: what it reads now must be what it
        # did not get, then what followed.
        while len(got) < 2:
            got.append(await asyncio.wait_for(sub.next(), DEADLINE))
        assert sub.try_next() is None
        return [e[1][0] for e in got]

    assert joins.run(main()) == ["k0", "k1"]


def test_an_await_wrapper_is_made_only_by_the_future():
    a = Node.start_blocking(config("a"))
    loop = asyncio.new_event_loop()
    try:

        async def wrapper_type():
            future = a.events().next()  # nothing queued: a read that waits
            wrapper = future.__await__()
            future.cancel()
            return type(wrapper)

        wrapper = loop.run_until_complete(wrapper_type())
        assert wrapper.__name__ == "FutureIter"
        with pytest.raises(TypeError, match="cannot create"):
            wrapper()
    finally:
        loop.close()
        a.close_blocking()


# What becomes of a read's event when the future that got it (or was about
# to) is not read by its own await: each way, the event reaches the reader
# once, and first.
AFTERMATHS = [
    "asked again after it went back",
    "dropped without being read",
    "completed by its caller after its read took the event",
    "completed by its caller while its read waits",
]


@pytest.mark.parametrize("aftermath", AFTERMATHS)
def test_an_event_whose_future_is_not_read_reaches_the_reader_once(aftermath):
    joins = Joins()
    sub, join, loop = joins.sub, joins.join, joins.loop

    async def main():
        future = sub.next()
        if aftermath == "completed by its caller while its read waits":
            future.set_result("mine")
            assert await future == "mine"
            loop.gate.clear()
            join("k0")
            # The read has answered k0's arrival one way or the other.
            assert loop.arrived.wait(DEADLINE)
        elif aftermath == "completed by its caller after its read took the event":
            loop.gate.clear()
            join("k0")
            assert loop.arrived.wait(DEADLINE), "the read never took its event"
            future.set_result("mine")
            assert await future == "mine"
            loop.gate.set()
            assert loop.queued.wait(DEADLINE)
            await asyncio.sleep(0)  # its completion finds the future done
        elif aftermath == "dropped without being read":
            join("k0")
            await asyncio.wait([future], timeout=DEADLINE)
            assert future.done()
            del future
            gc.collect()
        else:
            task = asyncio.ensure_future(read("task.cancel", future))
            await asyncio.sleep(0)
            join("k0")
            assert loop.queued.wait(DEADLINE)
            loop.call_soon(task.cancel)  # in the step the event arrives
            await asyncio.wait([task], timeout=DEADLINE)
            assert task.cancelled()
            for ask in (future.result, lambda: asyncio.wait_for(future, DEADLINE)):
                with pytest.raises(asyncio.InvalidStateError):
                    outcome = ask()
                    if asyncio.iscoroutine(outcome):
                        await outcome
        join("k1")
        got = [await asyncio.wait_for(sub.next(), DEADLINE) for _ in range(2)]
        assert sub.try_next() is None
        return [e[1][0] for e in got]

    assert joins.run(main()) == ["k0", "k1"]


class JumpyLoop(GatedLoop):
    """A loop whose clock can leap ahead, as fake-clock test loops do:
    every timer it holds then comes due."""

    leap = 0.0

    def time(self):
        return super().time() + self.leap


@pytest.mark.parametrize("disturbance", ["its clock leaps ahead", "its timers are cancelled"])
def test_a_read_of_an_open_loop_whose_timers_are_disturbed_still_gets_its_event(disturbance):
    joins = Joins(JumpyLoop())
    loop = joins.loop

    async def main():
        future = joins.sub.next()  # nothing queued: the read waits
        if disturbance == "its clock leaps ahead":
            loop.leap = 1e10
        else:
            for handle in list(loop._scheduled):
                handle.cancel()
        for _ in range(3):
            await asyncio.sleep(0)
        joins.join("k0")
        return await asyncio.wait_for(future, DEADLINE)

    event = joins.run(main())
    assert event and event[1][0] == "k0"


def test_a_read_keeps_no_context_variable_of_its_caller_alive():
    # Whatever a waiting read leaves with its loop must not hold on to the
    # caller's context: a request's objects, say, for as long as the loop.
    joins = Joins()
    current = contextvars.ContextVar("current")

    class Request:
        pass

    async def handler():
        request = Request()
        current.set(request)
        future = joins.sub.next()  # nothing queued: the read waits
        future.cancel()
        return weakref.ref(request)

    def released(gone):
        joins.sub.try_next()  # an entry into the module lets go of what others dropped
        gc.collect()
        return gone() is None

    async def main():
        gone = await asyncio.ensure_future(handler())  # a context of its own
        # The cancelled read ends on the runtime soon; then nothing of the
        # module may still hold the caller's context.
        await until(lambda: released(gone), what="the caller's context to be let go of")

    joins.run(main())

"""A read that ends early, however it ends, leaves its event at the front of
the queue before the reader's code runs again: the reader sees every event
once and in order, through cancels and time limits."""

import asyncio
import contextvars
import gc
import itertools
import threading
import time
import weakref

import pytest

from corvane import Node

from cluster_helpers import DEADLINE, config, until, until_blocking
from rawpeer import RawPeer, alive, plaintext_datagram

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


async def stop_as_k0_arrives(joins, *tasks):
    """Joins k0 and cancels `tasks` in the loop step that the completion of
    the read taking k0 runs in, then waits for them to end."""
    joins.join("k0")
    assert joins.loop.queued.wait(DEADLINE)
    for task in tasks:
        joins.loop.call_soon(task.cancel)
    await asyncio.wait(tasks, timeout=DEADLINE)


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
            assert await future == "mine"  # its read steps aside, taking nothing
            join("k0")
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
            await stop_as_k0_arrives(joins, task)
            assert task.cancelled()
            # Its event went back unread: to anyone who asks, the read was
            # cancelled.
            for ask in (future.result, lambda: asyncio.wait_for(future, DEADLINE)):
                with pytest.raises(asyncio.CancelledError):
                    outcome = ask()
                    if asyncio.iscoroutine(outcome):
                        await outcome
        join("k1")
        got = [await asyncio.wait_for(sub.next(), DEADLINE) for _ in range(2)]
        assert sub.try_next() is None
        return [e[1][0] for e in got]

    assert joins.run(main()) == ["k0", "k1"]


async def assert_next_reads(sub, *names):
    """The next reads of `sub` give the joins of `names`, in that order,
    and then nothing is left: no event lost, none given twice."""
    for name in names:
        event = await asyncio.wait_for(sub.next(), DEADLINE)
        assert event and event[1][0] == name, f"read {event}, where the join of {name} was due"
    assert sub.try_next() is None, "an event came out more than once"


def errors_of(loop):
    """What reaches `loop`'s exception handler from now on: a callback that
    failed, say."""
    errors = []
    loop.set_exception_handler(lambda _, context: errors.append(context.get("exception") or context["message"]))
    return errors


# How a program lets go of a read that was ready at once, in the loop step
# after its future took the event: the future is done, nobody asked it for
# the event, and then nobody holds it.
LET_GO = [
    "it lost a race finished in the same step",
    "its reader task is cancelled",
    "its reader's time limit runs out",
]


@pytest.mark.parametrize("let_go", LET_GO)
def test_a_ready_read_let_go_unread_leaves_its_event_first_in_line(let_go):
    """An event queued before the read is the subscription's until some
    code reads it: a future that took it and was then dropped unread puts
    it back in front of the ones that followed."""
    joins = Joins()
    sub, loop = joins.sub, joins.loop
    joins.join("k0")
    joins.join("k1")

    async def race():
        read = sub.next()  # k0 is queued: a read that is ready at once
        stop = loop.create_future()
        loop.call_soon(stop.set_result, None)  # in the step the read takes k0
        done, _ = await asyncio.wait({read, stop}, return_when=asyncio.FIRST_COMPLETED)
        assert done == {read, stop}, "both finished in one step"
        # Stopped first, as far as this program cares: the read is given
        # up, too late to be cancelled.
        assert read.cancel() is False, "a future that is done cannot be cancelled"
        return weakref.ref(read)

    async def reader(reads):
        read = sub.next()  # k0 is queued: a read that is ready at once
        reads.append(read)
        async with asyncio.timeout(LIMIT if let_go == "its reader's time limit runs out" else None):
            await asyncio.wait({read})

    async def main():
        if let_go == "it lost a race finished in the same step":
            gone = await race()
        else:
            reads = []
            task = asyncio.ensure_future(reader(reads))
            await asyncio.sleep(0)  # the reader made its read and waits on it
            started = loop.time()
            # Queued right behind the callback that gives the read its event,
            # so the reader is stopped in the step after.
            if let_go == "its reader task is cancelled":
                loop.call_soon(loop.call_soon, task.cancel)
            else:  # the loop is held in that step until the limit has run out
                loop.call_soon(until_blocking, lambda: loop.time() > started + LIMIT)
            await asyncio.wait([task], timeout=DEADLINE)
            assert task.cancelled() or isinstance(task.exception(), TimeoutError)
            read = reads.pop()
            assert read.done() and not read.cancelled(), "the read had its event when its reader was stopped"
            gone = weakref.ref(read)
            del read, task  # with the task go the reader's frame and its read
        gc.collect()
        assert gone() is None, "the read is still held"
        await assert_next_reads(sub, "k0", "k1")

    joins.run(main())


def let_k0_arrive_as_the_limit_runs_out(joins, started):
    """Joins k0, and holds the completion of the read that takes it at the
    gate until a time limit of LIMIT from `started` has run out: the
    completion and the limit's timer then come due in one loop step."""
    loop = joins.loop
    loop.gate.clear()
    joins.join("k0")
    assert loop.arrived.wait(DEADLINE), "the read never took its event"
    until_blocking(lambda: loop.time() > started + LIMIT)
    loop.gate.set()
    assert loop.queued.wait(DEADLINE)


# Another observer of a read's future, set up before the reader awaits it:
# it is told of the event in the step after it arrives, ahead of the
# reader's wake-up, and reads it through result(). Each returns what the
# observer got, once it has it.
def a_done_callback(future):
    got = []
    future.add_done_callback(lambda f: got.append(f.result()))

    async def observed():
        await until(lambda: got, what="the done-callback to run")
        return got[0]

    return observed


def a_gather(future):
    gathered = asyncio.gather(future)

    async def observed():
        (event,) = await asyncio.wait_for(gathered, DEADLINE)
        return event

    return observed


@pytest.mark.parametrize("observer", [a_done_callback, a_gather], ids=["a done-callback", "asyncio.gather"])
def test_an_event_another_observer_read_is_not_given_again_when_the_awaiting_task_times_out(observer):
    """A reader whose time limit runs out in the step its event arrives is
    still stopped; but once another observer of the same future has read
    the event, that event is read and must not go back to the queue."""
    joins = Joins()
    sub, loop = joins.sub, joins.loop

    async def main():
        future = sub.next()  # nothing queued: the read waits
        observed = observer(future)
        task = asyncio.ensure_future(read("asyncio.timeout", future))
        await asyncio.sleep(0)  # the task awaits the future now
        let_k0_arrive_as_the_limit_runs_out(joins, loop.time())
        await asyncio.wait([task], timeout=DEADLINE)
        assert task.done()
        assert isinstance(task.exception(), TimeoutError), "the task's time limit ran out in its own code"
        event = await observed()
        assert event and event[1][0] == "k0", "the observer reads the event the future got"
        joins.join("k1")
        # k0 was read by the observer: what comes next is what followed it.
        await assert_next_reads(sub, "k1")

    joins.run(main())


# Code other than the awaiting task that asks a future for its outcome once
# the task was stopped in the step the future's event arrived, and the event
# went back: each must find the future cancelled, never a value and never a
# contradiction.
ASKERS = [
    "done() and cancelled()",
    "exception()",
    "the usual check for a value",
    "asyncio.gather made while the task awaited it",
    "asyncio.wait, then each done future's outcome",
]


@pytest.mark.parametrize("asker", ASKERS)
def test_a_future_whose_event_went_back_reads_as_cancelled(asker):
    """The event is the subscription's again, so the future that had it
    holds no value: it is cancelled, whoever asks and whenever."""
    joins = Joins()
    sub, join, loop = joins.sub, joins.join, joins.loop
    errors = errors_of(loop)

    async def main():
        future = sub.next()  # nothing queued: the read waits
        task = asyncio.ensure_future(read("task.cancel", future))
        await asyncio.sleep(0)  # the task awaits the future now
        if asker == "asyncio.gather made while the task awaited it":
            # Its callback runs after the task's wake-up, which sends the
            # event back.
            gathered = asyncio.gather(future)
        await stop_as_k0_arrives(joins, task)
        assert task.cancelled()

        if asker == "done() and cancelled()":
            assert future.done() and future.cancelled(), "a future whose event went back is cancelled"
        elif asker == "exception()":
            with pytest.raises(asyncio.CancelledError):
                future.exception()
        elif asker == "the usual check for a value":
            has_value = future.done() and not future.cancelled() and future.exception() is None
            assert not has_value, "a future whose event went back holds no value"
        elif asker == "asyncio.gather made while the task awaited it":
            await until(lambda: gathered.done() or errors, what="the gather to complete")
            assert not errors, f"the gather failed to take the future's outcome: {errors}"
            with pytest.raises(asyncio.CancelledError):
                await gathered
        else:
            done, _ = await asyncio.wait([future], timeout=DEADLINE)
            assert done == {future}
            outcomes = ["cancelled" if f.cancelled() else f.result() for f in done]
            assert outcomes == ["cancelled"]

        join("k1")
        await assert_next_reads(sub, "k0", "k1")

    joins.run(main())
    assert errors == [], "asking a cancelled future for its outcome fails nowhere"


@pytest.mark.parametrize("stopped", ["the first awaiter", "both awaiters", "the awaiter beside a stray await"])
def test_a_read_awaited_twice_leaves_its_event_to_the_awaiter_not_stopped(stopped):
    """Two tasks await one read, and the first to wake is stopped in the
    step the event arrives: the other was never cancelled and gets the
    event; stopped too, the event goes back first in line. An await made
    and never iterated waits for nothing and holds nothing back."""
    joins = Joins()
    sub, join, loop = joins.sub, joins.join, joins.loop

    async def main():
        future = sub.next()  # nothing queued: the read waits
        first = asyncio.ensure_future(read("task.cancel", future))  # wakes first
        if stopped == "the awaiter beside a stray await":
            stray = future.__await__()  # noqa: F841 - held, never iterated
            second = loop.create_future()
            second.cancel()
        else:
            second = asyncio.ensure_future(read("task.cancel", future))
        await asyncio.sleep(0)
        await stop_as_k0_arrives(joins, *([first, second] if stopped == "both awaiters" else [first]))
        await asyncio.wait([second], timeout=DEADLINE)
        assert first.cancelled()
        if stopped != "the first awaiter":
            assert second.cancelled()
            join("k1")
            await assert_next_reads(sub, "k0", "k1")
        else:
            assert not second.cancelled(), "a task nobody cancelled ends cancelled"
            assert second.result()[1][0] == "k0"
            join("k1")
            await assert_next_reads(sub, "k1")

    joins.run(main())


class LingeringLoop(GatedLoop):
    """Keeps the thread that hands it a completion inside
    call_soon_threadsafe, after the completion is queued, until `let_out`
    is set: asyncio's own wake-up write lets the loop run in that window,
    while whatever that thread still holds stays held."""

    def __init__(self):
        super().__init__()
        self.let_out = threading.Event()
        self.let_out.set()

    def call_soon_threadsafe(self, *args, **kwargs):
        handle = super().call_soon_threadsafe(*args, **kwargs)
        self.let_out.wait(DEADLINE)
        return handle


def test_a_done_read_dropped_unread_as_its_completion_is_handed_over_gives_its_event_back_at_once():
    """Nothing but the program holds a read's future once its completion
    has run: dropped unread then, its event is back before the next read,
    not when the thread that handed the completion over moves on."""
    joins = Joins(LingeringLoop())
    sub, loop = joins.sub, joins.loop

    async def main():
        future = sub.next()  # nothing queued: the read waits
        loop.let_out.clear()
        try:
            joins.join("k0")
            await asyncio.wait({future})  # its completion ran: done, unread
            joins.join("k1")
            gone = weakref.ref(future)
            del future
            gc.collect()
            assert gone() is None, "the future outlived the program's last reference to it"
            await assert_next_reads(sub, "k0", "k1")
        finally:
            loop.let_out.set()

    joins.run(main())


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


def test_reads_that_wait_together_complete_in_the_order_they_were_made():
    """Several reads wait and their events arrive at once: each gets the
    event of its place, and their futures complete in the order the reads
    were made, so that code acting on the first done one (asyncio.wait,
    as_completed, a done-callback) sees the events in order."""
    k, rounds = 8, 30
    # No probes or push-pulls: the announced members exist only as records,
    # and no event comes but their joins.
    node = Node.start_blocking(config("a", probe_interval=60.0, push_pull_interval=0.0))
    sub = node.events()
    host, port = node.local_addr().rsplit(":", 1)
    peer = RawPeer()
    ports = itertools.count(20001)

    async def round_of_reads(r):
        names = [f"r{r}.{i}" for i in range(k)]
        reads = [sub.next() for _ in range(k)]  # nothing queued: each waits
        finished = []
        for i, read in enumerate(reads):
            read.add_done_callback(lambda _, i=i: finished.append(i))
        # One datagram, so that the joins come together.
        datagram = plaintext_datagram("default", [alive(1, name, ("127.0.0.1", next(ports))) for name in names])

        def announced():
            # Sent again while the node lacks any of them: a datagram may
            # be dropped, and a join is published once however often heard.
            if any(node.member(name) is None for name in names):
                peer.send((host, int(port)), datagram)
                return False
            return True

        await until(announced, what=f"the node to learn the members of round {r}")
        events = await asyncio.wait_for(asyncio.gather(*reads), DEADLINE)
        assert [e[1][0] for e in events] == names
        return finished

    async def main():
        out_of_order = []
        for r in range(rounds):
            finished = await round_of_reads(r)
            if finished != list(range(k)):
                out_of_order.append(finished)
        return out_of_order

    try:
        out_of_order = asyncio.run(main())
    finally:
        peer.close()
        node.close_blocking()
    assert not out_of_order, (
        f"{len(out_of_order)} of {rounds} rounds completed out of the order the reads were made, "
        f"first {out_of_order[0]}"
    )

"""Event reads left on loops that the program lets go of in ways asyncio
allows: a loop dropped without close() goes as a plain future's loop goes,
with its reads stepping aside and its file descriptors closed; a loop that
keeps no far-off timer, or whose timers are all cancelled, or that runs
code of its own as it is asked for one, still serves its reads and is
still known to close; and a completion a loop refuses is
reported while the loop is open, and taken for its close once it says it
is closed."""

import asyncio
import gc
import itertools
import os
import signal
import sys
import threading
import weakref

import pytest

import corvane
from corvane import Node

from cluster_helpers import DEADLINE, config, until_blocking
from rawpeer import RawPeer, alive, plaintext_datagram

HERE = os.path.dirname(os.path.abspath(__file__))


class Quiet:
    """A node that hears of nobody but the members the test announces from
    a raw socket: no probes or push-pulls, so that no event comes but their
    joins, and each join is in `sub` once `announce` returns."""

    def __init__(self):
        self.node = Node.start_blocking(config("a", probe_interval=60.0, push_pull_interval=0.0))
        self.sub = self.node.events()
        host, port = self.node.local_addr().rsplit(":", 1)
        self.to = (host, int(port))
        self.peer = RawPeer()
        self.ports = itertools.count(20001)
        self.addresses = {}  # each member keeps one made-up address

    def announce(self, *names):
        for at in range(0, len(names), 20):
            chunk = names[at : at + 20]
            messages = [alive(1, n, self.addresses.setdefault(n, ("127.0.0.1", next(self.ports)))) for n in chunk]
            datagram = plaintext_datagram("default", messages)

            def learned():
                # Sent again while the node lacks any of them: a datagram may
                # be dropped, and a join is published once however often heard.
                if any(self.node.member(n) is None for n in chunk):
                    self.peer.send(self.to, datagram)
                    return False
                return True

            until_blocking(learned, what=f"the node to learn {chunk}")

    def close(self):
        self.peer.close()
        if not self.node.is_closed():
            self.node.close_blocking()


@pytest.fixture
def quiet():
    q = Quiet()
    yield q
    q.close()


def name_of(event):
    assert event and event[0] == "MemberJoined", event
    return event[1][0]


def live_reads(sub, count):
    """What a reader on a loop of its own gets from its next `count` reads."""

    async def reads():
        return [name_of(await asyncio.wait_for(sub.next(), DEADLINE)) for _ in range(count)]

    return asyncio.run(reads())


def collected(refs):
    # An entry into the module lets go of what its threads dropped meanwhile.
    corvane.wire_version()
    gc.collect()
    return [type(o).__name__ for o in (r() for r in refs) if o is not None]


def assert_collected(refs, what):
    try:
        until_blocking(lambda: not collected(refs), what=what)
    except AssertionError as e:
        raise AssertionError(f"{e}; still alive after collection: {collected(refs)}") from None


def open_fds():
    corvane.wire_version()
    gc.collect()
    return len(os.listdir("/proc/self/fd"))


# --- a loop dropped without close() -------------------------------------------------


def request(begin):
    """A request served by a loop of its own that is dropped, not closed,
    afterwards: run_until_complete() and nothing more. A task it started
    makes a read with `begin()` in the loop's last step and keeps it
    unawaited, so the read is still pending as the loop stops. Returns weak
    references to the read and the loop, and nothing that keeps them."""
    loop = asyncio.new_event_loop()
    made = []

    async def reader():
        made.append(begin())

    async def serve():
        asyncio.ensure_future(reader())  # its step is the loop's last

    loop.run_until_complete(serve())
    read = made.pop()
    assert not read.done(), "the read was meant to be left pending"
    return [weakref.ref(read), weakref.ref(loop)]


def a_plain_future():
    return asyncio.get_running_loop().create_future()


# Whether the read left pending has to wait for an event, or took a queued
# one that its loop never got to hand it.
READS = [
    pytest.param(False, id="a read that waits"),
    pytest.param(True, id="a read whose event is queued"),
]


@pytest.mark.filterwarnings("ignore::ResourceWarning")  # asyncio's word on a loop never closed
@pytest.mark.parametrize("queued", READS)
def test_a_loop_dropped_unclosed_is_collected_and_its_read_steps_aside(quiet, queued):
    # The control: nothing but the loop's own cycles holds a plain future's
    # loop, so the next collection takes it.
    assert_collected(request(a_plain_future), "a plain future's dropped loop to be collected")
    if queued:
        quiet.announce("k0")
    refs = request(quiet.sub.next)
    # Nothing the module holds may keep the read or its loop any longer.
    assert_collected(refs, "the read's dropped loop to be collected")
    quiet.announce(*(["k1"] if queued else ["k0", "k1"]))
    # The dropped read is out of line: its event, if it took one, is first.
    assert live_reads(quiet.sub, 2) == ["k0", "k1"]
    assert quiet.sub.try_next() is None


REQUESTS = 150


@pytest.mark.filterwarnings("ignore::ResourceWarning")
@pytest.mark.parametrize("queued", READS)
def test_loops_dropped_unclosed_leave_file_descriptors_flat(quiet, queued):
    # A worker that serves each request on a loop of its own: a loop it
    # drops must close its selector and self-pipe as asyncio's own
    # collection does, or the process soon runs out of file descriptors.
    if queued:
        # One for each read, should no loop be collected before the last.
        quiet.announce(*(f"k{i}" for i in range(REQUESTS + 1)))
    request(quiet.sub.next)  # whatever a first read sets up for good
    before = open_fds()
    for _ in range(REQUESTS):
        request(quiet.sub.next)
    try:
        until_blocking(lambda: open_fds() <= before + 10, what="the dropped loops' file descriptors to close")
    except AssertionError as e:
        raise AssertionError(f"{e}: {open_fds() - before} more open after {REQUESTS} requests") from None


# --- the loop watch -------------------------------------------------------------------


class HorizonLoop(asyncio.SelectorEventLoop):
    """Keeps no timer further off than its horizon, as loops with a bounded
    timer wheel do: a timer past it comes back as a handle the loop does
    not keep, `beyond` says which kind."""

    horizon = 24 * 3600.0

    def __init__(self, beyond):
        super().__init__()
        self.beyond = beyond

    def call_at(self, when, callback, *args, context=None):
        if when - self.time() <= self.horizon:
            return super().call_at(when, callback, *args, context=context)
        handle = asyncio.TimerHandle(when, callback, args, self, context)
        if self.beyond == "cancelled":
            handle.cancel()
        return handle


def serve_reads_past_the_horizon(beyond):
    """Runs in a process of its own, which a fault here may end: a read on a
    HorizonLoop gets its event, and a read left on it when it closes steps
    aside for a reader of another loop. Prints the joins read."""
    quiet = Quiet()
    try:
        loop = HorizonLoop(beyond)

        async def first():
            read = quiet.sub.next()  # nothing queued: the read waits
            quiet.announce("k0")
            return await asyncio.wait_for(read, DEADLINE)

        got = [name_of(loop.run_until_complete(first()))]

        async def leave():
            return quiet.sub.next()

        left = loop.run_until_complete(leave())  # noqa: F841 - kept pending
        loop.close()
        quiet.announce("k1")
        event = quiet.sub.next_blocking(DEADLINE)
        got.append(event[1][0] if event else repr(event))
        print(" ".join(got))
    finally:
        quiet.close()


@pytest.mark.parametrize("beyond", ["cancelled", "unkept"], ids=["a cancelled handle", "a handle not scheduled"])
def test_a_loop_that_keeps_no_far_off_timer_still_serves_its_reads(python, beyond):
    done = python(
        f"""
        import test_event_loops_dropped as t
        t.serve_reads_past_the_horizon({beyond!r})
        """,
        env_extra={"PYTHONPATH": os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")]))},
        timeout=4 * DEADLINE,
    )
    err = done.stderr.decode(errors="replace")
    assert done.returncode == 0, f"exit status {done.returncode}; stderr ends: {err[-2000:]}"
    assert done.stdout.decode().split() == ["k0", "k1"], err[-2000:]


class ReenteringLoop(asyncio.SelectorEventLoop):
    """A loop that runs code of the test's inside call_later the first time
    it is asked for a far-off timer, as a subclass or a signal handler may."""

    def __init__(self, inside):
        super().__init__()
        self.inside = inside

    def call_later(self, delay, *args, **kwargs):
        if delay > 1e6 and self.inside:
            inside, self.inside = self.inside, None
            inside()
        return super().call_later(delay, *args, **kwargs)


def read_again_as_the_loop_is_watched():
    """Runs in a process of its own, which a fault here may end: a read made
    by code the loop runs as the first read of the loop has it watched;
    both get events in the order they were made, and a read left on the
    loop when it closes steps aside for a reader of another loop. Prints
    the joins read."""
    quiet = Quiet()
    try:
        inner = []
        loop = ReenteringLoop(lambda: inner.append(quiet.sub.next()))

        async def both():
            outer = quiet.sub.next()  # nothing queued: the read waits, and the loop is watched
            quiet.announce("k0", "k1")
            return [name_of(await asyncio.wait_for(read, DEADLINE)) for read in (*inner, outer)]

        got = loop.run_until_complete(both())

        async def leave():
            return quiet.sub.next()

        left = loop.run_until_complete(leave())  # noqa: F841 - kept pending
        loop.close()
        quiet.announce("k2")
        got.append(name_of(quiet.sub.next_blocking(DEADLINE)))
        print(" ".join(got))
    finally:
        quiet.close()


def test_a_read_made_as_its_loop_is_watched_leaves_one_watch(python):
    done = python(
        """
        import test_event_loops_dropped as t
        t.read_again_as_the_loop_is_watched()
        """,
        env_extra={"PYTHONPATH": os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")]))},
        timeout=4 * DEADLINE,
    )
    err = done.stderr.decode(errors="replace")
    assert done.returncode == 0, f"exit status {done.returncode}; stderr ends: {err[-2000:]}"
    assert done.stdout.decode().split() == ["k0", "k1", "k2"], err[-2000:]


def test_ctrl_c_as_a_read_has_its_loop_watched_comes_out_of_the_read(quiet):
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    loop = ReenteringLoop(lambda: signal.raise_signal(signal.SIGINT))

    async def main():
        with pytest.raises(KeyboardInterrupt):
            quiet.sub.next()  # nothing queued: the read would wait
        read = quiet.sub.next()
        quiet.announce("k0")
        return name_of(await asyncio.wait_for(read, DEADLINE))

    try:
        assert loop.run_until_complete(main()) == "k0"
    finally:
        loop.close()


# Enough for every timer a loop could hold here, and a bound on the walk
# below should each cancel arm another.
WALK_BOUND = 10_000


def cancel_every_timer(loop):
    """Cancels the loop's timers by walking its own list, as some clean-up
    code does. Returns how many it cancelled, or WALK_BOUND + 1 when it
    gave up: the list kept growing."""
    walked = 0
    for handle in loop._scheduled:
        handle.cancel()
        walked += 1
        if walked > WALK_BOUND:
            break
    return walked


@pytest.mark.parametrize("then", ["the loop goes on", "the loop closes"])
def test_cancelling_every_timer_of_a_loop_with_a_waiting_read_ends(quiet, then):
    loop = asyncio.new_event_loop()
    try:

        async def begin():
            read = quiet.sub.next()  # nothing queued: the read waits
            await asyncio.sleep(0)
            return read

        read = loop.run_until_complete(begin())
        assert cancel_every_timer(loop) <= WALK_BOUND, "cancelling the loop's timers armed new ones without end"
        if then == "the loop goes on":
            quiet.announce("k0")
            assert name_of(loop.run_until_complete(asyncio.wait_for(read, DEADLINE))) == "k0"
        else:
            # Still known to close: the read left on it steps aside.
            loop.close()
            quiet.announce("k0")
            assert live_reads(quiet.sub, 1) == ["k0"]
    finally:
        loop.close()


# --- a loop that refuses a completion ---------------------------------------------------


class RefusingLoop(asyncio.SelectorEventLoop):
    """Refuses completions handed to it from other threads once told to.
    Open, it refuses every one; closing, as a loop closed on another thread
    does, it refuses the first, says it is closed from then on, and lets
    anything handed to it after that sit in its queue, where nothing runs
    it."""

    def __init__(self):
        super().__init__()
        self.refusing = False
        self.closing = False
        self.says_closed = False
        self.refused = threading.Event()

    def refuse(self, closing):
        self.refusing = True
        self.closing = closing

    def call_soon_threadsafe(self, *args, **kwargs):
        if self.refusing:
            self.refused.set()
            if self.closing:
                self.refusing = False
                self.says_closed = True
            raise RuntimeError("refused by test")
        return super().call_soon_threadsafe(*args, **kwargs)

    def is_closed(self):
        return self.says_closed or super().is_closed()


@pytest.fixture
def printed_errors_kept():
    # An error printed as if nothing caught it stays in sys.last_* with its
    # frames: put back what was there, so that no later test sees it.
    names = ("last_type", "last_value", "last_traceback", "last_exc")
    kept = {n: getattr(sys, n) for n in names if hasattr(sys, n)}
    yield
    for n in names:
        if n in kept:
            setattr(sys, n, kept[n])
        elif hasattr(sys, n):
            delattr(sys, n)


def wait_on(loop, sub):
    """A read of `sub` made on `loop`, which then stops: nothing is queued,
    so the read waits, and what completes it waits in the loop's queue."""

    async def make():
        return sub.next()

    return loop.run_until_complete(make())


@pytest.mark.parametrize("closing", [False, True], ids=["by an open loop", "by a loop that says it closed"])
def test_a_refused_completion_is_reported_or_taken_for_the_loops_close(quiet, capfd, printed_errors_kept, closing):
    refusing, other = RefusingLoop(), asyncio.new_event_loop()
    try:
        # In line: a read of the refusing loop, one of another loop, and a
        # second read of the refusing loop. All are kept: a read let go of
        # would step aside for that reason alone.
        first, between, last = wait_on(refusing, quiet.sub), wait_on(other, quiet.sub), wait_on(refusing, quiet.sub)
        refusing.refuse(closing)
        quiet.announce("k0")
        assert refusing.refused.wait(DEADLINE), "the first read never took its event"
        # The first read stepped aside: its event went to the read behind it.
        assert name_of(other.run_until_complete(asyncio.wait_for(between, DEADLINE))) == "k0"
        if not closing:
            # Nothing else would tell of it.
            err = []
            try:
                until_blocking(
                    lambda: err.append(capfd.readouterr().err) or "refused by test" in "".join(err),
                    what="the refusal to be printed",
                )
            except AssertionError as e:
                raise AssertionError(f"{e}; stderr: {''.join(err)!r}") from None
        quiet.announce("k1")
        # The last read has stepped aside too, since the loop said it closed,
        # or is refused in turn while it is open: the event reaches a reader
        # of another loop.
        event = quiet.sub.next_blocking(DEADLINE)
        assert event, "the event went to a read left on a loop that had said it was closed"
        assert name_of(event) == "k1"
    finally:
        refusing.refusing = False
        refusing.says_closed = False
        refusing.close()
        other.close()

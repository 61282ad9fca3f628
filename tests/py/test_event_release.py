"""What an awaitable left pending on a loop that then closes holds on to
once its operation has ended (nothing: its future, the task and coroutine
that awaited it and the loop all go with the next collection), what an
event read left so holds in a quiet cluster, where nothing ends it (nothing
either), and the event a blocking read ends with when a signal handler
raises at the same moment (it is read next)."""

import asyncio
import collections
import gc
import signal
import socket
import sys
import threading
import weakref

import pytest

import corvane
from corvane import Node

from cluster_helpers import DEADLINE, config, until_blocking
from rawpeer import RawPeer, alive, plaintext_datagram


class Scene:
    """The nodes, sockets and log routing one test sets up, undone after it."""

    def __init__(self):
        self.nodes = []
        self.undo = []

    def start(self, name, seeds=(), **fields):
        node = Node.start_blocking(config(name, seeds, **fields))
        self.nodes.append(node)
        return node

    def route_logs(self, level):
        corvane.route_to_python(level)
        self.undo.append(corvane.route_to_stderr)
        self.undo.append(corvane.drain_logs)

    def close(self):
        for node in self.nodes:
            if not node.is_closed():
                node.close_blocking()
        for step in self.undo:
            step()


@pytest.fixture
def scene():
    s = Scene()
    yield s
    s.close()


# --- awaitables left on a closed loop -------------------------------------------


class HoldingLoop(asyncio.SelectorEventLoop):
    """Holds completions handed to it from other threads until its gate
    opens, so that the test decides whether one comes before or after the
    loop closes."""

    def __init__(self):
        super().__init__()
        self.gate = threading.Event()
        self.arrived = threading.Event()  # a completion waits at the gate
        self.queued = threading.Event()  # one went through and waits to run

    def call_soon_threadsafe(self, *args, **kwargs):
        self.arrived.set()
        self.gate.wait(DEADLINE)
        handle = super().call_soon_threadsafe(*args, **kwargs)
        self.queued.set()
        return handle


async def awaiting(awaitable):
    return await awaitable


def leave_pending(begin, loop):
    """Starts a background task on `loop` that awaits `begin()`, and runs the
    loop until the task waits on it. Returns weak references to the future,
    the task, its coroutine and the loop, and nothing that keeps them."""

    async def main():
        future = begin()
        task = asyncio.ensure_future(awaiting(future))
        for _ in range(2):
            await asyncio.sleep(0)
        return [weakref.ref(o) for o in (future, task, task.get_coro(), loop)]

    return loop.run_until_complete(main())


def survivors(refs):
    # An entry into the module lets go of what its threads dropped meanwhile.
    corvane.wire_version()
    gc.collect()
    return collections.Counter(type(o).__name__ for o in (r() for r in refs) if o is not None)


def assert_freed(refs):
    try:
        until_blocking(lambda: not survivors(refs), what="the closed loops' futures, tasks and loops to be freed")
    except AssertionError as e:
        alive = survivors(refs)
        message = f"{e}; still alive after collection: {dict(alive)}"
        # An error printed as if nothing had caught it is kept for post-mortem
        # debugging, with every frame of its traceback and their locals.
        if getattr(sys, "last_traceback", None) is not None:
            for name in ("last_type", "last_value", "last_traceback", "last_exc"):
                if hasattr(sys, name):
                    setattr(sys, name, None)
            left = survivors(refs)
            if left != alive:
                message += f"; {dict(left)} once the last printed error (sys.last_traceback) lets go"
        raise AssertionError(message) from None


class PendingRead:
    """EventSub.next with nothing queued; a member joining ends it."""

    def __init__(self, scene):
        self.scene = scene
        self.node = scene.start("a")
        self.sub = self.node.events()

    def begin(self):
        return self.sub.next()

    def end(self):
        self.scene.start("b", [self.node.local_addr()])

    def check(self):
        # Stepped aside, or given back: the event is still there to read.
        event = self.sub.next_blocking(DEADLINE)
        assert event and event[0] == "MemberJoined" and event[1][0] == "b", event


class ReadOfAClosingNode(PendingRead):
    """EventSub.next with nothing queued; its node closing ends it."""

    def end(self):
        self.node.close_blocking()

    def check(self):
        assert self.sub.next_blocking(DEADLINE) is None


class PendingLogWait:
    """wait_logs with nothing buffered; a node's start-up records end it."""

    def __init__(self, scene):
        self.scene = scene
        scene.route_logs(20)  # logging.INFO: an idle node writes nothing

    def begin(self):
        corvane.drain_logs()
        return corvane.wait_logs()

    def end(self):
        self.scene.start("logger")

    def check(self):
        pass


class PendingJoin:
    """A join whose seed accepts the connection and never answers; the seed
    going away ends it."""

    def __init__(self, scene):
        self.seed = socket.socket()
        scene.undo.append(self.seed.close)
        self.seed.bind(("127.0.0.1", 0))
        self.seed.listen(8)
        self.address = "127.0.0.1:%d" % self.seed.getsockname()[1]
        self.node = scene.start("j", join_retries=1, tcp_timeout=10 * DEADLINE)

    def begin(self):
        return self.node.join([self.address])

    def end(self):
        self.seed.close()

    def check(self):
        pass


class Finishing:
    """An operation that ends by itself, soon after it starts."""

    def __init__(self, scene, begin):
        self.node = scene.start("f")
        self.make = begin

    def begin(self):
        return self.make(self.node)

    def end(self):
        pass

    def check(self):
        pass


def update_meta(scene):
    return Finishing(scene, lambda node: node.update_meta({"role": "web"}))


def node_close(scene):
    return Finishing(scene, lambda node: node.close())


def node_start(scene):
    return Finishing(scene, lambda node: Node.start(config("s")))


# When the operation ends against the loop's close.
AFTER_CLOSE = "the operation ends after the loop closed"
REFUSED = "its completion reaches the loop after it closed"
DROPPED = "its completion is queued when the loop closes"

CASES = [
    pytest.param(PendingRead, AFTER_CLOSE, id="EventSub.next-ends after the loop closed"),
    pytest.param(PendingRead, REFUSED, id="EventSub.next-completion refused by the closed loop"),
    pytest.param(PendingRead, DROPPED, id="EventSub.next-completion dropped by the closing loop"),
    pytest.param(ReadOfAClosingNode, AFTER_CLOSE, id="EventSub.next-its node closes after the loop closed"),
    pytest.param(PendingLogWait, AFTER_CLOSE, id="wait_logs-ends after the loop closed"),
    pytest.param(PendingJoin, AFTER_CLOSE, id="join-ends after the loop closed"),
    pytest.param(update_meta, REFUSED, id="update_meta-completion refused by the closed loop"),
    pytest.param(update_meta, DROPPED, id="update_meta-completion dropped by the closing loop"),
    pytest.param(node_start, REFUSED, id="Node.start-completion refused by the closed loop"),
    pytest.param(node_close, DROPPED, id="close-completion dropped by the closing loop"),
]


@pytest.mark.parametrize("case, moment", CASES)
def test_an_awaitable_left_on_a_closed_loop_is_freed_once_its_operation_ends(scene, case, moment):
    # A background task still awaits the future when its loop is closed, as
    # after run_until_complete() and close(), or with a loop per request.
    op = case(scene)
    loop = HoldingLoop()
    gate, arrived, queued = loop.gate, loop.arrived, loop.queued
    try:
        refs = leave_pending(op.begin, loop)
        if moment == AFTER_CLOSE:
            loop.close()
            gate.set()
            op.end()
        elif moment == REFUSED:
            op.end()
            assert arrived.wait(DEADLINE), "the operation never ended"
            loop.close()
            gate.set()
        else:
            op.end()
            gate.set()
            assert queued.wait(DEADLINE), "the operation never ended"
            loop.close()  # drops the completion unrun
    finally:
        gate.set()
        loop.close()
    del loop
    # Nothing can complete the future any more: it must not outlive its
    # operation, nor keep the task, the coroutine and the loop alive.
    assert_freed(refs)
    op.check()


def test_reads_left_on_a_thousand_closed_loops_are_all_freed_after_one_event(scene):
    node = scene.start("a")
    sub = node.events()
    refs = []
    for _ in range(1000):
        loop = asyncio.new_event_loop()
        refs += leave_pending(sub.next, loop)
        loop.close()
    del loop
    scene.start("b", [node.local_addr()])
    # Behind all of them in line: the event reaches this read once every
    # read left on a closed loop has stepped aside.
    event = sub.next_blocking(DEADLINE)
    assert event and event[0] == "MemberJoined" and event[1][0] == "b", event
    assert_freed(refs)


def left_by_asyncio_run(sub):
    """A request served by its own asyncio.run, whose read waited past a
    zero time limit: asyncio.run cancels tasks, not bare futures, so the
    read is still pending when the loop closes."""

    async def request():
        read = sub.next()  # nothing queued: the read waits on the runtime
        await asyncio.wait({read}, timeout=0)
        assert not read.done()
        return [weakref.ref(read), weakref.ref(asyncio.get_running_loop())]

    return asyncio.run(request())


def left_by_a_closed_loop(sub):
    """A background task still awaits the read when its loop is closed."""
    loop = asyncio.new_event_loop()
    try:
        return leave_pending(sub.next, loop)
    finally:
        loop.close()


@pytest.mark.parametrize(
    "leave",
    [left_by_asyncio_run, left_by_a_closed_loop],
    ids=["a bare read left by asyncio.run", "a read awaited by a task of a closed loop"],
)
def test_reads_left_on_closed_loops_in_a_quiet_cluster_step_aside_with_no_event(scene, leave):
    # One subscription for the process and a loop per request: in a quiet
    # cluster no event ever comes to end these reads, so whatever they hold
    # (the closed loop, the future, a place in line) must go without one.
    node = scene.start("a")
    sub = node.events()
    refs = []
    for _ in range(500):
        refs += leave(sub)
    assert_freed(refs)

    scene.start("b", [node.local_addr()])

    async def live_read():
        return await asyncio.wait_for(sub.next(), DEADLINE)

    # Nothing of theirs is left ahead of a live reader.
    event = asyncio.run(live_read())
    assert event and event[0] == "MemberJoined" and event[1][0] == "b", event


# --- a signal as a blocking read ends with an event --------------------------------


class Interrupted(Exception):
    """Raised by the test's signal handler, as Ctrl-C's raises
    KeyboardInterrupt; one left over cannot stop the test session."""


@pytest.fixture
def raising_handler():
    def interrupt(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGUSR1, interrupt)
    yield
    signal.signal(signal.SIGUSR1, previous)


class Announcer:
    """Announces made-up members to a node from a raw UDP socket."""

    def __init__(self, node):
        host, port = node.local_addr().rsplit(":", 1)
        self.node = node
        self.to = (host, int(port))
        self.peer = RawPeer()
        self.addresses = {}  # each member keeps one made-up address

    def send(self, name):
        address = self.addresses.setdefault(name, ("127.0.0.1", 20001 + len(self.addresses)))
        self.peer.send(self.to, plaintext_datagram("default", [alive(1, name, address)]))

    def known(self, name):
        """Resends `name` until the node has it: a datagram may be dropped,
        and the node publishes one join per name however often it hears it."""

        def learned():
            if self.node.member(name) is None:
                self.send(name)
                return False
            return True

        until_blocking(learned, what=f"the node to learn {name}")


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs pthread_kill")
def test_an_event_that_ends_a_blocking_read_as_a_handler_raises_is_read_next(scene, raising_handler):
    # No probes or push-pulls: the announced members exist only as records,
    # and no other event comes.
    node = scene.start("a", probe_interval=60.0, push_pull_interval=0.0)
    sub = node.events()
    announcer = Announcer(node)
    scene.undo.append(announcer.peer.close)
    main = threading.get_ident()
    go = threading.Event()

    def trip_then_announce():
        go.wait(DEADLINE)
        # The interpreter lock comes here only once the main thread has let
        # go of it, waiting inside next_blocking: the signal lands in that
        # wait, and the event ends it well within its first checking step.
        signal.pthread_kill(main, signal.SIGUSR1)
        announcer.send("first")

    helper = threading.Thread(target=trip_then_announce)
    helper.start()
    interval = sys.getswitchinterval()
    # Keeps the lock on this thread until next_blocking gives it up.
    sys.setswitchinterval(1000)
    interrupted = False
    got = None
    try:
        go.set()
        got = sub.next_blocking(DEADLINE)
    except Interrupted:
        interrupted = True
    finally:
        sys.setswitchinterval(interval)
    helper.join(DEADLINE)
    assert interrupted and got is None
    announcer.known("first")
    announcer.send("second")
    first = sub.next_blocking(DEADLINE)
    assert first and first[0] == "MemberJoined", first
    assert first[1][0] == "first", f"the event that ended the interrupted read was lost; read {first[1][0]} instead"
    second = sub.next_blocking(DEADLINE)
    assert second and second[1][0] == "second", second

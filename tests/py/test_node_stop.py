"""Leave, close and shutdown: their results, their errors, and that close
and shutdown finish whatever happens to the caller's wait."""

import asyncio
import gc
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import corvane
from corvane import Config, CorvaneClosed, Node

from cluster_helpers import DEADLINE, close_all, cluster, next_event, start, until, until_blocking

TIMEOUT_TEXT = "^timeout must be a non-negative number of seconds$"


@pytest.mark.asyncio
async def test_leave_then_close_then_everything_after():
    a, b = await cluster(2, "s")
    sub = a.events()
    assert await b.leave(5) is False
    assert b.local()[2] == 3 and b.is_closed() is False
    await next_event(sub, "MemberLeft", "s1")
    assert await b.leave(5) is False, "a second leave answers at once"
    assert await b.close() == ()
    assert b.is_closed() is True
    with pytest.raises(CorvaneClosed, match="^the cluster is closed$"):
        await b.leave(1)
    with pytest.raises(CorvaneClosed, match="^the cluster is closed$"):
        b.leave_blocking(1)
    assert await b.shutdown(1) is False
    assert b.shutdown_blocking(1) is False
    assert await b.close() == ()
    assert b.close_blocking() is None
    await a.close()


@pytest.mark.asyncio
async def test_leave_with_zero_timeout_still_leaves():
    a = await start("z")
    ran_out = await a.leave(0)
    assert ran_out in (True, False)
    assert a.local()[2] == 3
    await a.close()


@pytest.mark.asyncio
async def test_shutdown_leaves_then_closes():
    a, b = await cluster(2, "sh")
    sub = a.events()
    assert await b.shutdown(5) is False
    assert b.is_closed() is True and b.local()[2] == 3
    await next_event(sub, "MemberLeft", "sh1")
    await a.close()


def test_blocking_forms():
    a = Node.start_blocking(Config.local(name="b0", bind="127.0.0.1:0"))
    b = Node.start_blocking(Config.local(name="b1", bind="127.0.0.1:0", seeds=[a.local_addr()]))
    until_blocking(lambda: len(a.members()) == 2)
    assert b.leave_blocking(5) is False
    assert b.close_blocking() is None and b.is_closed()
    assert a.shutdown_blocking(timeout=1) is False
    assert a.is_closed()


@pytest.mark.parametrize("bad", [-1, float("nan"), float("inf"), 2.0**64])
def test_leave_timeout_out_of_range(bad):
    a = Node.start_blocking(Config.local(name="t", bind="127.0.0.1:0"))
    for call in (a.leave_blocking, a.shutdown_blocking):
        with pytest.raises(ValueError, match=TIMEOUT_TEXT):
            call(bad)
    assert a.local()[2] == 0 and not a.is_closed(), "nothing was sent"
    a.close_blocking()


@pytest.mark.parametrize("bad", ["1", None, __import__("datetime").timedelta(seconds=1)])
def test_leave_timeout_of_the_wrong_type(bad):
    a = Node.start_blocking(Config.local(name="t", bind="127.0.0.1:0"))
    for call in (a.leave_blocking, a.shutdown_blocking):
        with pytest.raises(TypeError):
            call(bad)
    with pytest.raises(TypeError):
        a.leave_blocking()
    with pytest.raises(TypeError):
        a.close(1)
    a.close_blocking()


def test_negative_zero_and_int_timeouts_are_accepted():
    a = Node.start_blocking(Config.local(name="t", bind="127.0.0.1:0"))
    assert a.leave_blocking(-0.0) in (True, False)
    assert a.leave_blocking(1) is False
    a.close_blocking()


def test_close_blocking_with_zero_deadline_times_out_yet_closes():
    # The stop is queued on the first run, but the actor cannot have ended
    # by then: the zero deadline wins every time, and the stop goes on.
    for i in range(5):
        a = Node.start_blocking(Config.local(name=f"c{i}", bind="127.0.0.1:0"))
        with pytest.raises(TimeoutError, match="^timed out$"):
            a.close_blocking(0)
        until_blocking(a.is_closed)
    assert a.close_blocking(0) is None


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["close", "shutdown"])
async def test_cancelling_the_wait_still_closes(how):
    a = await start("cx")
    waiter = asyncio.ensure_future(a.close() if how == "close" else a.shutdown(1))
    await asyncio.sleep(0)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    await until(a.is_closed)
    if how == "shutdown":
        assert a.local()[2] == 3


def test_close_and_shutdown_without_an_event_loop_still_close():
    for how in ("close", "shutdown"):
        a = Node.start_blocking(Config.local(name="nl", bind="127.0.0.1:0"))
        with pytest.raises(RuntimeError):
            a.close() if how == "close" else a.shutdown(1)
        until_blocking(a.is_closed)
    a = Node.start_blocking(Config.local(name="nl", bind="127.0.0.1:0"))
    with pytest.raises(RuntimeError):
        a.leave(1)
    assert a.local()[2] == 0, "a leave whose front failed sends nothing"
    a.close_blocking()


def test_ctrl_c_in_shutdown_blocking_still_leaves_and_closes(tmp_path):
    # A peer watches from this process; the child shuts its node down with
    # a long leave timeout while a SIGINT arrives.
    marker = tmp_path / "ready"
    a = Node.start_blocking(Config.local(name="watch", bind="127.0.0.1:0"))
    code = textwrap.dedent(
        f"""
        import os, sys, threading, signal, time
        from corvane import Config, Node
        # A shell may start this process with SIGINT ignored, and Python then
        # leaves it ignored: install the usual handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        n = Node.start_blocking(Config.local(name="child", bind="127.0.0.1:0", seeds=[{a.local_addr()!r}]))
        open({str(marker)!r}, "w").close()
        # The interrupt lands while the wait is on.
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            n.shutdown_blocking(30)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        end = time.monotonic() + 20
        while not n.is_closed() and time.monotonic() < end:
            time.sleep(0.02)
        print("closed" if n.is_closed() else "open", n.local()[2], flush=True)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    lines = out.stdout.split()
    assert lines == ["interrupted", "closed", "3"], out.stdout + out.stderr
    until_blocking(lambda: a.member("child") is not None and a.member("child")[2] == 3)
    a.close_blocking()


DROPPED = (30, "corvane_net", "node dropped without leave() or close(); peers will see a crash")


def test_a_dropped_running_node_warns_and_a_closed_or_left_one_does_not():
    corvane.route_to_python(30)
    try:
        corvane.drain_logs()
        a = Node.start_blocking(Config.local(name="d", bind="127.0.0.1:0"))
        del a
        assert DROPPED in corvane.drain_logs()[0]
        b = Node.start_blocking(Config.local(name="d", bind="127.0.0.1:0"))
        b.close_blocking()
        del b
        c = Node.start_blocking(Config.local(name="d", bind="127.0.0.1:0"))
        c.leave_blocking(1)
        del c
        assert DROPPED not in corvane.drain_logs()[0]
    finally:
        corvane.route_to_stderr()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_node_dropped_in_a_forked_child_warns_only_in_its_own_process():
    code = textwrap.dedent(
        """
        import gc, os, sys
        import corvane
        from corvane import Config, Node
        corvane.route_to_python(30)
        n = Node.start_blocking(Config.local(name="f", bind="127.0.0.1:0"))
        pid = os.fork()
        if pid == 0:
            del n
            gc.collect()
            records, _ = corvane.drain_logs()
            os._exit(3 if records else 0)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
        del n
        print("parent", len(corvane.drain_logs()[0]))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.stdout.split() == ["child", "0", "parent", "1"], out.stdout + out.stderr


@pytest.mark.asyncio
async def test_a_cancelled_leave_still_leaves():
    a, b = await cluster(2, "cl")
    waiter = asyncio.ensure_future(b.leave(30))
    await until(lambda: b.local()[2] == 3)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    await until(lambda: a.member("cl1") is not None and a.member("cl1")[2] == 3)
    assert b.is_closed() is False
    await close_all(a, b)


def test_ctrl_c_in_leave_blocking_still_leaves():
    code = textwrap.dedent(
        """
        import os, threading, signal, time
        from corvane import Config, Node
        # A shell may start this process with SIGINT ignored, and Python then
        # leaves it ignored: install the usual handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        a = Node.start_blocking(Config.local(name="a", bind="127.0.0.1:0"))
        n = Node.start_blocking(Config.local(name="n", bind="127.0.0.1:0", seeds=[a.local_addr()]))
        threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            n.leave_blocking(30)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        end = time.monotonic() + 20
        while (a.member("n") or (0, 0, 0))[2] != 3 and time.monotonic() < end:
            time.sleep(0.02)
        print(n.local()[2], a.member("n")[2], n.is_closed(), flush=True)
        n.close_blocking()
        a.close_blocking()
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.stdout.split() == ["interrupted", "3", "3", "False"], out.stdout + out.stderr


@pytest.mark.asyncio
async def test_a_node_dropped_with_a_call_pending_lives_until_the_call_ends():
    corvane.route_to_python(30)
    try:
        # Nodes that earlier tests left for the collector log their own drop.
        gc.collect()
        corvane.drain_logs()
        # A listener that never accepts keeps the join waiting for the
        # stream deadline.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            node = await Node.start(Config.local(name="p", bind="127.0.0.1:0", tcp_timeout=1.0, join_retries=1))
            pending = node.join([f"127.0.0.1:{silent.getsockname()[1]}"])
            del node
            gc.collect()
            assert not pending.done()
            assert DROPPED not in corvane.drain_logs()[0]
            with pytest.raises(corvane.JoinError, match="^no seed answered$"):
                await pending
        records = []
        await until(lambda: records.extend(corvane.drain_logs()[0]) or DROPPED in records)
    finally:
        corvane.route_to_stderr()

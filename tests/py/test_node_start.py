"""Starting a node both ways, and every way a start fails."""

import asyncio
import socket
import threading
import time

import pytest

import corvane as cv

UNRESOLVABLE = "nonexistent.invalid:7946"


def local(**fields):
    return cv.Config.local(bind="127.0.0.1:0", **fields)


def hanging(**fields):
    # A start that waits in its start-up join: the seed never resolves and
    # the lookups go on for a long time.
    return local(seeds=[UNRESOLVABLE], resolve_timeout=120, **fields)


async def awaited_start(cfg):
    return await asyncio.wait_for(cv.Node.start(cfg), 60)


def wait_for_record(message, deadline=30.0):
    """Drains log records until one with `message` arrives."""
    seen = []
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        records, _ = cv.drain_logs()
        seen.extend(records)
        if any(m == message or m.startswith(message + " ") for _, _, m in seen):
            return seen
        cv.wait_logs_blocking(0.1)
    raise AssertionError(f"no record {message!r} among {seen!r}")


@pytest.fixture
def logs():
    cv.route_to_python(10)
    cv.drain_logs()
    yield
    cv.route_to_stderr()


def test_start_blocking_gives_a_node():
    node = cv.Node.start_blocking(local())
    assert type(node) is cv.Node
    node2 = cv.Node.start_blocking(cfg=local(), timeout=30)
    assert type(node2) is cv.Node


@pytest.mark.asyncio
async def test_start_resolves_to_a_node_through_a_pending_future_of_the_calling_loop():
    fut = cv.Node.start(local())
    assert isinstance(fut, asyncio.Future)
    assert not fut.done()
    assert fut.get_loop() is asyncio.get_running_loop()
    node = await asyncio.wait_for(fut, 30)
    assert type(node) is cv.Node


def test_starts_from_two_threads_each_with_its_own_loop():
    results = {}

    def run(i):
        async def main():
            fut = cv.Node.start(local())
            loop_ok = fut.get_loop() is asyncio.get_running_loop()
            return loop_ok, type(await asyncio.wait_for(fut, 30))

        results[i] = asyncio.run(main())

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {0: (True, cv.Node), 1: (True, cv.Node)}


@pytest.mark.parametrize("use_await", [False, True])
def test_a_bind_clash_raises_plain_oserror(use_await):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        cfg = cv.Config.local(bind=f"127.0.0.1:{taken.getsockname()[1]}")
        with pytest.raises(OSError) as info:
            if use_await:
                asyncio.run(awaited_start(cfg))
            else:
                cv.Node.start_blocking(cfg)
    assert type(info.value) is OSError


@pytest.mark.parametrize("use_await", [False, True])
def test_no_seed_resolved_raises_join_error(use_await):
    cfg = local(seeds=[UNRESOLVABLE], resolve_timeout=0.3)
    with pytest.raises(cv.JoinError) as info:
        if use_await:
            asyncio.run(awaited_start(cfg))
        else:
            cv.Node.start_blocking(cfg)
    assert info.value.args == ("no seed resolved to an address",)


def test_start_blocking_timeout_raises_timeout_error_and_tears_the_node_down(logs):
    start = time.monotonic()
    with pytest.raises(TimeoutError) as info:
        cv.Node.start_blocking(hanging(), timeout=0.3)
    assert info.value.args == ("timed out",)
    assert time.monotonic() - start < 20
    wait_for_record("node dropped without leave() or close(); peers will see a crash")


@pytest.mark.asyncio
async def test_cancelling_a_pending_start_tears_the_half_started_node_down(logs):
    task = asyncio.ensure_future(cv.Node.start(hanging()))
    await asyncio.to_thread(wait_for_record, "node started")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.to_thread(wait_for_record, "node dropped without leave() or close(); peers will see a crash")


@pytest.mark.parametrize(
    "timeout",
    [-1, -1e-9, float("nan"), float("inf"), float("-inf"), 2.0**64, 1e300],
)
def test_start_blocking_refuses_a_bad_timeout_value(timeout):
    with pytest.raises(ValueError) as info:
        cv.Node.start_blocking(local(), timeout=timeout)
    assert type(info.value) is ValueError
    assert str(info.value) == "timeout must be a non-negative number of seconds"


@pytest.mark.parametrize("timeout", ["1", __import__("datetime").timedelta(seconds=1), []])
def test_start_blocking_refuses_a_timeout_that_is_not_a_number(timeout):
    with pytest.raises(TypeError):
        cv.Node.start_blocking(local(), timeout=timeout)


def test_cfg_must_be_a_config():
    with pytest.raises(TypeError):
        cv.Node.start_blocking("127.0.0.1:0")
    with pytest.raises(TypeError):
        cv.Node.start(None)
    with pytest.raises(TypeError):
        cv.Node.start_blocking()


def test_a_zero_timeout_still_lets_a_quick_start_finish_or_time_out():
    # The operation gets its first run; whichever wins, nothing else happens.
    try:
        node = cv.Node.start_blocking(local(), timeout=0)
    except TimeoutError:
        return
    assert type(node) is cv.Node


def test_start_outside_a_running_loop_raises_runtime_error_yet_builds_the_runtime(python):
    r = python(
        """
        import corvane as cv
        cv.route_to_python(30)
        try:
            cv.Node.start(cv.Config.local(bind="127.0.0.1:0", runtime_threads=3))
        except RuntimeError as e:
            print("RuntimeError", e)
        cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0", runtime_threads=1))
        print(cv.drain_logs()[0])
        """
    )
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr.decode()
    assert "RuntimeError no running event loop" in out
    assert "runtime_threads is set once per process; keeping the running value requested=1 running=3" in out


def test_a_refused_timeout_still_builds_the_runtime(python):
    r = python(
        """
        import corvane as cv
        cv.route_to_python(30)
        try:
            cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0", runtime_threads=2), timeout=-1)
        except ValueError:
            pass
        import os, time
        def runtime_threads():
            names = []
            for t in os.listdir("/proc/self/task"):
                try:
                    names.append(open(f"/proc/self/task/{t}/comm").read().strip())
                except OSError:
                    pass
            return names.count("corvane-io")
        end = time.monotonic() + 30
        while runtime_threads() == 0 and time.monotonic() < end:
            time.sleep(0.01)
        print("threads", runtime_threads())
        cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0", runtime_threads=2))
        print("records", cv.drain_logs())
        """
    )
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr.decode()
    assert "threads 0" not in out
    assert "keeping the running value" not in out


def test_the_plaintext_warning_comes_with_each_start_never_with_the_config(logs):
    cfg = cv.Config.lan(bind="127.0.0.1:0", insecure_plaintext=True)
    assert cv.drain_logs() == ([], 0)
    nodes = [cv.Node.start_blocking(cfg) for _ in range(2)]
    records, _ = cv.drain_logs()
    warns = [r for r in records if r[0] == 30 and r[1] == "_corvane::config"]
    assert len(warns) == 2, records
    del nodes

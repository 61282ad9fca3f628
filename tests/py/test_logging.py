import asyncio
import math
import os
import threading
import time

import pytest

import corvane._corvane as cv


@pytest.fixture(autouse=True)
def stderr_route_after():
    cv.drain_logs()
    yield
    cv.route_to_stderr()
    cv.drain_logs()


def test_drain_is_empty_without_records():
    assert cv.drain_logs() == ([], 0)
    assert cv.drain_logs() == ([], 0)


@pytest.mark.parametrize("timeout", [0, 0.0, -5, math.nan, math.inf, -math.inf, 1e300, 2**64])
def test_wait_blocking_with_nothing_pending_returns_false_at_once(timeout):
    start = time.monotonic()
    assert cv.wait_logs_blocking(timeout) is False
    assert time.monotonic() - start < 5


def test_wait_blocking_waits_about_the_timeout():
    start = time.monotonic()
    assert cv.wait_logs_blocking(0.3) is False
    assert time.monotonic() - start >= 0.25


def test_wait_blocking_releases_the_interpreter_lock():
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=tick)
    t.start()
    try:
        cv.wait_logs_blocking(0.5)
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 5


def test_wait_logs_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        cv.wait_logs()


def test_wait_logs_returns_a_future_that_can_be_cancelled():
    async def main():
        fut = cv.wait_logs()
        assert isinstance(fut, asyncio.Future)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(fut, 0.2)
        assert fut.cancelled()
        # Another wait after a cancelled one still works.
        fut2 = cv.wait_logs()
        done, _ = await asyncio.wait([fut2], timeout=0.1)
        assert not done
        fut2.cancel()

    asyncio.run(main())

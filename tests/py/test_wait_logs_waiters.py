import asyncio
import threading

import pytest

import corvane as cv
from clusterutil import config


@pytest.fixture
def routed():
    cv.route_to_python(10)  # logging.DEBUG
    cv.drain_logs()
    yield
    cv.route_to_stderr()
    cv.drain_logs()


@pytest.mark.asyncio
async def test_one_record_wakes_every_waiting_task_and_thread(routed):
    waiters = [asyncio.ensure_future(cv.wait_logs()) for _ in range(3)]
    woken = []
    thread = threading.Thread(target=lambda: woken.append(cv.wait_logs_blocking(30.0)))
    thread.start()
    done, _ = await asyncio.wait(waiters, timeout=0.1)
    assert not done, "a waiter woke with nothing buffered"
    # Starting a node buffers its records.
    node = await cv.Node.start(config())
    try:
        results = await asyncio.wait_for(asyncio.gather(*waiters), 20)
        assert results == [(), (), ()]
        await asyncio.to_thread(thread.join, 20)
        assert woken == [True]
        # Nothing was taken out of the buffer by the waits.
        assert cv.drain_logs()[0]
        # A wait that starts while a record is pending resolves at once.
        other = await cv.Node.start(config())
        await other.close()
        assert cv.wait_logs_blocking(0) is True
        assert await asyncio.wait_for(cv.wait_logs(), 20) == ()
    finally:
        await node.close()

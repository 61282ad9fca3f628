"""Events delivered through `await sub.next()` per second, against items
passed through an asyncio.Queue between two tasks of the same loop.

Both sides take the best of a few rounds. A raw UDP peer built from the wire format (tests/py/rawpeer.py) announces
a few thousand members, so the subscription holds that many MemberJoined
events; the reader then takes them one `await sub.next()` at a time.

Run: PYTHONPATH=<package dir> python bench/py/events_bench.py
Goal: ratio at least 0.5.
"""

import asyncio
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "py"))

import rawpeer  # noqa: E402
from corvane import Config, Node  # noqa: E402

EVENTS = 4000
ROUNDS = 5
PER_DATAGRAM = 10


def announce(node, first, count):
    host, port = node.local_addr().rsplit(":", 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for start in range(first, first + count, PER_DATAGRAM):
            messages = [
                rawpeer.alive(1, f"member-{i:05d}", ("127.0.0.1", 20000 + i % 40000), b"")
                for i in range(start, min(start + PER_DATAGRAM, first + count))
            ]
            s.sendto(rawpeer.plaintext_datagram("default", messages), (host, int(port)))
            time.sleep(0.001)  # room for the node to read, not a timing


async def through_node():
    cfg = Config.local(name="bench", bind="127.0.0.1:0").replace(
        probe_interval=60.0, push_pull_interval=0.0, event_buffer=EVENTS * 2
    )
    node = await Node.start(cfg)
    # Each subscription gets every event: one timed drain per subscription.
    subs = [node.events() for _ in range(ROUNDS)]
    end = time.monotonic() + 60
    while len(node.members()) < EVENTS + 1:
        if time.monotonic() > end:
            sys.exit(f"the node learned only {len(node.members())} members")
        announce(node, 0, EVENTS)
        await asyncio.sleep(0.05)
    best = 0.0
    for sub in subs:
        t0 = time.perf_counter()
        for _ in range(EVENTS):
            event = await sub.next()
        took = time.perf_counter() - t0
        assert event[0] == "MemberJoined"
        best = max(best, EVENTS / took)
    await node.close()
    return best


async def through_queue():
    queue = asyncio.Queue()
    item = ("MemberJoined", ("member", "127.0.0.1:1", 0, 1, [], 0), None, None, None)

    async def produce():
        for _ in range(EVENTS):
            await queue.put(item)

    async def consume():
        for _ in range(EVENTS):
            await queue.get()

    t0 = time.perf_counter()
    await asyncio.gather(produce(), consume())
    return EVENTS / (time.perf_counter() - t0)


def main():
    node_rate = asyncio.run(through_node())
    queue_rate = max(asyncio.run(through_queue()) for _ in range(ROUNDS))
    print(f"await sub.next():  {node_rate:12.0f} events/s")
    print(f"asyncio.Queue:     {queue_rate:12.0f} items/s")
    print(f"ratio: {node_rate / queue_rate:.2f} (goal >= 0.5)")


if __name__ == "__main__":
    main()

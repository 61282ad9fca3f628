"""members() on a node that knows 1,000 members, against building the same
list of 6-tuples from ready Python values in a list comprehension.

The node learns its members from Alive announcements sent by a raw UDP
peer built from the wire format (tests/py/rawpeer.py); probing is slowed
down so that every member stays alive while the timing runs.

Run: PYTHONPATH=<package dir> python bench/py/members_bench.py
Goal: ratio at most 2.0.
"""

import os
import socket
import sys
import time
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "py"))

import rawpeer  # noqa: E402
from corvane import Config, Node  # noqa: E402

MEMBERS = 1000
PER_DATAGRAM = 10


def teach(node, count):
    host, port = node.local_addr().rsplit(":", 1)
    target = (host, int(port))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for start in range(0, count, PER_DATAGRAM):
            messages = [
                rawpeer.alive(1, f"member-{i:04d}", ("127.0.0.1", 20000 + i), b"")
                for i in range(start, min(start + PER_DATAGRAM, count))
            ]
            s.sendto(rawpeer.plaintext_datagram("default", messages), target)
            time.sleep(0.001)  # room for the node to read, not a timing


def main():
    cfg = Config.local(name="bench", bind="127.0.0.1:0").replace(probe_interval=60.0, push_pull_interval=0.0)
    node = Node.start_blocking(cfg)
    end = time.monotonic() + 60
    while len(node.members()) < MEMBERS + 1:
        if time.monotonic() > end:
            sys.exit(f"the node learned only {len(node.members())} members")
        teach(node, MEMBERS)
        time.sleep(0.05)

    ready = [tuple(m) for m in node.members()]
    rounds = 200
    members = min(timeit.repeat(node.members, number=rounds, repeat=5)) / rounds
    comprehension = min(
        timeit.repeat(lambda: [(a, b, c, d, e, f) for a, b, c, d, e, f in ready], number=rounds, repeat=5)
    ) / rounds
    print(f"members: {len(ready)}")
    print(f"node.members():      {members * 1e6:9.1f} us")
    print(f"list comprehension:  {comprehension * 1e6:9.1f} us")
    print(f"ratio: {members / comprehension:.2f} (goal <= 2.0)")

    # The first read after the list changed makes every member's values
    # anew; later reads of the same list reuse them.
    host, port = node.local_addr().rsplit(":", 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(
            rawpeer.plaintext_datagram("default", [rawpeer.alive(1, "late", ("127.0.0.1", 19999), b"")]),
            (host, int(port)),
        )
    while node.member("late") is None:
        time.sleep(0.01)
    t0 = time.perf_counter()
    node.members()
    first = time.perf_counter() - t0
    print(f"first read after a change: {first * 1e6:9.1f} us ({first / comprehension:.2f}x the comprehension)")
    node.close_blocking()


if __name__ == "__main__":
    main()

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


def learned_node(name):
    cfg = Config.local(name=name, bind="127.0.0.1:0").replace(probe_interval=60.0, push_pull_interval=0.0)
    node = Node.start_blocking(cfg)
    end = time.monotonic() + 60
    while len(node.members()) < MEMBERS + 1:
        if time.monotonic() > end:
            sys.exit(f"the node learned only {len(node.members())} members")
        teach(node, MEMBERS)
        time.sleep(0.05)
    return node


def main():
    node = learned_node("bench")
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

    # A read of a list that changed since the last read makes every
    # member's values anew; reading two nodes in turn does that every time.
    other = learned_node("bench-2")
    rebuild = min(
        timeit.repeat(lambda: (node.members(), other.members()), number=rounds // 2, repeat=5)
    ) / rounds
    print(f"read of a changed list: {rebuild * 1e6:9.1f} us ({rebuild / comprehension:.2f}x the comprehension)")
    other.close_blocking()
    node.close_blocking()


if __name__ == "__main__":
    main()

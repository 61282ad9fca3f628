"""Reads given up a step after they are made, as fast as one loop makes
them, on a node of a quiet two-node cluster; then how soon that node hands
a live reader the join of a member a raw UDP peer built from the wire
format (tests/py/rawpeer.py) announces.

Each way of giving up runs in a process of its own, so that each starts
from its own memory and has its own peak:
- a cancelled future: `f = sub.next(); await asyncio.sleep(0); f.cancel()`;
- `await asyncio.wait_for(sub.next(), 0)`;
- a poll: `await asyncio.wait({sub.next()}, timeout=0)`, then a cancel.

Reported for each: reads per second, the growth of the resident set
(/proc/self/statm) over the storm and of its peak (getrusage's max RSS),
and the time from the announcement to a waiting read's getting the join.
A storm that takes the process past STOP_RSS ends early, and the address
space is capped at AS_CAP, so that a runaway cannot take the machine down.

Run: PYTHONPATH=<package dir> python bench/py/given_up_reads_bench.py
     (CORVANE_BENCH_GIVEN_UP_SECONDS sets the storm's length; default 10)
Goal: RSS growth at most 50 MB, and the member learnt within 0.1 s.
"""

import asyncio
import os
import resource
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "py"))

import rawpeer  # noqa: E402
from corvane import Config, Node  # noqa: E402

SECONDS = float(os.environ.get("CORVANE_BENCH_GIVEN_UP_SECONDS", "10"))
STOP_RSS = 2 << 30
AS_CAP = 6 << 30
# How long a node still swamped gets to hand on the announced join; beyond
# it the figure reads "not within".
LEARN_LIMIT = 60.0
CLOSE_LIMIT = 10.0
GOAL_GROWTH_MB = 50
GOAL_LEARN_S = 0.1
PAGE = os.sysconf("SC_PAGE_SIZE")


async def cancelled_future(sub):
    f = sub.next()
    await asyncio.sleep(0)
    f.cancel()
    return f


async def zero_wait_for(sub):
    try:
        await asyncio.wait_for(sub.next(), 0)
    except TimeoutError:
        pass


async def zero_wait(sub):
    f = sub.next()
    done, _ = await asyncio.wait({f}, timeout=0)
    if not done:
        f.cancel()
    return f


PATTERNS = {
    "sleep(0), cancel()": cancelled_future,
    "wait_for(next(), 0)": zero_wait_for,
    "wait({next()}, timeout=0)": zero_wait,
}


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def max_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def mb(n):
    return n / (1 << 20)


def config(name, seeds=()):
    return Config.local(name=name, bind="127.0.0.1:0", seeds=list(seeds))


async def storm(sub, give_up):
    """Reads given up for SECONDS; the count, the time taken, and whether
    the resident set's passing STOP_RSS ended it early."""
    reads = 0
    t0 = time.monotonic()
    end = t0 + SECONDS
    while True:
        for _ in range(256):
            f = await give_up(sub)
            # A quiet cluster publishes nothing, but an event that did come
            # is read, so that it is not held back.
            if f is not None and f.done() and not f.cancelled():
                f.result()
        reads += 256
        now = time.monotonic()
        if rss() > STOP_RSS:
            return reads, now - t0, True
        if now >= end:
            return reads, now - t0, False


async def learn_time(node, sub):
    """Seconds from a member's announcement to a waiting read's getting its
    join; None when not within LEARN_LIMIT."""
    name = "announced"

    async def live_reader():
        while True:
            event = await sub.next()
            if event is None:
                return None
            if event[0] == "MemberJoined" and event[1][0] == name:
                return time.perf_counter()

    reader = asyncio.ensure_future(live_reader())
    await asyncio.sleep(0)  # the read waits
    host, port = node.local_addr().rsplit(":", 1)
    datagram = rawpeer.plaintext_datagram("default", [rawpeer.alive(1, name, ("127.0.0.1", 29999), b"")])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        t0 = time.perf_counter()
        while True:
            peer.sendto(datagram, (host, int(port)))
            # Sent again each second: a datagram may be dropped, and a join
            # is published once however often heard.
            done, _ = await asyncio.wait({reader}, timeout=1.0)
            if done:
                return reader.result() - t0
            if time.perf_counter() - t0 > LEARN_LIMIT:
                reader.cancel()
                return None


async def child(pattern):
    give_up = PATTERNS[pattern]
    node = await Node.start(config("bench"))
    other = await Node.start(config("other", [node.local_addr()]))
    end = time.monotonic() + 30
    while len(node.members()) < 2 or len(other.members()) < 2:
        if time.monotonic() > end:
            sys.exit("the two nodes did not see each other")
        await asyncio.sleep(0.02)
    sub = node.events()
    await asyncio.sleep(0.2)  # nothing but the quiet cluster's own traffic

    before, peak_before = rss(), max_rss()
    reads, took, stopped = await storm(sub, give_up)
    after, peak_after = rss(), max_rss()
    learnt = await learn_time(node, sub)

    label = f"{pattern:27s}"
    print(f"{label} {reads / took:10.0f} reads/s ({reads} in {took:.1f} s)", flush=True)
    if stopped:
        print(f"{label} stopped early: the resident set passed {mb(STOP_RSS):.0f} MB", flush=True)
    print(
        f"{label} RSS {mb(before):.0f} MB -> {mb(after):.0f} MB: growth {mb(after - before):8.1f} MB"
        f" (goal <= {GOAL_GROWTH_MB}); max RSS growth {mb(peak_after - peak_before):.1f} MB",
        flush=True,
    )
    learnt_text = f"learnt in {learnt:.3f} s" if learnt is not None else f"not learnt within {LEARN_LIMIT:.0f} s"
    print(f"{label} member {learnt_text} (goal <= {GOAL_LEARN_S} s)", flush=True)
    try:
        await asyncio.wait_for(asyncio.gather(other.close(), node.close()), CLOSE_LIMIT)
    except TimeoutError:
        # A node still swamped may not close for minutes: the figures are
        # out, and nothing is left to measure.
        print(f"{label} the nodes did not close within {CLOSE_LIMIT:.0f} s; the process ends without them", flush=True)
        os._exit(0)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        resource.setrlimit(resource.RLIMIT_AS, (AS_CAP, AS_CAP))
        asyncio.run(child(sys.argv[2]))
        return
    print(f"given-up reads for {SECONDS:g} s each, one process per way")
    for pattern in PATTERNS:
        t0 = time.monotonic()
        try:
            done = subprocess.run(
                [sys.executable, __file__, "--child", pattern], timeout=SECONDS + LEARN_LIMIT + CLOSE_LIMIT + 60
            )
            if done.returncode != 0:
                print(f"{pattern:27s} the process ended with status {done.returncode}")
        except subprocess.TimeoutExpired:
            print(f"{pattern:27s} the process did not end in time and was killed")
        print(f"{pattern:27s} ran {time.monotonic() - t0:.1f} s", flush=True)


if __name__ == "__main__":
    main()

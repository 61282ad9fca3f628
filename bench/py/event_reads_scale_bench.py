"""Event reads at scale: how the cost of many reads of one subscription grows
with their number, and how long the interpreter lock is kept from other
threads meanwhile. Members and their updates come from a raw UDP peer built
from the wire format (tests/py/rawpeer.py), on 127.0.0.1 only.

For each N (1,000, 4,000, 16,000 and 64,000 unless told otherwise):
1. Closing a node with N reads waiting: N tasks each in `await sub.next()`
   with nothing queued, then `await node.close()`; the time from the start
   of the close until every read has ended (each with None) and until the
   close itself has. The same again with `node.close_blocking()` called from
   another thread (asyncio.to_thread) while the loop's N tasks wait.
2. A burst of N events to N waiting reads: N reads waiting in
   `asyncio.gather`, then the peer announces an update of N members the node
   already knows; the time from the first datagram to the last read served.
3. Catch-up in one step: a subscription with N events queued (it was made
   before the node learnt N members); the time to make N reads of it, then to
   await them in order, each getting the next event; in a round of its own,
   the time to make N reads and to cancel them in order, which puts their
   events back.
Beside each, the longest gap between the ticks of a plain thread that sleeps
a millisecond at a time: how long it was kept away from the interpreter lock
(the gap includes the sleep, and a busy loop alone keeps it near the
interpreter's 5 ms switch interval); beside it ("gc") the longest pass of
Python's own garbage collector meanwhile, which keeps every other thread out
as long and is not the library's (with tens of thousands of futures alive a
full pass takes 0.1-0.2 s), and ("gap-gc") the longest gap less the
collector's passes within it, which is what the goal judges. Each row is the best of a few
rounds (by its first time; the making of catch-up reads is the best of both
kinds of round); fewer rounds at the largest N, or after a slow one. A round
that does not end within LIMIT seconds reads "not within", and larger N are
not tried.

Run: PYTHONPATH=<package dir> python bench/py/event_reads_scale_bench.py [--uvloop] [SIZES]
     SIZES as "1000,4000" (or CORVANE_BENCH_SIZES); CORVANE_BENCH_LIMIT sets
     LIMIT; --uvloop runs the loop on uvloop, which must be importable.
     It is one of `bash scripts/bench.sh py`.
Goals (printed as PASS or FAIL; the exit status is 0 regardless):
- each time at 64,000 at most 5x the same time at 16,000;
- the ticker's longest gap at 64,000, less the collector's passes, at most 0.1 s;
- 16,000 ready reads made in at most 0.05 s.
"""

import argparse
import asyncio
import gc
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "py"))

import rawpeer  # noqa: E402
from corvane import Config, Node  # noqa: E402

SIZES = (1000, 4000, 16000, 64000)
LIMIT = float(os.environ.get("CORVANE_BENCH_LIMIT", "300"))
# Learning the members is not what is measured, so a small LIMIT for a quick
# run does not cut it short.
LEARN_LIMIT = max(LIMIT, 120.0)
PER_DATAGRAM = 32
# Fake members share ports below the ephemeral range, so that none of them
# can take the node's own address; names alone tell them apart.
PORT_BASE, PORT_SPAN = 20000, 12000
# Past this many seconds a round is not repeated: one round of a slow case
# says enough, and the bench must end in reasonable time.
SLOW_ROUND = 10.0
GOAL_RATIO = 5.0
GOAL_GAP = 0.1
GOAL_MAKE_N, GOAL_MAKE_S = 16000, 0.05


def rounds_for(n):
    return 3 if n <= 16000 else 2


class Ticker:
    """A plain thread ticking each millisecond. A tick late by more than the
    sleep is time the thread spent waiting for the interpreter lock, so the
    longest gap is the longest the lock was kept from other threads. Beside
    it, the longest pass of Python's own garbage collector meanwhile, which
    holds the lock as long, whatever the library does: with tens of
    thousands of futures and tasks alive, a full pass takes tens of
    milliseconds."""

    def __init__(self, tick=0.001):
        self.tick = tick
        self.longest = 0.0
        self._gaps = []  # (start, end) of the ticks late by more than a tick
        self._gc_passes = []  # (start, end)
        self._gc_began = None
        self._running = True
        self._thread = threading.Thread(target=self._run, name="ticker", daemon=True)

    def _on_gc(self, phase, info):
        if phase == "start":
            self._gc_began = time.perf_counter()
        elif self._gc_began is not None:
            self._gc_passes.append((self._gc_began, time.perf_counter()))
            self._gc_began = None

    def _run(self):
        last = time.perf_counter()
        while self._running:
            time.sleep(self.tick)
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            if now - last > 2 * self.tick:
                self._gaps.append((last, now))
            last = now

    @property
    def longest_gc(self):
        return max((end - start for start, end in self._gc_passes), default=0.0)

    @property
    def longest_outside_gc(self):
        """The longest gap less the collector's passes within it: how long
        the lock was kept from the ticker by everything else."""

        def outside(start, end):
            within = sum(max(0.0, min(end, e) - max(start, s)) for s, e in self._gc_passes)
            return end - start - within

        return max((outside(s, e) for s, e in self._gaps), default=0.0)

    def __enter__(self):
        gc.callbacks.append(self._on_gc)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._running = False
        self._thread.join()
        gc.callbacks.remove(self._on_gc)


def config(name, n):
    return Config.local(name=name, bind="127.0.0.1:0").replace(
        probe_interval=3600.0, push_pull_interval=0.0, event_buffer=2 * n + 16, max_members=n + 16
    )


def node_address(node):
    host, port = node.local_addr().rsplit(":", 1)
    return host, int(port)


def batches(names):
    return [names[s : s + PER_DATAGRAM] for s in range(0, len(names), PER_DATAGRAM)]


def datagrams_for(names, incarnation, meta):
    return [
        rawpeer.plaintext_datagram(
            "default",
            [
                rawpeer.alive(incarnation, name, ("127.0.0.1", PORT_BASE + i % PORT_SPAN), meta)
                for i, name in enumerate(batch, s)
            ],
        )
        for s, batch in zip(range(0, len(names), PER_DATAGRAM), batches(names))
    ]


class NotLearnt(Exception):
    pass


def abandon(future):
    """Cancels a wait past its limit, and takes its outcome so that asyncio
    does not report it as never retrieved."""
    future.cancel()
    future.add_done_callback(lambda f: f.cancelled() or f.exception())


async def send_until(peer, address, names, datagrams, taken, served, limit=LIMIT):
    """Sends the datagrams, then again those whose members the node has not
    all taken, after a second in which it took none (datagrams can be dropped
    when thousands arrive at once; while the node is still taking them, a
    second copy would only add to its work); the seconds until `served` is
    done, or None past `limit`, and how many datagrams went again."""
    t0 = time.perf_counter()
    again = 0
    left = len(names) + 1
    for datagram in datagrams:
        peer.sendto(datagram, address)
    while True:
        done, _ = await asyncio.wait({served}, timeout=1.0)
        if done:
            return time.perf_counter() - t0, again
        if time.perf_counter() - t0 > limit:
            abandon(served)
            return None, again
        missing = taken()
        if len(missing) < left:
            left = len(missing)
            continue
        for batch, datagram in zip(batches(names), datagrams):
            if not missing.isdisjoint(batch):
                peer.sendto(datagram, address)
                again += 1


async def learn(node, peer, names):
    """Has the node learn the members, or raises NotLearnt. Waits by polling
    the member table, as a read waiting meanwhile would be part of what is
    measured."""
    address = node_address(node)
    wanted = set(names)

    def missing():
        return wanted - {m[0] for m in node.members()}

    async def poll():
        while len(node.members()) < len(names) or missing():
            await asyncio.sleep(0.1)

    polled = asyncio.ensure_future(poll())
    took, _ = await send_until(peer, address, names, datagrams_for(names, 1, b""), missing, polled, LEARN_LIMIT)
    if took is None:
        await node.close()
        raise NotLearnt(f"the node did not learn {len(names)} members within {LEARN_LIMIT:.0f} s")


async def settle():
    # Room for every task to reach its await; not a timing.
    await asyncio.sleep(0.2)


# --- 1. closing a node with N reads waiting ---------------------------------


async def close_round(n, r, blocking):
    """(seconds until every read ended, seconds until the close returned,
    ticker's longest gap); None when not within LIMIT."""
    node = await Node.start(config(f"close{r}", n))
    sub = node.events()

    async def read():
        return await sub.next()

    tasks = [asyncio.ensure_future(read()) for _ in range(n)]
    await settle()
    assert not any(t.done() for t in tasks), "a read ended before the close"
    all_read = asyncio.gather(*tasks)
    with Ticker() as ticker:
        t0 = time.perf_counter()
        closing = asyncio.ensure_future(asyncio.to_thread(node.close_blocking) if blocking else node.close())
        done, _ = await asyncio.wait({all_read}, timeout=LIMIT)
        ended = time.perf_counter() - t0 if done else None
        done, _ = await asyncio.wait({closing}, timeout=max(1.0, LIMIT - (time.perf_counter() - t0)))
        closed = time.perf_counter() - t0 if done else None
    if ended is None or closed is None:
        abandon(all_read)
        return None
    closing.result()
    assert all(e is None for e in all_read.result()), "a read ended other than with None"
    return ended, closed, ticker.longest, ticker.longest_gc, ticker.longest_outside_gc


# --- 2. a burst of N events to N waiting reads ------------------------------


async def burst_rounds(n, rounds):
    """One node learns n members, then each round has n reads wait for an
    update of each; a list of (seconds, ticker's longest gap, datagrams sent
    again), None for a round not served within LIMIT."""
    node = await Node.start(config("burst", n))
    names = [f"b-{i:05d}" for i in range(n)]
    results = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        await learn(node, peer, names)
        for r in range(rounds):
            incarnation, meta = r + 2, b"u%d" % r  # an update needs other meta
            sub = node.events()  # sees this round's updates only
            served = asyncio.gather(*[sub.next() for _ in range(n)])
            await settle()

            def not_updated():
                # One look at the member list: node.member() for each name
                # would cost O(N) apiece, holding the interpreter lock.
                seen = {m[0]: m[3] for m in node.members()}
                return {name for name in names if seen.get(name, 0) < incarnation}

            with Ticker() as ticker:
                took, again = await send_until(
                    peer, node_address(node), names, datagrams_for(names, incarnation, meta), not_updated, served
                )
            if took is None:
                results.append(None)
                break
            events = served.result()
            assert all(e[0] == "MemberUpdated" for e in events), "an event other than an update"
            assert sorted(e[1][0] for e in events) == names, "the reads did not get one update each"
            results.append((took, ticker.longest, ticker.longest_gc, ticker.longest_outside_gc, again))
            del sub, served, events
            if took > SLOW_ROUND:
                break
    await node.close()
    return results


# --- 3. catch-up in one step ------------------------------------------------


def past_limit(i, t0):
    # The clock is read once in 1,024 steps, so that it adds little to the
    # loop it bounds.
    return i & 1023 == 1023 and time.perf_counter() - t0 > LIMIT


async def catch_up_rounds(n, rounds):
    """Subscriptions made before the node learns n members each hold their
    n joins; rounds of making n reads of one and awaiting them in order, then
    rounds of making n reads and cancelling them in order. Two lists of
    (seconds to make, seconds to await or cancel, ticker's longest gap),
    None for a round that did not end within LIMIT."""
    node = await Node.start(config("catchup", n))
    subs = [node.events() for _ in range(2 * rounds)]
    reference = node.events()
    names = [f"c-{i:05d}" for i in range(n)]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        await learn(node, peer, names)
    # The order the node's own events came in, read a cheap way, for the
    # reads to be checked against.
    expected = [e[1][0] for e in iter(reference.try_next, None)]
    assert sorted(expected) == names, "the reference subscription did not get one join each"

    awaited, cancelled = [], []
    for r in range(rounds):
        sub = subs[r]
        with Ticker() as ticker:
            t0 = time.perf_counter()
            reads = [sub.next() for _ in range(n)]
            t1 = time.perf_counter()
            got = []
            for i, read in enumerate(reads):
                got.append(await read)
                if past_limit(i, t1):
                    break
            t2 = time.perf_counter()
        if len(got) < n:
            awaited.append(None)
            break
        assert [e[1][0] for e in got] == expected, "the reads did not get the events one each, in order"
        awaited.append((t1 - t0, t2 - t1, ticker.longest, ticker.longest_gc, ticker.longest_outside_gc))
        del reads, got
        if t2 - t0 > SLOW_ROUND:
            break
    for r in range(rounds):
        sub = subs[rounds + r]
        with Ticker() as ticker:
            t0 = time.perf_counter()
            reads = [sub.next() for _ in range(n)]
            t1 = time.perf_counter()
            for i, read in enumerate(reads):
                read.cancel()
                if past_limit(i, t1):
                    break
            t2 = time.perf_counter()
        if i < n - 1:
            cancelled.append(None)
            break
        assert all(read.cancelled() for read in reads), "a read was not cancelled"
        del reads
        back = [e[1][0] for e in iter(sub.try_next, None)]
        assert sorted(back) == names, "the cancelled reads did not put their events back"
        cancelled.append((t1 - t0, t2 - t1, ticker.longest, ticker.longest_gc, ticker.longest_outside_gc))
        if t2 - t0 > SLOW_ROUND:
            break
    await node.close()
    return awaited, cancelled


# --- report -------------------------------------------------------------------


def best(results):
    """The round with the least first figure, or None when none ended."""
    finished = [x for x in results if x is not None]
    return min(finished) if finished else None


def cell(x, width=10, digits=3):
    if x is None:
        return f"{'-':>{width}}"
    return f"{x:{width}d}" if isinstance(x, int) else f"{x:{width}.{digits}f}"


def table(title, columns):
    print(f"\n{title}")
    print(f"{'N':>6} " + " ".join(f"{c:>10}" for c in columns), flush=True)


def row(n, figures, note=""):
    print(f"{n:>6} " + " ".join(cell(x) for x in figures) + note, flush=True)


async def run_sizes(sizes, title, columns, measure):
    """Runs `measure(n)` for each size, which gives the best figures (a
    tuple lined up with `columns`) or None when not within LIMIT; prints a
    row each and returns {n: figures}."""
    table(title, columns)
    figures = {}
    for n in sizes:
        try:
            got = await measure(n)
        except NotLearnt as e:
            got, why = None, str(e)
        else:
            why = f"not within {LIMIT:.0f} s"
        if got is None:
            print(f"{n:>6} {why}; larger N not tried", flush=True)
            figures[n] = None
            break
        figures[n] = got
        row(n, got)
    return figures


async def measure_close(n):
    out = []
    for blocking in (False, True):
        rounds = []
        for r in range(rounds_for(n)):
            rounds.append(await close_round(n, r, blocking))
            if rounds[-1] is None or rounds[-1][0] > SLOW_ROUND:
                break
        b = best(rounds)
        if b is None:
            return None
        out += b
    return tuple(out)


async def measure_burst(n):
    return best(await burst_rounds(n, rounds_for(n)))


async def measure_catch_up(n):
    awaited, cancelled = await catch_up_rounds(n, rounds_for(n))
    a, c = best(awaited), best(cancelled)
    if a is None or c is None:
        return None
    # The making is the same in both kinds of round: its best is the better.
    return (min(a[0], c[0]), a[1], c[1], max(a[2], c[2]), max(a[3], c[3]), max(a[4], c[4]))


CLOSE_COLUMNS = (
    "ended s",
    "closed s",
    "gap s",
    "gc s",
    "gap-gc s",
    "b ended s",
    "b closed s",
    "b gap s",
    "b gc s",
    "b gap-gc s",
)
BURST_COLUMNS = ("served s", "gap s", "gc s", "gap-gc s", "sent again")
CATCH_UP_COLUMNS = ("make s", "await s", "cancel s", "gap s", "gc s", "gap-gc s")


def goals(results, sizes):
    print("\ngoals")
    large, small = 64000, 16000
    verdicts = []

    def say(ok, text):
        print(f"  {'PASS' if ok else 'FAIL'}  {text}")
        verdicts.append(ok)

    for title, columns, figures in results:
        if large not in sizes or small not in sizes:
            continue
        lo, hi = figures.get(small), figures.get(large)
        for i, column in enumerate(columns):
            if not column.endswith(" s") or column.endswith(" gc s") or column == "gc s":
                continue  # a count, or Python's own collector, beside the figures
            what = f"{title}, {column.removesuffix(' s')}"
            if column.endswith("gap s"):
                continue  # the raw gap, with the collector's passes: shown, not judged
            if "gap" in column:
                if hi is None:
                    say(False, f"{what} at {large}: not measured (goal <= {GOAL_GAP} s)")
                else:
                    say(hi[i] <= GOAL_GAP, f"{what} at {large}: {hi[i]:.3f} s (goal <= {GOAL_GAP} s)")
                continue
            if lo is None or hi is None:
                say(False, f"{what}: {large}/{small} not measured (goal <= {GOAL_RATIO}x)")
                continue
            ratio = hi[i] / lo[i] if lo[i] > 0 else float("inf")
            say(ratio <= GOAL_RATIO, f"{what}: {large}/{small} = {ratio:.2f}x (goal <= {GOAL_RATIO}x)")
    if GOAL_MAKE_N in sizes:
        made = dict((t, f) for t, _, f in results).get("catch-up", {}).get(GOAL_MAKE_N)
        if made is None:
            say(False, f"{GOAL_MAKE_N} ready reads made: not measured (goal <= {GOAL_MAKE_S} s)")
        else:
            say(made[0] <= GOAL_MAKE_S, f"{GOAL_MAKE_N} ready reads made in {made[0]:.4f} s (goal <= {GOAL_MAKE_S} s)")
    if large not in sizes or small not in sizes:
        print(f"  (the goals at {large} need both {small} and {large} among the sizes)")
    print(f"  {sum(verdicts)} PASS, {len(verdicts) - sum(verdicts)} FAIL")


MEASURES = (
    (
        "close",
        "1. closing a node with N reads waiting: close() awaited, then close_blocking() from a thread (b)",
        CLOSE_COLUMNS,
        measure_close,
    ),
    ("burst", "2. a burst of N updates to N waiting reads", BURST_COLUMNS, measure_burst),
    (
        "catch-up",
        "3. catch-up: N reads made of N queued events, awaited or cancelled",
        CATCH_UP_COLUMNS,
        measure_catch_up,
    ),
)


async def main(sizes):
    print(f"sizes {', '.join(map(str, sizes))}; each row the best of 3 rounds (2 above 16000, 1 after a slow one)")
    print(f"loop: {type(asyncio.get_running_loop()).__module__}; limit per round {LIMIT:.0f} s")
    results = []
    for name, title, columns, measure in MEASURES:
        results.append((name, columns, await run_sizes(sizes, title, columns, measure)))
    goals(results, sizes)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Event reads at scale.")
    parser.add_argument("sizes", nargs="*", help='N to measure, e.g. "1000,4000" (default: CORVANE_BENCH_SIZES)')
    parser.add_argument("--uvloop", action="store_true", help="run the event loop on uvloop")
    args = parser.parse_args(argv)
    given = ",".join(args.sizes) or os.environ.get("CORVANE_BENCH_SIZES", "")
    sizes = tuple(int(s) for s in given.replace(" ", ",").split(",") if s) or SIZES
    return sorted(set(sizes)), args.uvloop


if __name__ == "__main__":
    sizes, on_uvloop = parse_args(sys.argv[1:])
    if on_uvloop:
        try:
            import uvloop
        except ImportError:
            sys.exit("--uvloop: uvloop is not importable")
        uvloop.run(main(sizes))
    else:
        asyncio.run(main(sizes))

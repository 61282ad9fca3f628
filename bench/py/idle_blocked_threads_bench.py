"""Idle threads blocked in a `_blocking` call: what N threads, each waiting
in `sub.next_blocking()` with no timeout on a quiet node, cost the process
while nothing happens, beside N threads waiting on a `threading.Event` (the
control: a wait that takes neither the interpreter lock nor wake-ups).

For each N (100, 1,000 and 4,000 unless told otherwise), in a round of its
own for each kind, a fresh node on 127.0.0.1 (alone: no seeds, so no events
come), then:
1. N threads, each with its own subscription (`node.events()`), call
   `sub.next_blocking()`; once every thread has reached the call (a count
   each bumps just before it) and a short settle has passed, the process CPU
   seconds (`time.process_time()`: every thread, the node's runtime
   included) over an idle window of WINDOW seconds, in which the main thread
   only sleeps. The control has its N threads in `event.wait()` on one
   shared `threading.Event`, beside an idle node of its own.
2. In a second window of GAP seconds (0 skips it), with the threads still
   waiting, a plain thread that sleeps a millisecond at a time: the longest
   gap between its ticks, which is how long it was kept from the
   interpreter lock (the gap includes the sleep itself, so a free lock reads
   a little over 1 ms). Kept out of the CPU window, whose figure the ticker's
   own thousand wake-ups a second would blur.
3. The end: the node is closed (`node.close_blocking()`), which ends each
   read with None; the control's event is set. "end s" is the time from
   then until every thread has been joined; threads not joined within LIMIT
   seconds are reported and the process exits without them.
Each thread has its own subscription because that is the read a threaded
service makes, one waiting read per thread; with one shared subscription
(--shared) only one thread at a time holds its read and the others queue
behind it for the subscription's reader lock, which is a wait of its own.
Threads get a small stack (256 KiB) so that thousands of them fit anywhere.

Printed per N: CPU seconds over the window and their share of one core, the
same for the control, the ratio of the two, then each kind's longest gap
and end time.

Run: PYTHONPATH=<package dir> python bench/py/idle_blocked_threads_bench.py [SIZES]
     [--window SECONDS] [--gap SECONDS] [--shared]
     SIZES as "100,1000,4000" (or CORVANE_BENCH_IDLE_SIZES); the window's
     default is 5 s (or CORVANE_BENCH_IDLE_SECONDS). It is one of
     `bash scripts/bench.sh py`.
Goal (printed as PASS or FAIL; the exit status is 0 regardless): at every N
the blocked threads cost at most twice the control's CPU, or at most 0.05 s
more than it over the window, whichever is larger.
"""

import argparse
import os
import sys
import threading
import time

from corvane import Config, Node
# A thread ticking each millisecond: its longest gap between ticks.
from event_reads_scale_bench import Ticker

SIZES = (100, 1000, 4000)
WINDOW = float(os.environ.get("CORVANE_BENCH_IDLE_SECONDS", "5"))
GAP_WINDOW = 2.0
STACK = 256 * 1024
# Time allowed to start N threads, and to join them after the end; well
# above what either takes, so that only a fault reaches it.
LIMIT = 120.0
# Between a thread's count and its wait there are only a few bytecodes; the
# settle covers them and the first steps of the wait.
SETTLE = 0.5
GOAL_RATIO = 2.0
GOAL_SLACK = 0.05


def until(condition, limit):
    """Polls the condition until it holds; False past `limit` seconds."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Waiters:
    """N threads each in one blocking wait, counted as they reach it."""

    def __init__(self, n, wait):
        self.n = n
        self._lock = threading.Lock()
        self.reached = 0
        self.ended = 0
        self.failures = []
        self._wait = wait
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True) for i in range(n)]

    def _run(self, i):
        with self._lock:
            self.reached += 1
        try:
            self._wait(i)
        except BaseException as e:  # reported, not raised on a thread nobody joins in time
            self.failures.append(repr(e))
        with self._lock:
            self.ended += 1

    def start(self):
        for t in self.threads:
            t.start()
        if not until(lambda: self.reached == self.n, LIMIT):
            raise RuntimeError(f"only {self.reached} of {self.n} threads started within {LIMIT:.0f} s")
        time.sleep(SETTLE)
        if self.ended:
            raise RuntimeError(f"{self.ended} of {self.n} waits ended before the window")

    def join(self):
        """Seconds until every thread is joined, or None past LIMIT."""
        t0 = time.perf_counter()
        deadline = t0 + LIMIT
        for t in self.threads:
            t.join(max(0.0, deadline - time.perf_counter()))
            if t.is_alive():
                return None
        return time.perf_counter() - t0


def reads(node, n, shared):
    """Threads each in `sub.next_blocking()`; the end closes the node."""
    subs = [node.events()] * n if shared else [node.events() for _ in range(n)]
    events = []

    def wait(i):
        # A quiet node alone publishes nothing; should an event come all the
        # same, it is read and the thread waits again, until the close.
        while (event := subs[i].next_blocking()) is not None:
            events.append(event)

    return Waiters(n, wait), node.close_blocking, events


def control(node, n):
    """Threads each in `event.wait()`; the end sets the event."""
    event = threading.Event()
    return Waiters(n, lambda i: event.wait()), event.set, []


def measure(n, kind, window, gap_window, shared):
    """(CPU seconds over the window, its wall seconds, longest gap or None,
    end seconds or None)."""
    node = Node.start_blocking(Config.local(name=f"idle-{kind}-{n}", bind="127.0.0.1:0"))
    waiters, end, events = reads(node, n, shared) if kind == "reads" else control(node, n)
    waiters.start()
    cpu0, t0 = time.process_time(), time.perf_counter()
    time.sleep(window)
    cpu, wall = time.process_time() - cpu0, time.perf_counter() - t0
    gap = None
    if gap_window > 0:
        with Ticker() as ticker:
            time.sleep(gap_window)
        gap = ticker.longest
    if waiters.ended:
        print(f"  note: {waiters.ended} of {n} waits ended inside the windows", flush=True)
    end()
    took = waiters.join()
    if not node.is_closed():
        node.close_blocking()
    if waiters.failures:
        print(f"  note: {len(waiters.failures)} waits raised, e.g. {waiters.failures[0]}", flush=True)
    if events:
        print(f"  note: {len(events)} events came to the reads (a quiet node was expected)", flush=True)
    return cpu, wall, gap, took


def cell(x, width=10, digits=3):
    if x is None:
        return f"{'-':>{width}}"
    return f"{x:{width}.{digits}f}"


def main(sizes, window, gap_window, shared):
    threading.stack_size(STACK)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"Python {sys.version.split()[0]}; {cores} cores usable; window {window:g} s, gap window {gap_window:g} s")
    print(f"reads: {'one shared subscription' if shared else 'one subscription per thread'}; control: threading.Event")
    columns = ("cpu s", "core %", "ctl cpu s", "ctl core %", "ratio", "gap s", "ctl gap s", "end s", "ctl end s")
    print(f"{'N':>6} " + " ".join(f"{c:>10}" for c in columns), flush=True)
    verdicts = []
    for n in sizes:
        got = {}
        for kind in ("control", "reads"):
            got[kind] = measure(n, kind, window, gap_window, shared)
        (cpu, wall, gap, took), (ccpu, cwall, cgap, ctook) = got["reads"], got["control"]
        ratio = cpu / ccpu if ccpu > 0 else float("inf")
        figures = (cpu, 100 * cpu / wall, ccpu, 100 * ccpu / cwall, ratio, gap, cgap, took, ctook)
        cells = (cell(x, digits=1 if c.endswith("%") else 3) for x, c in zip(figures, columns))
        print(f"{n:>6} " + " ".join(cells), flush=True)
        verdicts.append((n, cpu, ccpu))
        if took is None or ctook is None:
            print(f"  threads not joined within {LIMIT:.0f} s of the end; larger N not tried", flush=True)
            return False
    print("\ngoals")
    passed = 0
    for n, cpu, ccpu in verdicts:
        bound = max(GOAL_RATIO * ccpu, ccpu + GOAL_SLACK)
        ok = cpu <= bound
        passed += ok
        print(
            f"  {'PASS' if ok else 'FAIL'}  {n} blocked reads: {cpu:.3f} s CPU over {window:g} s "
            f"(goal <= {bound:.3f} s: the control's {ccpu:.3f} s x{GOAL_RATIO:g}, or +{GOAL_SLACK} s)"
        )
    print(f"  {passed} PASS, {len(verdicts) - passed} FAIL")
    return True


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Idle threads blocked in next_blocking().")
    parser.add_argument(
        "sizes", nargs="*", help='N to measure, e.g. "100,1000,4000" (default: CORVANE_BENCH_IDLE_SIZES)'
    )
    parser.add_argument("--window", type=float, default=WINDOW, help="seconds of the idle CPU window")
    parser.add_argument("--gap", type=float, default=GAP_WINDOW, help="seconds of the ticker's window (0: none)")
    parser.add_argument("--shared", action="store_true", help="one subscription shared by every thread")
    args = parser.parse_args(argv)
    given = ",".join(args.sizes) or os.environ.get("CORVANE_BENCH_IDLE_SIZES", "")
    sizes = tuple(int(s) for s in given.replace(" ", ",").split(",") if s) or SIZES
    if args.window <= 0 or args.gap < 0:
        parser.error("the window must be positive and the gap window not negative")
    return sorted(set(sizes)), args.window, args.gap, args.shared


if __name__ == "__main__":
    sizes, window, gap_window, shared = parse_args(sys.argv[1:])
    if not main(sizes, window, gap_window, shared):
        sys.stdout.flush()
        # Threads still blocked would hold up the interpreter's exit.
        os._exit(1)

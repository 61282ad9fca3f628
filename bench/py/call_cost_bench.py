"""What one call into the module costs, for comparing two builds side by side.

Measured on a fresh node alone on 127.0.0.1 (no seeds, so no events come):
- plain calls, in ns per call from the main thread: `node.is_closed()`,
  `sub.try_next()` with nothing queued, `corvane.wire_version()`,
  `node.members()` on the node's one member, and `(0).bit_length()`, a
  standard library call of the same kind (no arguments, small int back),
  which no build of the module touches: its ratio between two builds shows
  how far the machine itself moved;
- `node.is_closed()` from 8 and from 64 threads at once, in millions of calls
  per second in total (every thread's calls over the time from a common
  start until the last thread is done);
- blocking calls that hand a request to the node's runtime and wait for its
  answer with the interpreter lock given up, in us per call:
  `sub.next_blocking(timeout=0)` with nothing queued, and
  `node.join_blocking([])`.

How each figure is taken, chosen so that the machine's other work (other
processes taking the CPU away) moves it as little as it can:
- a plain call: the median of CHUNKS stretches of calls, each timed as a
  whole, in a loop that makes UNROLL calls per turn so that the loop's own
  step weighs little beside them;
- a blocking call: the median of BLOCKING_CALLS calls, each timed on its
  own. A hand-off to the runtime takes about ten us when its thread is
  quick to run and several times that when the machine is slow to wake it,
  which a busy machine may be for a whole process's life, so these figures
  move with the load far more than the others;
- threads: the whole run, timed once.
A run's figure is the median of REPEATS such repeats, each of which times
every measure once, in turn.

Run: PYTHONPATH=<package dir> python bench/py/call_cost_bench.py [--repeats N] [--json]
     --json prints the figures as one JSON object instead of the table.
     It is one of `bash scripts/bench.sh py`, without options.
Compare two installed builds (each a virtual environment with corvane in it):
     python bench/py/call_cost_bench.py --compare VENV_A VENV_B [--rounds N]
     keeps one process of this script under each build's python and has
     them time one repeat each in turn, A,B then B,A, for N rounds (40 by
     default, about a minute), with fresh processes every ROUNDS_PER_WORKER
     rounds; then prints each measure's median over the rounds for A and B,
     the ratio B/A of the two medians (of time per call, or of calls per
     second for the threaded rows), the quartiles of the rounds' own B/A,
     and each build's best round with their ratio (the best is the figure
     that the machine's other work moves least: the steadiest on a busy
     machine). Comparing a build with itself shows how far apart
     two runs of one build land on the machine at hand.
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from itertools import repeat

REPEATS = 7
ROUNDS = 40
ROUNDS_PER_WORKER = 2
PLAIN_CALLS = 200_000
THREADED_CALLS = 1_000_000
BLOCKING_CALLS = 1_000
THREAD_COUNTS = (8, 64)
UNROLL = 10
CHUNKS = 20

# One turn of the loop makes UNROLL calls, so that the loop's own step
# weighs a tenth of what it would beside a single call.
_loop_source = "def call_loop(f, turns):\n    for _ in repeat(None, turns):\n" + "        f()\n" * UNROLL
_namespace = {"repeat": repeat}
exec(_loop_source, _namespace)
call_loop = _namespace["call_loop"]


def seconds_per_call(f, calls):
    """The median of CHUNKS timed stretches of calls: a stretch in which
    the machine took the CPU away is left out rather than averaged in."""
    turns = calls // CHUNKS // UNROLL
    times = []
    for _ in range(CHUNKS):
        start = time.perf_counter()
        call_loop(f, turns)
        times.append(time.perf_counter() - start)
    return statistics.median(times) / (turns * UNROLL)


def threaded_rate(f, threads, calls):
    """Calls per second in total of `threads` threads making calls/threads
    calls each, from a common start until the last has finished."""
    turns = calls // threads // UNROLL
    start_line = threading.Barrier(threads + 1)

    def worker():
        start_line.wait()
        call_loop(f, turns)

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for w in workers:
        w.start()
    start_line.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return threads * turns * UNROLL / (time.perf_counter() - start)


def blocking_seconds_per_call(f, calls):
    """The median call: each is timed on its own, so that the calls that
    waited for the CPU behind other processes are left out."""
    times = []
    clock = time.perf_counter
    for _ in repeat(None, calls):
        start = clock()
        f()
        times.append(clock() - start)
    return statistics.median(times)


# (name, unit, how a figure is read for a comparison): "time" figures are
# better lower, "rate" figures higher.
MEASURES = [
    ("node.is_closed()", "ns", "time"),
    ("sub.try_next() (empty)", "ns", "time"),
    ("corvane.wire_version()", "ns", "time"),
    ("node.members() (1 member)", "ns", "time"),
    ("(0).bit_length() (stdlib)", "ns", "time"),
    *((f"is_closed() x {n} threads", "Mcalls/s", "rate") for n in THREAD_COUNTS),
    ("sub.next_blocking(timeout=0)", "us", "time"),
    ("node.join_blocking([])", "us", "time"),
]


class Bench:
    """A fresh node and its timed calls; each repeat() times every measure
    once, in turn."""

    def __enter__(self):
        import corvane as cv

        self.module, self.node = cv.__file__, cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
        node, sub = self.node, self.node.events()
        # The node's own arrival may be queued: the empty reads must find
        # nothing.
        while sub.try_next() is not None:
            pass
        if len(node.members()) != 1 or sub.next_blocking(timeout=0) is not False:
            node.close_blocking()
            sys.exit("call_cost_bench: the node is not alone and quiet")
        ns, us, mcalls = 1e9, 1e6, 1e-6
        self.runs = [
            lambda: seconds_per_call(node.is_closed, PLAIN_CALLS) * ns,
            lambda: seconds_per_call(sub.try_next, PLAIN_CALLS) * ns,
            lambda: seconds_per_call(cv.wire_version, PLAIN_CALLS) * ns,
            lambda: seconds_per_call(node.members, PLAIN_CALLS) * ns,
            lambda: seconds_per_call((0).bit_length, PLAIN_CALLS) * ns,
            *(lambda n=n: threaded_rate(node.is_closed, n, THREADED_CALLS) * mcalls for n in THREAD_COUNTS),
            lambda: blocking_seconds_per_call(lambda: sub.next_blocking(timeout=0), BLOCKING_CALLS) * us,
            lambda: blocking_seconds_per_call(lambda: node.join_blocking([]), BLOCKING_CALLS) * us,
        ]
        self.repeat()  # warm-up, untimed
        return self

    def __exit__(self, *exc):
        self.node.close_blocking()

    def repeat(self):
        gc.collect()
        gc.disable()
        try:
            return [run() for run in self.runs]
        finally:
            gc.enable()

    def header(self):
        return {"module": self.module, "python": sys.version.split()[0]}


def measure(repeats):
    with Bench() as bench:
        samples = list(zip(*(bench.repeat() for _ in range(repeats))))
        return {
            **bench.header(),
            "repeats": repeats,
            "measures": [
                {"name": name, "unit": unit, "kind": kind, "median": statistics.median(s), "min": min(s), "max": max(s)}
                for (name, unit, kind), s in zip(MEASURES, samples)
            ],
        }


def serve():
    """For a comparison: one line of JSON, the header, then one line of
    figures (in MEASURES' order) per line read, until the input ends."""
    with Bench() as bench:
        print(json.dumps(bench.header()), flush=True)
        for _ in sys.stdin:
            print(json.dumps(bench.repeat()), flush=True)


def print_table(result):
    print(f"module {result['module']} (Python {result['python']}), median of {result['repeats']}")
    print(f"{'call':32s} {'median':>10s} {'min':>10s} {'max':>10s}")
    for m in result["measures"]:
        print(f"{m['name']:32s} {m['median']:10.1f} {m['min']:10.1f} {m['max']:10.1f}  {m['unit']}")


def start_worker(venv):
    python = os.path.join(venv, "bin", "python")
    worker = subprocess.Popen(
        [python, os.path.abspath(__file__), "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    header = worker.stdout.readline()
    if not header:
        worker.wait()
        sys.exit(f"call_cost_bench: {python} could not run the benchmark")
    return worker, json.loads(header)


def compare(venv_a, venv_b, rounds):
    builds = {"A": {"venv": venv_a, "samples": []}, "B": {"venv": venv_b, "samples": []}}
    for first in range(0, rounds, ROUNDS_PER_WORKER):
        # Fresh processes every few rounds: where the system placed one
        # process's threads, and how fast that made its hand-offs, is not
        # left to weigh on one build for the whole comparison.
        started = []
        try:
            for build in builds.values():
                build["worker"], build["header"] = start_worker(build["venv"])
                started.append(build["worker"])
            for r in range(first, min(first + ROUNDS_PER_WORKER, rounds)):
                # A,B then B,A: a drift within a round falls on both alike.
                for label in ("A", "B") if r % 2 == 0 else ("B", "A"):
                    worker = builds[label]["worker"]
                    worker.stdin.write("run\n")
                    worker.stdin.flush()
                    builds[label]["samples"].append(json.loads(worker.stdout.readline()))
        finally:
            for worker in started:
                worker.stdin.close()
                worker.wait()

    a, b = builds["A"], builds["B"]
    print(f"A: {a['header']['module']} (Python {a['header']['python']})")
    print(f"B: {b['header']['module']} (Python {b['header']['python']})")
    if a["header"]["python"] != b["header"]["python"]:
        print("warning: the two builds run under different Pythons")
    print(f"{rounds} rounds, one timed repeat of each build per round, alternately; medians over the rounds")
    print(f"{'':32s} {'median':^24s}  {'round B/A':^13s}  {'best':^24s}")
    print(f"{'call':32s} {'A':>8s} {'B':>8s} {'B/A':>6s}  {'q1 - q3':^13s}  {'A':>8s} {'B':>8s} {'B/A':>6s}  unit")
    for i, (name, unit, kind) in enumerate(MEASURES):
        a_i = [s[i] for s in a["samples"]]
        b_i = [s[i] for s in b["samples"]]
        q1, _, q3 = statistics.quantiles([y / x for x, y in zip(a_i, b_i)], n=4)
        a_med, b_med = statistics.median(a_i), statistics.median(b_i)
        best = max if kind == "rate" else min
        a_best, b_best = best(a_i), best(b_i)
        print(
            f"{name:32s} {a_med:8.1f} {b_med:8.1f} {b_med / a_med:6.3f}  {q1:5.3f}-{q3:5.3f}  "
            f"{a_best:8.1f} {b_best:8.1f} {b_best / a_best:6.3f}  {unit}"
        )
    print("B/A above 1: B takes longer per call (time rows) or makes more calls per second (Mcalls/s rows)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    parser.add_argument("--compare", nargs=2, metavar=("VENV_A", "VENV_B"), help="compare two installed builds")
    parser.add_argument("--rounds", type=int, default=ROUNDS, help="rounds of a comparison")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rounds < 2 or args.repeats < 1:
        parser.error("a comparison takes at least 2 rounds, and a run at least 1 repeat")
    if args.compare:
        compare(*args.compare, args.rounds)
        return
    if args.serve:
        serve()
        return
    result = measure(args.repeats)
    if args.json:
        print(json.dumps(result))
    else:
        print_table(result)


if __name__ == "__main__":
    main()

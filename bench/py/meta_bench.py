"""How long update_meta takes as its change list grows: the whole blocking
call, from the Python thread, for change lists of new keys far longer than
fit max_meta_bytes (the node refuses them with MetaTooLarge) and for a short
one that fits, as the yardstick.

Run: PYTHONPATH=<package dir> python bench/py/meta_bench.py [largest]
"""

import statistics
import sys
import time

import corvane as cv

LARGEST = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000
REPEATS = 5


def timed(node, changes):
    """Best and median of REPEATS calls, in milliseconds, and the outcome."""
    times, outcome = [], None
    for _ in range(REPEATS):
        start = time.perf_counter()
        try:
            node.update_meta_blocking(changes)
            outcome = "applied"
        except cv.MetaTooLarge:
            outcome = "MetaTooLarge"
        times.append((time.perf_counter() - start) * 1e3)
    return min(times), statistics.median(times), outcome


def main():
    node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
    try:
        print(f"{'changes':>10} {'best ms':>10} {'median ms':>10}  outcome")
        for count in (10, 100, 1_000, 10_000, 60_000, LARGEST):
            changes = {f"key-{i}": "v" for i in range(count)}
            best, median, outcome = timed(node, changes)
            print(f"{count:>10} {best:>10.2f} {median:>10.2f}  {outcome}")
    finally:
        node.close_blocking()


if __name__ == "__main__":
    main()

"""Node.events() beside many live subscriptions: the time of one call when
the new subscription is kept and when it is dropped at once (a loop over
events() on a quiet node), at a few counts of live subscriptions.

Run: PYTHONPATH=<package dir> python bench/py/subscribe_bench.py
Goal: the time per call does not grow with the live count.
"""

import time

from corvane import Config, Node

LIVE = (0, 5_000, 40_000)
CALLS = 20_000


def per_call(node, keep):
    kept = []
    t0 = time.perf_counter()
    if keep:
        for _ in range(CALLS):
            kept.append(node.events())
    else:
        for _ in range(CALLS):
            node.events()
    return (time.perf_counter() - t0) / CALLS * 1e6


def main():
    node = Node.start_blocking(Config.local(name="bench", bind="127.0.0.1:0").replace(probe_interval=60.0))
    live = []
    print(f"{'live':>8} {'dropped (us)':>14} {'kept (us)':>11}")
    for count in LIVE:
        live.extend(node.events() for _ in range(count - len(live)))
        dropped = min(per_call(node, keep=False) for _ in range(3))
        kept = min(per_call(node, keep=True) for _ in range(3))
        print(f"{count:>8} {dropped:>14.2f} {kept:>11.2f}")
    node.close_blocking()


if __name__ == "__main__":
    main()

"""Round trips through the call bridges against the standard library's own
thread hand-offs, measured in the same run.

- awaitable: `await node.join([])` (a request to the node's actor that
  resolves to 0) vs
  `await loop.run_in_executor(None, f)` with a trivial `f`;
- blocking: `node.join_blocking([])` vs `ThreadPoolExecutor.submit(f).result()`.

Run: PYTHONPATH=<package dir> python bench/py/bridge_bench.py [rounds]
"""

import asyncio
import concurrent.futures
import statistics
import sys
import time

import corvane as cv

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
REPEATS = 7


def trivial():
    return None


def per_call_pair(run_a, run_b, rounds):
    """Best and median of REPEATS runs of each, interleaved so that both see
    the same machine, in microseconds per call."""
    a, b = [], []
    for _ in range(REPEATS):
        for run, out in ((run_a, a), (run_b, b)):
            start = time.perf_counter()
            run(rounds)
            out.append((time.perf_counter() - start) / rounds * 1e6)
    return (min(a), statistics.median(a)), (min(b), statistics.median(b))


def main():
    node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
    try:
        run(node)
    finally:
        node.close_blocking()


def run(node):
    async def bridged(rounds):
        for _ in range(rounds):
            await node.join([])

    async def executor(rounds):
        loop = asyncio.get_running_loop()
        for _ in range(rounds):
            await loop.run_in_executor(None, trivial)

    loop = asyncio.new_event_loop()
    loop.run_until_complete(bridged(100))
    loop.run_until_complete(executor(100))
    a_bridge, a_exec = per_call_pair(
        lambda n: loop.run_until_complete(bridged(n)), lambda n: loop.run_until_complete(executor(n)), ROUNDS
    )
    loop.close()
    label = "await node.join([])"
    print(f"awaitable  {label:36s} best {a_bridge[0]:7.1f} us  median {a_bridge[1]:7.1f} us")
    print(f"awaitable  {'await loop.run_in_executor(None, f)':36s} best {a_exec[0]:7.1f} us  median {a_exec[1]:7.1f} us")
    print(f"awaitable  ratio executor/bridge (>= 1 means the bridge is as fast or faster): {a_exec[0] / a_bridge[0]:.2f}")

    with concurrent.futures.ThreadPoolExecutor() as pool:

        def blocking(rounds):
            for _ in range(rounds):
                node.join_blocking([])

        def submitted(rounds):
            for _ in range(rounds):
                pool.submit(trivial).result()

        blocking(100)
        submitted(100)
        b_bridge, b_pool = per_call_pair(blocking, submitted, ROUNDS)
    print(f"blocking   {'node.join_blocking([])':36s} best {b_bridge[0]:7.1f} us  median {b_bridge[1]:7.1f} us")
    print(f"blocking   {'ThreadPoolExecutor.submit(f).result()':36s} best {b_pool[0]:7.1f} us  median {b_pool[1]:7.1f} us")
    print(f"blocking   ratio pool/bridge (>= 1 means the bridge is as fast or faster): {b_pool[0] / b_bridge[0]:.2f}")


if __name__ == "__main__":
    main()

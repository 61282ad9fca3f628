"""Events that reach reads already waiting: each round makes READS reads
with `sub.next()` while nothing is queued, then a raw UDP peer built from
the wire format (tests/py/rawpeer.py) announces READS members in one
datagram, and the round lasts until every read has completed. Reported:
the best rounds' events per second, from the datagram to the last
completion, and how many rounds completed their reads out of the order
they were made (goal: none).

Run: PYTHONPATH=<package dir> python bench/py/waiting_reads_bench.py
"""

import asyncio
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "py"))

import rawpeer  # noqa: E402
from corvane import Config, Node  # noqa: E402

READS = 32
ROUNDS = 200


async def main():
    cfg = Config.local(name="bench", bind="127.0.0.1:0").replace(
        probe_interval=60.0, push_pull_interval=0.0, event_buffer=READS * ROUNDS * 2
    )
    node = await Node.start(cfg)
    sub = node.events()
    host, port = node.local_addr().rsplit(":", 1)
    rates, out_of_order = [], 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        for r in range(ROUNDS):
            reads = [sub.next() for _ in range(READS)]
            completed = []
            for i, read in enumerate(reads):
                read.add_done_callback(lambda _, i=i: completed.append(i))
            await asyncio.sleep(0.001)  # the reads wait on the runtime now
            messages = [
                rawpeer.alive(1, f"m{r:04d}-{i:03d}", ("127.0.0.1", 20000 + (r * READS + i) % 40000), b"")
                for i in range(READS)
            ]
            t0 = time.perf_counter()
            peer.sendto(rawpeer.plaintext_datagram("default", messages), (host, int(port)))
            await asyncio.wait_for(asyncio.gather(*reads), 30)
            rates.append(READS / (time.perf_counter() - t0))
            out_of_order += completed != sorted(completed)
    await node.close()
    rates.sort(reverse=True)
    best = rates[: max(1, ROUNDS // 10)]
    print(f"waiting reads: {sum(best) / len(best):10.0f} events/s (best tenth of {ROUNDS} rounds of {READS})")
    print(f"median round:  {rates[len(rates) // 2]:10.0f} events/s")
    print(f"rounds completed out of the order the reads were made: {out_of_order} of {ROUNDS} (goal: 0)")


if __name__ == "__main__":
    asyncio.run(main())

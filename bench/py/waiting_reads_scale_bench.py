"""Many reads waiting at once on one loop: each round has a fresh node
learn N members from a raw UDP peer built from the wire format
(tests/py/rawpeer.py), makes N reads with `sub.next()` while nothing is
queued, then has the peer announce an update of each member, and lasts
until every read has its event. Updates of known members cost the node the
same for each, so the round times the event path, not the member table's
growth. Reported for N = 1,000 and 4,000: the best round's time from the
first update's datagram to the last read served, and the process's CPU seconds in that round (every thread of it,
the node's runtime included); then the ratio of the two times, which grows
as N does when serving the reads is linear in N.

Run: PYTHONPATH=<package dir> python bench/py/waiting_reads_scale_bench.py
Goal: 4,000 reads take at most 4.5x the time of 1,000. Beside it, the
control: the same updates taken by one reader polling try_next(), with no
read waiting, which is what the node's own intake costs.
"""

import asyncio
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "py"))

import rawpeer  # noqa: E402
from corvane import Config, Node  # noqa: E402

SIZES = (1000, 4000)
ROUNDS = 3
PER_DATAGRAM = 32
# Beyond it a round counts as not served.
LIMIT = 300.0
GOAL_RATIO = 4.5


def datagrams_for(names, incarnation, meta):
    return [
        rawpeer.plaintext_datagram(
            "default",
            [
                rawpeer.alive(incarnation, name, ("127.0.0.1", 20000 + i), meta)
                for i, name in enumerate(names[s : s + PER_DATAGRAM], s)
            ],
        )
        for s in range(0, len(names), PER_DATAGRAM)
    ]


async def send_until(node, peer, address, datagrams, names, done_when, served):
    """Sends the datagrams, again each second for those the node has not
    taken yet; the seconds until `served` is done, or None past LIMIT."""
    t0 = time.perf_counter()
    for datagram in datagrams:
        peer.sendto(datagram, address)
    while True:
        done, _ = await asyncio.wait({served}, timeout=1.0)
        if done:
            return time.perf_counter() - t0
        if time.perf_counter() - t0 > LIMIT:
            served.cancel()
            return None
        for s, datagram in zip(range(0, len(names), PER_DATAGRAM), datagrams):
            if not done_when(names[s : s + PER_DATAGRAM]):
                peer.sendto(datagram, address)


async def poll_one(sub):
    while (event := sub.try_next()) is None:
        await asyncio.sleep(0)
    return event


async def round_of(n, r, polled=False):
    """Seconds and CPU seconds until n waiting reads have their events;
    None when they are not served within LIMIT. The node first learns the
    n members, so that the timed events are updates of members it knows:
    taking those costs the node the same for each, and the round times the
    event path rather than the member table's growth."""
    cfg = Config.local(name="bench", bind="127.0.0.1:0").replace(
        probe_interval=3600.0, push_pull_interval=0.0, event_buffer=n * 2, max_members=n + 16
    )
    node = await Node.start(cfg)
    host, port = node.local_addr().rsplit(":", 1)
    address = (host, int(port))
    names = [f"r{r}-{i:05d}" for i in range(n)]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        joins = node.events()
        joined = asyncio.gather(*[joins.next() for _ in range(n)])

        def known(batch):
            members = {m[0] for m in node.members()}
            return members.issuperset(batch)

        if await send_until(node, peer, address, datagrams_for(names, 1, b""), names, known, joined) is None:
            await node.close()
            return None, None
        sub = node.events()  # sees the updates only
        if polled:
            # The control: the same updates, taken by one polling reader,
            # with no read waiting: what the node itself costs.
            async def poll():
                return [await poll_one(sub) for _ in range(n)]

            served = asyncio.ensure_future(poll())
        else:
            served = asyncio.gather(*[sub.next() for _ in range(n)])
        await asyncio.sleep(0.2)  # room for the reads to wait, not a timing

        def updated(batch):
            return all((m := node.member(name)) is not None and m[3] >= 2 for name in batch)

        cpu0 = time.process_time()
        took = await send_until(node, peer, address, datagrams_for(names, 2, b"u"), names, updated, served)
        cpu = time.process_time() - cpu0 if took is not None else None
    if took is not None:
        events = served.result()
        assert all(e[0] == "MemberUpdated" for e in events), "an event other than an update"
        assert sorted(e[1][0] for e in events) == names, "the reads did not get one update each"
    await node.close()
    return took, cpu


async def main():
    best, control = {}, {}
    print(f"{'reads':>6} {'best s':>9} {'CPU s':>8} {'polled s':>9}  (best of {ROUNDS} rounds)")
    for n in SIZES:
        rounds = [await round_of(n, r) for r in range(ROUNDS)]
        polled = [await round_of(n, r, polled=True) for r in range(ROUNDS)]
        finished = [x for x in rounds if x[0] is not None]
        if not finished:
            print(f"{n:>6} not served within {LIMIT:.0f} s")
            continue
        best[n] = min(finished)
        control[n] = min((x for x in polled if x[0] is not None), default=(None, None))
        note = "" if len(finished) == ROUNDS else f"  ({ROUNDS - len(finished)} rounds not served within {LIMIT:.0f} s)"
        shown = f"{control[n][0]:9.3f}" if control[n][0] is not None else f"{'-':>9}"
        print(f"{n:>6} {best[n][0]:9.3f} {best[n][1]:8.3f} {shown}{note}", flush=True)
    small, large = SIZES
    if small in best and large in best:
        print(
            f"ratio {large}/{small}: time {best[large][0] / best[small][0]:.2f}x (goal <= {GOAL_RATIO}),"
            f" CPU {best[large][1] / best[small][1]:.2f}x"
        )
        if control.get(small, (None,))[0] and control.get(large, (None,))[0]:
            print(
                f"the node alone, the same updates polled with no read waiting: "
                f"{control[large][0] / control[small][0]:.2f}x"
            )


if __name__ == "__main__":
    asyncio.run(main())

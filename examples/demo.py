"""A small corvane cluster on this machine, narrated.

Four nodes start on 127.0.0.1 and find each other; their packets are sealed
with a shared cluster key. Then one node stops abruptly, as if its machine
had crashed, and the others first suspect it and then declare it dead. The
survivors rotate their cluster key while they keep running, one of them
changes its metadata, and finally they leave the cluster one by one.

Run it with `python examples/demo.py`; it finishes by itself in a few
seconds.
"""

import asyncio
import os
import time

import corvane as cv

# Quick probing and short suspicion, so that a crash is noticed in about a
# second instead of the few seconds a real deployment would allow.
SETTINGS = dict(
    bind="127.0.0.1:0",  # any free port
    probe_interval=0.2,
    probe_timeout=0.1,
    suspicion_mult=2,
    gossip_interval=0.1,
)

STATES = {0: "alive", 1: "suspect", 2: "dead", 3: "left"}
STARTED = time.monotonic()


def say(text=""):
    print(text, flush=True)


def stamp():
    return f"{time.monotonic() - STARTED:5.1f}s"


def describe(event):
    kind, member, previous, other, lost = event
    if kind == "EventsLost":
        return f"missed {lost} events"
    name = member[0]
    if kind == "MemberJoined":
        return f"{name} joined from {member[1]}"
    if kind == "MemberSuspect":
        return f"{name} is SUSPECT (it stopped answering probes)"
    if kind == "MemberRecovered":
        return f"{name} answers again"
    if kind == "MemberDead":
        return f"{name} is DEAD"
    if kind == "MemberLeft":
        return f"{name} left the cluster"
    if kind == "MemberUpdated":
        return f"{name} changed its metadata from {dict(previous)} to {dict(member[4])}"
    if kind == "NameConflict":
        return f"another node at {other} also calls itself {name}"
    return kind


async def watch(name, sub, seen):
    """Prints every event a subscription reports, until its node closes."""
    while (event := await sub.next()) is not None:
        seen.append((name, event))
        say(f"  {stamp()}  [{name:>5} sees] {describe(event)}")


async def until(condition, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"gave up waiting for {what}")
        await asyncio.sleep(0.05)


def view(node, name):
    member = node.member(name)
    return STATES[member[2]] if member else "unknown"


async def main():
    old_key = os.urandom(32)
    names = ["alpha", "beta", "gamma", "delta"]

    say("1. Starting four nodes on 127.0.0.1, sealed with one cluster key.")
    nodes = {}
    nodes["alpha"] = await cv.Node.start(cv.Config.local(name="alpha", keys=[old_key], **SETTINGS))
    seed = nodes["alpha"].local_addr()
    say(f"   alpha listens on {seed}; the others join it there")
    seen = []
    watchers = [asyncio.create_task(watch("alpha", nodes["alpha"].events(), seen))]
    for name in names[1:]:
        cfg = cv.Config.local(name=name, keys=[old_key], seeds=[seed], **SETTINGS)
        nodes[name] = await cv.Node.start(cfg)
        say(f"   {name} started on {nodes[name].local_addr()}")
        # Subscribed at once: a subscription sees what happens after it is made.
        watchers.append(asyncio.create_task(watch(name, nodes[name].events(), seen)))
    await until(
        lambda: all(view(n, m) == "alive" for n in nodes.values() for m in names),
        "the nodes to find each other",
    )
    say(f"   Every node now sees all four alive. Key in use: {nodes['alpha'].key_ids()[0]}")

    say()
    say("2. delta stops without saying goodbye (close() without leave()), like a crash.")
    await nodes["delta"].close()
    survivors = {n: nodes[n] for n in names[:3]}
    await until(lambda: all(view(n, "delta") == "dead" for n in survivors.values()), "delta to be declared dead")
    for name in survivors:
        steps = [
            event[0].removeprefix("Member").lower()
            for who, event in seen
            if who == name and event[1] and event[1][0] == "delta" and event[0] in ("MemberSuspect", "MemberDead")
        ]
        say(f"   {name} saw delta go: {' -> '.join(steps)}")

    say()
    say("3. Rotating the cluster key while the nodes keep running.")
    new_key = os.urandom(32)
    for node in survivors.values():
        await node.key_install(new_key)
    say(f"   installed the new key everywhere: keys {survivors['alpha'].key_ids()} (first = in use)")
    for node in survivors.values():
        await node.key_use(new_key)
    say(f"   switched every node to it:        keys {survivors['alpha'].key_ids()}")
    for node in survivors.values():
        await node.key_remove(old_key)
    say(f"   removed the old key everywhere:   keys {survivors['alpha'].key_ids()}")
    before = {n: node.stats()["packets_received"] for n, node in survivors.items()}
    await until(
        lambda: all(node.stats()["packets_received"] > before[n] + 5 for n, node in survivors.items()),
        "traffic under the new key",
    )
    alive = sorted(m for m in names if view(survivors["alpha"], m) == "alive")
    say(f"   still talking under the new key; alpha sees alive: {', '.join(alive)}")

    say()
    say("4. beta updates its metadata; the others are told what changed.")
    await survivors["beta"].update_meta({"role": "cache", "zone": "blue"})
    await until(lambda: all(dict(n.member("beta")[4]).get("zone") == "blue" for n in survivors.values()),
                "the new metadata to spread")
    await survivors["beta"].update_meta({"zone": "green"})
    await until(lambda: all(dict(n.member("beta")[4]).get("zone") == "green" for n in survivors.values()),
                "the second change to spread")
    say(f"   beta's metadata as alpha sees it: {dict(survivors['alpha'].member('beta')[4])}")

    say()
    say("5. Shutting the others down cleanly: each leaves, then closes.")
    for name, node in survivors.items():
        ran_out = await node.shutdown(2.0)
        say(f"   {name} has left{' (its goodbye ran out of time)' if ran_out else ''}")
    await asyncio.wait_for(asyncio.gather(*watchers), 30)
    say()
    say(f"Done in {time.monotonic() - STARTED:.1f} seconds.")


if __name__ == "__main__":
    asyncio.run(main())

"""Small clusters on 127.0.0.1 for the node tests, and waits on conditions."""

import asyncio
import time

from corvane import Config, Node

# Generous: only a hang reaches it.
DEADLINE = 30.0


def config(name, seeds=(), **fields):
    cfg = Config.local(name=name, bind="127.0.0.1:0", seeds=list(seeds))
    return cfg.replace(**fields) if fields else cfg


async def start(name, seeds=(), **fields):
    return await Node.start(config(name, seeds, **fields))


async def cluster(count, prefix="n", **fields):
    """`count` nodes, each joined to the first, every one seeing all."""
    first = await start(f"{prefix}0", **fields)
    nodes = [first]
    for i in range(1, count):
        nodes.append(await start(f"{prefix}{i}", [first.local_addr()], **fields))
    await until(lambda: all(len(n.members()) == count for n in nodes))
    return nodes


async def until(condition, timeout=DEADLINE, what="condition"):
    """Polls `condition` until it holds; fails after `timeout` seconds."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.02)


def until_blocking(condition, timeout=DEADLINE, what="condition"):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


async def next_event(sub, kind=None, member=None, timeout=DEADLINE):
    """The next event (of `kind` about `member` when given), skipping others."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no {kind} event for {member} in time")
        event = await asyncio.wait_for(sub.next(), left)
        if event is None:
            raise AssertionError("the subscription closed first")
        if (kind is None or event[0] == kind) and (member is None or (event[1] and event[1][0] == member)):
            return event


async def close_all(*nodes):
    for n in nodes:
        await n.close()

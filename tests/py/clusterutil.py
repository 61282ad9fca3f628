"""Small helpers for tests that run nodes on loopback."""

from __future__ import annotations

import itertools

import corvane as cv
from cluster_helpers import until, until_blocking  # noqa: F401

_names = itertools.count()

# Quick probing so that failures are seen within a second or two.
FAST = dict(
    bind="127.0.0.1:0",
    probe_interval=0.1,
    probe_timeout=0.05,
    suspicion_mult=2,
    gossip_interval=0.05,
)


def fresh_name(prefix: str = "n") -> str:
    return f"{prefix}-{next(_names)}"


def config(**fields) -> cv.Config:
    settings = dict(FAST)
    settings.setdefault("name", fresh_name())
    settings.update(fields)
    if "name" in fields and fields["name"] is None:
        settings["name"] = fresh_name()
    return cv.Config.local(**settings)


def addr(node) -> str:
    return node.local_addr()


def alive_names(node) -> set[str]:
    return {m[0] for m in node.members() if m[2] == 0}


async def start_cluster(count: int, **fields) -> list:
    """Starts `count` nodes, each joining the first, and waits until every
    node sees all of them alive."""
    first = await cv.Node.start(config(**fields))
    nodes = [first]
    for _ in range(count - 1):
        nodes.append(await cv.Node.start(config(seeds=[addr(first)], **fields)))
    names = {n.local()[0] for n in nodes}
    await until(lambda: all(alive_names(n) >= names for n in nodes), what="the cluster to converge")
    return nodes


async def close_all(nodes) -> None:
    for n in nodes:
        if not n.is_closed():
            await n.close()

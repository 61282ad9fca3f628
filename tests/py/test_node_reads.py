"""Reads of a node: what it last published, at once, also after leave and
close."""

import asyncio

import pytest

from corvane import Config, CorvaneClosed, Node

from cluster_helpers import close_all, cluster, start, until

STAT_NAMES = [
    "local_health", "packets_received", "decode_errors", "decrypt_failures", "replays_dropped",
    "probes_sent", "probes_failed", "indirect_probes", "missed_nacks", "suspicions",
    "refutations", "misdirected", "name_conflicts", "restarts", "members_refused",
    "push_pulls", "push_pull_failures", "push_pulls_served", "state_too_large", "gossip_too_large",
    "tcp_pings", "tcp_ping_acks",
]  # fmt: skip


@pytest.mark.asyncio
async def test_a_fresh_node_reads_itself():
    a = await start("solo")
    local = a.local()
    assert local[0] == "solo" and local[2] == 0 and local[1] == a.local_addr()
    assert a.members() == [local]
    assert a.member("solo") == local
    assert a.member(name="solo") == local
    assert a.member("") is None and a.member("nobody") is None and a.member("x" * 1000) is None
    host, port = a.local_addr().rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    stats = a.stats()
    assert list(stats) == STAT_NAMES
    assert all(type(v) is int for v in stats.values())
    assert a.key_ids() == []
    assert a.is_closed() is False
    await a.close()


@pytest.mark.asyncio
async def test_members_are_sorted_live_members_local_first():
    nodes = await cluster(4, "m")
    b = nodes[2]
    names = [m[0] for m in b.members()]
    assert names[0] == "m2" and names[1:] == sorted(n for n in names[1:])
    assert len(names) == 4
    # Reads of several nodes in turn each show their own list.
    for _ in range(2):
        for i, n in enumerate(nodes):
            assert n.members()[0][0] == f"m{i}"
    # A caller may change what it got; the next read is untouched.
    first = b.members()
    first[0][4].append(("mine", "x"))
    first.clear()
    assert b.members() == [tuple(m) for m in b.members()] and b.members()[0][4] == []
    await close_all(*nodes)


@pytest.mark.asyncio
async def test_reads_after_leave_and_after_close():
    a, b = await cluster(2, "r")
    assert await b.leave(5) is False
    assert b.local()[2] == 3
    assert "r1" not in [m[0] for m in b.members()]
    assert b.member("r1")[2] == 3
    assert b.is_closed() is False
    # The left member stays in a's table, found by name, absent from members().
    await until(lambda: a.member("r1") is not None and a.member("r1")[2] == 3)
    assert "r1" not in [m[0] for m in a.members()]

    before = (b.members(), b.local(), b.key_ids())
    assert await b.close() == ()
    assert b.is_closed() is True
    assert (b.members(), b.local(), b.key_ids()) == before
    assert list(b.stats()) == STAT_NAMES
    assert await b.events().next() is None
    await a.close()


@pytest.mark.asyncio
async def test_key_ids_of_a_sealed_node():
    import corvane

    key = corvane.generate_key()
    a = await Node.start(Config.local(name="k", bind="127.0.0.1:0", keys=[key]))
    ids = a.key_ids()
    assert len(ids) == 1 and len(ids[0]) == 8 and ids[0] == ids[0].lower()
    int(ids[0], 16)
    await a.close()


def test_member_argument_errors():
    a = Node.start_blocking(Config.local(name="x", bind="127.0.0.1:0"))
    with pytest.raises(TypeError):
        a.member(123)
    with pytest.raises(TypeError):
        a.member()
    with pytest.raises(TypeError):
        a.members(1)
    a.close_blocking()



@pytest.mark.asyncio
async def test_an_ipv6_bind_shows_brackets_and_the_assigned_port():
    import socket

    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    a = await Node.start(Config.local(name="v6", bind="[::1]:0"))
    host, port = a.local_addr().rsplit(":", 1)
    assert host == "[::1]" and int(port) > 0
    assert a.local()[1] == a.local_addr()
    await a.close()


@pytest.mark.asyncio
async def test_metadata_shows_in_every_read_in_its_order():
    a = await start("ma")
    b = await start("mb", [a.local_addr()], meta={"zone": "z1", "role": "web"})
    await until(lambda: len(a.members()) == 2)
    pairs = [("zone", "z1"), ("role", "web")]
    assert a.member("mb")[4] == pairs and b.local()[4] == pairs
    assert dict((m[0], m[4]) for m in a.members()) == {"ma": [], "mb": pairs}
    await close_all(a, b)

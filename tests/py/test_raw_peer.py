"""A node's answers checked from outside, by a peer that speaks the
datagram format on its own (rawpeer)."""

import time

import pytest

import corvane as cv
from clusterutil import config
from rawpeer import ACK, RawPeer, ack_seq, alive, label_hash, ping, plaintext_datagram, read_plaintext_datagram

# Longer than one BLAKE3 block, so the label hash covers the multi-block path.
LABEL = "raw-peer-check/" * 6


def host_port(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def wait_for_ack(peer, seq, deadline):
    """Reads datagrams until the Ack for `seq`; returns it and the header."""
    while time.monotonic() < deadline:
        data = peer.receive(max(0.01, deadline - time.monotonic()))
        if data is None:
            break
        dg = read_plaintext_datagram(data)
        for kind, body in dg.messages:
            if kind == ACK and ack_seq(body) == seq:
                return dg
    return None


@pytest.mark.asyncio
async def test_a_node_acks_a_raw_ping():
    node = await cv.Node.start(config(cluster=LABEL))
    try:
        name = node.local()[0]
        target = host_port(node.local_addr())
        with RawPeer() as peer:
            # In plaintext mode a node answers only addresses it knows, or
            # that the same datagram announces; so the Ping rides with an
            # Alive for the raw peer itself.
            datagram = plaintext_datagram(
                LABEL,
                [alive(1, "raw-peer", peer.addr), ping(4242, name, "raw-peer", peer.addr)],
            )
            deadline = time.monotonic() + 20
            answer = None
            while answer is None and time.monotonic() < deadline:
                peer.send(target, datagram)
                answer = wait_for_ack(peer, 4242, min(deadline, time.monotonic() + 1.0))
            assert answer is not None, "no Ack came back"
            assert answer.flags == 0
            assert answer.label_hash == label_hash(LABEL)
            # The node took the announced peer in as a member (its reads
            # show it once the node has published its state).
            deadline = time.monotonic() + 20
            while node.member("raw-peer") is None and time.monotonic() < deadline:
                time.sleep(0.01)
            assert node.member("raw-peer") is not None
            assert node.stats()["packets_received"] >= 1
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_a_node_ignores_a_ping_under_another_label_or_for_another_name():
    node = await cv.Node.start(config(cluster=LABEL))
    try:
        name = node.local()[0]
        target = host_port(node.local_addr())
        with RawPeer() as peer:
            wrong_label = plaintext_datagram("another", [alive(1, "raw-peer", peer.addr), ping(7, name, "raw-peer", peer.addr)])
            misdirected = plaintext_datagram(LABEL, [alive(1, "raw-peer", peer.addr), ping(8, "somebody-else", "raw-peer", peer.addr)])
            peer.send(target, wrong_label)
            peer.send(target, misdirected)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                stats = node.stats()
                if stats["decode_errors"] >= 1 and stats["misdirected"] >= 1:
                    break
                time.sleep(0.02)
            assert node.stats()["decode_errors"] >= 1
            assert node.stats()["misdirected"] >= 1
            # Neither got an Ack (the node may ping the announced peer).
            quiet_until = time.monotonic() + 0.5
            while time.monotonic() < quiet_until and (data := peer.receive(0.1)) is not None:
                for kind, body in read_plaintext_datagram(data).messages:
                    assert not (kind == ACK and ack_seq(body) in (7, 8))
    finally:
        await node.close()

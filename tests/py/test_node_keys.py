import asyncio
import base64
import os

import pytest

import corvane as cv
from clusterutil import addr, alive_names, close_all, config, start_cluster, until

KEY_MESSAGE = "^a key must be 32 bytes, or base64 text of 32 bytes$"


def key_id(node_with_one_key):
    return node_with_one_key.key_ids()[0]


@pytest.mark.asyncio
async def test_rotation_across_a_sealed_cluster_keeps_every_member():
    old, new = os.urandom(32), os.urandom(32)
    nodes = await start_cluster(3, keys=[old])
    old_id = nodes[0].key_ids()[0]
    try:
        names = {n.local()[0] for n in nodes}
        for n in nodes:
            assert await n.key_install(new) == ()
        new_id = nodes[0].key_ids()[1]
        for n in nodes:
            assert n.key_ids() == [old_id, new_id]
        # Mixed forms: one node switches through the blocking call.
        await nodes[0].key_use(new)
        assert await asyncio.to_thread(nodes[1].key_use_blocking, base64.b64encode(new).decode()) is None
        await nodes[2].key_use(new)
        for n in nodes:
            assert n.key_ids() == [new_id, old_id]
        for n in nodes:
            await n.key_remove(old)
            assert n.key_ids() == [new_id]
        # Still one cluster, talking under the new key only.
        before = [n.stats()["packets_received"] for n in nodes]
        await until(
            lambda: all(n.stats()["packets_received"] > b for n, b in zip(nodes, before)),
            what="traffic under the new key",
        )
        await until(lambda: all(alive_names(n) == names for n in nodes), what="every member alive everywhere")

        # A node still on the old key cannot reach them.
        stale = await cv.Node.start(config(keys=[old], join_retries=1))
        try:
            with pytest.raises(cv.JoinError, match="^no seed answered$"):
                await stale.join([addr(nodes[0])])
            assert alive_names(stale) == {stale.local()[0]}
            assert nodes[0].member(stale.local()[0]) is None
        finally:
            await stale.close()
    finally:
        await close_all(nodes)


@pytest.mark.asyncio
async def test_refusals_have_their_exact_texts():
    k1, k2 = os.urandom(32), os.urandom(32)
    node = await cv.Node.start(config(keys=[k1]))
    try:
        with pytest.raises(cv.KeyringError, match="^key is the last one installed$"):
            await node.key_remove(k1)
        with pytest.raises(cv.KeyringError, match="^key is not installed$"):
            await node.key_use(k2)
        with pytest.raises(cv.KeyringError, match="^key is not installed$"):
            node.key_use_blocking(k2)
        await node.key_remove(k2)  # not installed: no change
        ids = node.key_ids()
        await node.key_install(k1)  # already installed: no change
        assert node.key_ids() == ids
        await node.key_install(k2)
        with pytest.raises(cv.KeyringError, match="^key is the one in use$"):
            await node.key_remove(k1)
        with pytest.raises(cv.KeyringError, match="^key is the one in use$"):
            node.key_remove_blocking(k1, 5.0)
        node.key_use_blocking(k2)
        node.key_remove_blocking(k1)
        assert len(node.key_ids()) == 1
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_a_plaintext_node_refuses_every_keyring_change():
    node = await cv.Node.start(config())
    key = os.urandom(32)
    try:
        for call in (node.key_install, node.key_use, node.key_remove):
            with pytest.raises(cv.KeyringError, match="^this node runs without encryption and has no keys$"):
                await call(key)
        for call in (node.key_install_blocking, node.key_use_blocking, node.key_remove_blocking):
            with pytest.raises(cv.KeyringError, match="^this node runs without encryption and has no keys$"):
                call(key)
        assert node.key_ids() == []
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_key_argument_forms():
    k1 = os.urandom(32)
    node = await cv.Node.start(config(keys=[k1]))
    try:
        new = os.urandom(32)
        text = base64.b64encode(new).decode()
        accepted = [text, text.rstrip("="), f"  {text}\n", text + "\t"]
        for form in accepted:
            await node.key_install(form)
        assert len(node.key_ids()) == 2
        refused = [bytearray(new), memoryview(new), new[:31], new + b"!", text + "==", "not base64!", 42, None]
        for form in refused:
            with pytest.raises(ValueError, match=KEY_MESSAGE):
                node.key_install(form)
            with pytest.raises(ValueError, match=KEY_MESSAGE):
                node.key_use_blocking(form)
        # The timeout's type is checked before the key, its range after it.
        with pytest.raises(TypeError):
            node.key_install_blocking(b"short", "soon")
        with pytest.raises(ValueError, match=KEY_MESSAGE):
            node.key_install_blocking(b"short", -1)
        with pytest.raises(ValueError, match="^timeout must be a non-negative number of seconds$"):
            node.key_install_blocking(new, -1)
        with pytest.raises(TypeError):
            node.key_install()
    finally:
        await node.close()
    # The key is checked before the node's state; then the closed node refuses.
    with pytest.raises(ValueError, match=KEY_MESSAGE):
        node.key_use(b"x")
    with pytest.raises(cv.CorvaneClosed, match="^the cluster is closed$"):
        await node.key_use(k1)
    with pytest.raises(cv.CorvaneClosed, match="^the cluster is closed$"):
        node.key_use_blocking(k1)

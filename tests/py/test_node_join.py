import asyncio
import socket

import pytest

import corvane as cv
from clusterutil import addr, close_all, config, until


@pytest.mark.asyncio
async def test_join_without_seeds_and_with_only_itself_gives_zero():
    node = await cv.Node.start(config())
    try:
        assert await node.join() == 0
        assert await node.join([]) == 0
        assert await node.join([addr(node), addr(node)]) == 0
        assert await asyncio.to_thread(node.join_blocking) == 0
        assert await asyncio.to_thread(node.join_blocking, [addr(node)], 5.0) == 0
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_join_counts_each_peer_address_once_and_merges_members():
    a = await cv.Node.start(config())
    b = await cv.Node.start(config())
    c = await cv.Node.start(config(seeds=[addr(a)]))
    try:
        assert await b.join([addr(a), addr(a)]) == 1
        assert await asyncio.to_thread(b.join_blocking, seeds=[addr(a), addr(c)]) == 2
        names = {n.local()[0] for n in (a, b, c)}
        await until(lambda: {m[0] for m in b.members()} >= names, what="b to learn every member")
        # With no seeds given, the configured ones are used.
        assert await c.join() == 1
        assert await asyncio.to_thread(c.join_blocking, None, None) == 1
    finally:
        await close_all([a, b, c])


@pytest.mark.asyncio
async def test_join_refuses_bad_seed_arguments_before_anything_else():
    node = await cv.Node.start(config())
    try:
        for call in (lambda s: node.join(s), lambda s: node.join_blocking(s)):
            with pytest.raises(TypeError) as e:
                call(addr(node))  # one str, even a valid one, is not a list
            assert any("seeds" in n for n in getattr(e.value, "__notes__", [])) or "seeds" in str(e.value)
            with pytest.raises(TypeError):
                call([addr(node), 7])
            with pytest.raises(ValueError, match="no-port"):
                call(["no-port"])
        with pytest.raises(TypeError):
            node.join_blocking([], "soon")
        with pytest.raises(ValueError, match="^timeout must be a non-negative number of seconds$"):
            node.join_blocking([], -1)
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_join_with_no_seed_answering_raises_join_error():
    # A port nobody listens on refuses at once.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    node = await cv.Node.start(config(join_retries=1))
    try:
        with pytest.raises(cv.JoinError, match="^no seed answered$"):
            await node.join([f"127.0.0.1:{port}"])
        with pytest.raises(cv.JoinError, match="^no seed answered$"):
            await asyncio.to_thread(node.join_blocking, [f"127.0.0.1:{port}"])
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_join_blocking_deadline_passes_while_the_seed_is_silent():
    # A listener that never accepts: the exchange waits for the stream
    # deadline, far longer than the call's own deadline.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        node = await cv.Node.start(config(tcp_timeout=5.0))
        try:
            with pytest.raises(TimeoutError, match="^timed out$"):
                await asyncio.to_thread(node.join_blocking, [f"127.0.0.1:{port}"], 0.001)
        finally:
            await node.close()


@pytest.mark.asyncio
async def test_join_after_leave_and_after_close():
    a = await cv.Node.start(config())
    b = await cv.Node.start(config())
    await b.leave(2.0)
    with pytest.raises(cv.CorvaneClosed, match="^this node has left the cluster$"):
        await b.join([addr(a)])
    with pytest.raises(cv.CorvaneClosed, match="^this node has left the cluster$"):
        await asyncio.to_thread(b.join_blocking, [addr(a)])
    await b.close()
    await a.close()
    with pytest.raises(cv.CorvaneClosed, match="^the cluster is closed$"):
        await a.join()
    with pytest.raises(cv.CorvaneClosed, match="^the cluster is closed$"):
        a.join_blocking()


class LyingLength:
    """A sequence whose __len__ claims far more items than it yields."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.asyncio
async def test_the_length_of_seeds_is_only_a_hint():
    node = await cv.Node.start(config())
    try:
        own = addr(node)
        for call in (lambda s: node.join(s), lambda s: node.join_blocking(s)):
            # Each item is still checked: the first one is not a str.
            for seeds in (range(10**18), range(2**40), LyingLength([1], 2**62)):
                with pytest.raises(TypeError) as e:
                    call(seeds)
                assert any("'seeds'" in n for n in getattr(e.value, "__notes__", []))
        # A length that lies does not stop a good list from joining.
        assert await node.join(LyingLength([own], 2**62)) == 0
        assert await asyncio.to_thread(node.join_blocking, LyingLength([own, own], 10**15)) == 0
    finally:
        await node.close()

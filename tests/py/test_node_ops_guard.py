"""Argument checks, the fork guard and dropped calls around join, metadata
and keyring methods."""

import asyncio
import os
import pickle

import pytest

import corvane as cv
from clusterutil import config

FORK_TEXT = "this cluster was created in another process; create clusters after os.fork(), never before"


def run_in_child(calls):
    """Runs each call in a forked child; gives (exception class name, text)
    per call, or None when it returned."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave at once
        results = []
        for call in calls:
            try:
                call()
                results.append(None)
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                results.append((type(e).__name__, str(e)))
        os.write(write, pickle.dumps(results))
        os._exit(0)
    os.close(write)
    data = b""
    while chunk := os.read(read, 65536):
        data += chunk
    os.close(read)
    os.waitpid(pid, 0)
    return pickle.loads(data)


@pytest.mark.asyncio
async def test_a_forked_child_gets_argument_errors_first_then_the_fork_guard():
    key = os.urandom(32)
    node = await cv.Node.start(config(keys=[key]))
    try:
        calls = [
            lambda: node.join(["no-port"]),
            lambda: node.join(),
            lambda: node.join_blocking([], -1),
            lambda: node.set_meta([("a", "b")]),
            lambda: node.set_meta({"a": "b"}),
            lambda: node.set_meta_blocking({"a": "b"}),
            lambda: node.update_meta([]),
            lambda: node.update_meta({"a": None}),
            lambda: node.update_meta_blocking({"a": "b"}, -1),
            lambda: node.key_use(b"short"),
            lambda: node.key_install(key),
            lambda: node.key_remove_blocking(key, -1),
        ]
        results = await asyncio.to_thread(run_in_child, calls)
        closed = ("CorvaneClosed", FORK_TEXT)
        assert results[0][0] == "ValueError"
        assert results[1] == closed
        assert results[2] == closed  # the range of timeout comes after the guard
        assert results[3] == ("ValueError", "meta must be a mapping of str to str")
        assert results[4] == closed
        assert results[5] == closed
        assert results[6][0] == "TypeError"
        assert results[7] == closed
        assert results[8] == closed
        assert results[9] == ("ValueError", "a key must be 32 bytes, or base64 text of 32 bytes")
        assert results[10] == closed
        assert results[11] == closed
        # The parent's node is untouched.
        await node.set_meta({"still": "here"})
        assert node.local()[4] == [("still", "here")]
    finally:
        await node.close()


@pytest.mark.asyncio
async def test_dropped_metadata_calls_never_keep_the_lock():
    node = await cv.Node.start(config())
    try:
        # Cancelled at once, while waiting for the lock behind each other.
        futures = [node.update_meta({f"c{i}": "x"}) for i in range(20)]
        for f in futures[::2]:
            f.cancel()
        await asyncio.gather(*futures, return_exceptions=True)
        # Blocking calls whose deadline passes at once.
        for _ in range(5):
            try:
                await asyncio.to_thread(node.update_meta_blocking, {"b": "y"}, 0.0)
            except TimeoutError:
                pass
        # The lock is free again: a change goes through, and the later list
        # holds every change that went through before it.
        await asyncio.wait_for(node.update_meta({"last": "z"}), 20)
        meta = dict(node.local()[4])
        assert meta["last"] == "z"
        for i in range(1, 20, 2):
            assert meta[f"c{i}"] == "x"
    finally:
        await node.close()

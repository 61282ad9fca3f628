"""The methods of Node and EventSub as help() shows them: their order,
text signatures and docstrings."""

import corvane as cv

NODE = [
    ("start", "(cfg)", "Validates `cfg`, binds, starts the node and joins `cfg.seeds`. Resolves to a `Node`."),
    ("start_blocking", "(cfg, timeout=None)", None),
    ("join", "($self, seeds=None)", None),
    ("join_blocking", "($self, seeds=None, timeout=None)", None),
    ("members", "($self)", None),
    ("member", "($self, name)", None),
    ("local", "($self)", None),
    ("local_addr", "($self)", "The address UDP and TCP are bound to."),
    ("stats", "($self)", None),
    ("events", "($self)", "A new subscription, starting now."),
    ("set_meta", "($self, meta)", None),
    ("set_meta_blocking", "($self, meta, timeout=None)", None),
    ("update_meta", "($self, changes)", None),
    ("update_meta_blocking", "($self, changes, timeout=None)", None),
    ("leave", "($self, timeout)", "Resolves to `True` if the leave ran out of time."),
    ("leave_blocking", "($self, timeout)", None),
    ("close", "($self)", "Closes the node; it finishes even if the awaiting task is cancelled."),
    ("close_blocking", "($self, timeout=None)", None),
    (
        "shutdown",
        "($self, timeout)",
        "Leaves with `timeout`, then closes; both finish even if the awaiting task is cancelled.\n"
        "Resolves to `True` if the leave ran out of time.",
    ),
    ("shutdown_blocking", "($self, timeout)", None),
    ("is_closed", "($self)", None),
    ("key_install", "($self, key)", None),
    ("key_use", "($self, key)", None),
    ("key_remove", "($self, key)", None),
    ("key_install_blocking", "($self, key, timeout=None)", None),
    ("key_use_blocking", "($self, key, timeout=None)", None),
    ("key_remove_blocking", "($self, key, timeout=None)", None),
    ("key_ids", "($self)", "Ids of the installed keys, the one in use first, as 8 hex characters each."),
]

EVENT_SUB = [
    ("try_next", "($self)", "The next queued event, or `None` if none is queued or another reader is waiting."),
    (
        "next",
        "($self)",
        "Resolves to the next event, or `None` once the node has closed. Raises `CorvaneClosed`\n"
        "if the node stopped on an internal error.\n\n"
        "Reads get events one each, in the order the events happened and the reads were made, and the reads\n"
        "of one event loop complete in that order, but for one awaited directly, which may complete as its\n"
        "await begins. An event stays the subscription's until code reads it from the future: a read that\n"
        "ends otherwise (cancelled, timed out, also as its event arrives, or dropped unread) puts it back\n"
        "first in line, and a future whose event went back reads as cancelled. A finished read that is kept\n"
        "unread holds its event until code reads it or lets go of it, and reads made meanwhile get the\n"
        "later events first: read a finished read, or let go of it, before reading again. asyncio itself\n"
        "may hold a finished read until its loop's next step (one that `asyncio.wait` found done, say), and so\n"
        "does the `done` set that `asyncio.wait` returned: after dropping such a read unread, and that set, yield\n"
        "once (`await asyncio.sleep(0)`) before reading again. With several readers, an event that went back, or\n"
        "one held by a read whose event loop is stalled, may reach another reader after later events; so may the\n"
        "event of a read dropped while it still waits, which returns when its future is freed. An event handed on\n"
        "to a wrapper such as `asyncio.gather` or `asyncio.shield` is the wrapper's.",
    ),
    (
        "next_blocking",
        "($self, timeout=None)",
        "The next event, `None` once the node has closed, or `False` after `timeout` seconds\nwith no event.",
    ),
]


def methods(cls):
    return [name for name in vars(cls) if not name.startswith("__")]


def test_methods_in_order_with_signatures_and_docstrings():
    for cls, table in ((cv.Node, NODE), (cv.EventSub, EVENT_SUB)):
        assert methods(cls) == [name for name, _, _ in table]
        for name, signature, doc in table:
            method = getattr(cls, name)
            assert method.__text_signature__ == signature, name
            assert method.__doc__ == doc, name

"""The awaitable and blocking bridges seen from Python: the interpreter lock,
signals, the fork guard and interpreter exit."""

import asyncio
import os
import threading
import time

import pytest

import corvane as cv

FORK_TEXT = "this cluster was created in another process; create clusters after os.fork(), never before"


def hanging():
    # A start that waits in its start-up join for a long time.
    return cv.Config.local(bind="127.0.0.1:0", seeds=["nonexistent.invalid:7946"], resolve_timeout=120)


def test_node_and_event_sub_cannot_be_made_or_subclassed_from_python():
    for cls in (cv.Node, cv.EventSub):
        assert cls.__module__ == "corvane._corvane"
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert cv.Node.__doc__ == "A running node. Created by `Node.start` or `Node.start_blocking`."
    assert cv.EventSub.__doc__ == "One subscription to a node's events."
    assert cv.Node.start.__text_signature__ == "(cfg)"
    assert cv.Node.start_blocking.__text_signature__ == "(cfg, timeout=None)"


def test_the_support_module_holds_the_failure_exception():
    import importlib.machinery
    import importlib.util

    path = cv._corvane.__file__
    spec = importlib.util.spec_from_file_location(
        "_corvane_bridge", path, loader=importlib.machinery.ExtensionFileLoader("_corvane_bridge", path)
    )
    support = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(support)
    assert support.BridgeFailure.__bases__ == (Exception,)


def test_a_blocking_call_releases_the_interpreter_lock():
    count = 0
    stop = threading.Event()

    def spin():
        nonlocal count
        while not stop.is_set():
            count += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        with pytest.raises(TimeoutError):
            cv.Node.start_blocking(hanging(), timeout=0.5)
        before = count
        with pytest.raises(TimeoutError):
            cv.Node.start_blocking(hanging(), timeout=0.5)
        assert count - before > 1000
    finally:
        stop.set()
        t.join()


def test_ctrl_c_interrupts_a_blocking_wait_promptly(python):
    r = python(
        """
        import os, signal, threading, time
        import corvane as cv
        # A shell may start this process with SIGINT ignored, and Python then
        # leaves it ignored: install the usual handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        cfg = cv.Config.local(bind="127.0.0.1:0", seeds=["nonexistent.invalid:1"], resolve_timeout=120)
        sent = []
        def interrupt():
            time.sleep(0.5)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            cv.Node.start_blocking(cfg)
        except KeyboardInterrupt:
            print("interrupted after", time.monotonic() - sent[0])
        """
    )
    assert r.returncode == 0, r.stderr.decode()
    out = r.stdout.decode()
    assert out.startswith("interrupted after"), out
    assert float(out.split()[-1]) < 2.0


def test_a_handler_that_does_not_raise_lets_the_wait_go_on(python):
    r = python(
        """
        import os, signal, threading, time
        import corvane as cv
        cfg = cv.Config.local(bind="127.0.0.1:0", seeds=["nonexistent.invalid:1"], resolve_timeout=120)
        hits = []
        signal.signal(signal.SIGINT, lambda *a: hits.append(1))
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            cv.Node.start_blocking(cfg, timeout=1.5)
        except TimeoutError:
            print("timed out", hits)
        """
    )
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().strip() == "timed out [1]"


def test_ctrl_c_does_not_interrupt_a_blocking_call_on_another_thread(python):
    r = python(
        """
        import os, signal, threading, time
        import corvane as cv
        # A shell may start this process with SIGINT ignored, and Python then
        # leaves it ignored: install the usual handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        cfg = cv.Config.local(bind="127.0.0.1:0", seeds=["nonexistent.invalid:1"], resolve_timeout=120)
        got = []
        def worker():
            try:
                cv.Node.start_blocking(cfg, timeout=1.5)
            except BaseException as e:
                got.append(type(e).__name__)
        t = threading.Thread(target=worker)
        t.start()
        time.sleep(0.3)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            t.join()
        except KeyboardInterrupt:
            t.join()
        print(got)
        """
    )
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().strip() == "['TimeoutError']"


# Every guarded method with arguments that pass conversion; the awaitable
# ones are called without a running loop, which the guard comes before.
NODE_CALLS = [
    ("join", (), {}),
    ("join_blocking", (), {"timeout": -1}),
    ("members", (), {}),
    ("member", ("x",), {}),
    ("local", (), {}),
    ("local_addr", (), {}),
    ("stats", (), {}),
    ("events", (), {}),
    ("set_meta", ({},), {}),
    ("set_meta_blocking", ({},), {"timeout": -1}),
    ("update_meta", ({},), {}),
    ("update_meta_blocking", ({},), {"timeout": -1}),
    ("leave", (1.0,), {}),
    ("leave_blocking", (-1,), {}),
    ("close", (), {}),
    ("close_blocking", (), {"timeout": -1}),
    ("shutdown", (1.0,), {}),
    ("shutdown_blocking", (-1,), {}),
    ("is_closed", (), {}),
    ("key_install", ("KEY",), {}),
    ("key_use", ("KEY",), {}),
    ("key_remove", ("KEY",), {}),
    ("key_install_blocking", ("KEY",), {"timeout": -1}),
    ("key_use_blocking", ("KEY",), {"timeout": -1}),
    ("key_remove_blocking", ("KEY",), {"timeout": -1}),
    ("key_ids", (), {}),
]
SUB_CALLS = [("try_next", (), {}), ("next", (), {}), ("next_blocking", (), {"timeout": -1})]


def outcome(fn, args, kwargs):
    key = cv.generate_key()
    args = tuple(key if a == "KEY" else a for a in args)
    try:
        r = fn(*args, **kwargs)
    except NotImplementedError:
        return "not built"
    except cv.CorvaneClosed as e:
        return "forked" if e.args == (FORK_TEXT,) else f"closed {e.args}"
    except BaseException as e:  # noqa: BLE001
        return f"{type(e).__name__}: {e}"
    if asyncio.isfuture(r):
        r.cancel()
    return "returned"


def test_the_fork_guard_covers_every_method_and_a_child_starts_its_own_node():
    cv.route_to_python(10)
    try:
        node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
        try:
            sub = node.events()
        except NotImplementedError:
            sub = None
        cv.drain_logs()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                results = {name: outcome(getattr(node, name), a, k) for name, a, k in NODE_CALLS}
                if sub is not None:
                    results.update({f"sub.{n}": outcome(getattr(sub, n), a, k) for n, a, k in SUB_CALLS})
                # The parent's node released here: nothing of it runs here.
                del node
                results["dropped logs"] = cv.drain_logs()
                mine = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"), timeout=30)
                results["child start"] = type(mine).__name__
                results["child guard"] = outcome(mine.is_closed, (), {})
                os.write(write, repr(results).encode())
            finally:
                os._exit(0)
        os.close(write)
        chunks = []
        while chunk := os.read(read, 65536):
            chunks.append(chunk)
        os.close(read)
        os.waitpid(pid, 0)
        results = eval(b"".join(chunks).decode())  # noqa: S307 - our own child's repr
    finally:
        cv.route_to_stderr()
    assert results.pop("child start") == "Node"
    assert results.pop("child guard") in ("returned", "not built")
    assert results.pop("dropped logs") == ([], 0)
    built = {k: v for k, v in results.items() if v != "not built"}
    assert all(v == "forked" for v in built.values()), built


@pytest.mark.asyncio
async def test_a_cancelled_start_never_reaches_the_loop_exception_handler():
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _loop, ctx: reported.append(ctx))
    futs = [cv.Node.start(cv.Config.local(bind="127.0.0.1:0")) for _ in range(20)]
    for f in futs:
        f.cancel()
    # A started node whose future was cancelled is released by the bridge;
    # the loop stays quiet all the while.
    await asyncio.wait_for(cv.Node.start(cv.Config.local(bind="127.0.0.1:0")), 30)
    for _ in range(50):
        await asyncio.sleep(0.01)
    assert reported == []


def test_exiting_with_nodes_running_and_calls_pending(python):
    r = python(
        """
        import asyncio, threading
        import corvane as cv
        cfg = cv.Config.local(bind="127.0.0.1:0")
        hang = cv.Config.local(bind="127.0.0.1:0", seeds=["nonexistent.invalid:1"], resolve_timeout=120)
        nodes = [cv.Node.start_blocking(cfg) for _ in range(2)]
        threading.Thread(target=cv.Node.start_blocking, args=(hang,), daemon=True).start()
        async def main():
            global pending
            pending = [cv.Node.start(hang), cv.wait_logs()]
            nodes.append(await cv.Node.start(cfg))
            await asyncio.sleep(0.2)
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        print("leaving")
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().strip() == "leaving"
    assert "Traceback" not in r.stderr.decode()


def test_a_blocking_call_in_a_late_exit_hook_still_returns(python):
    # Hooks run last-registered first: this one runs after the module's own.
    r = python(
        """
        import atexit, sys
        def late():
            cv = sys.modules["corvane"]
            node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"), timeout=30)
            print("started", type(node).__name__, flush=True)
        atexit.register(late)
        import corvane
        corvane.Node.start_blocking(corvane.Config.local(bind="127.0.0.1:0"))
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().strip() == "started Node"


@pytest.mark.parametrize(
    "refuse, printed",
    [("loop.close()", ""), ("loop.refusing = True", "RuntimeError: refused by the loop\n")],
    ids=["closed", "open"],
)
def test_a_completion_the_loop_refuses_is_reported_while_it_is_open_and_dropped_once_it_is_closed(
    python, refuse, printed
):
    r = python(
        f"""
        import asyncio, threading
        import corvane as cv
        # Tells when the bridge lets go of the future, and whether it was
        # ever completed.
        freed = threading.Event()
        class Watched(asyncio.Future):
            def __del__(self):
                print("freed, done:", self.done(), flush=True)
                freed.set()
        class Loop(asyncio.SelectorEventLoop):
            refusing = False
            def create_future(self):
                return Watched(loop=self)
            def call_soon_threadsafe(self, *args, **kwargs):
                if self.refusing:
                    raise RuntimeError("refused by the loop")
                return super().call_soon_threadsafe(*args, **kwargs)
        cv.route_to_python(20)
        cv.drain_logs()
        loop = Loop()
        async def make():
            return cv.wait_logs()
        fut = loop.run_until_complete(make())
        {refuse}
        del fut
        cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))  # a record ends the wait
        print("let go" if freed.wait(30) else "still held")
        """
    )
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().splitlines() == ["freed, done: False", "let go"]
    err = r.stderr.decode()
    if printed:
        assert err.startswith("Traceback (most recent call last):\n") and err.endswith(printed), err
    else:
        assert err == ""


# How a program leaves asyncio.run, and the status it then exits with.
LEAVE_THE_LOOP = {
    "sys.exit": ("sys.exit(3)", 3),
    "exception": ("raise ValueError('the program gives up')", 1),
    "return": ("return", 0),
}


@pytest.mark.parametrize("leave, status", list(LEAVE_THE_LOOP.values()), ids=list(LEAVE_THE_LOOP))
def test_operations_that_end_after_asyncio_run_closed_their_loop_end_without_a_word(python, leave, status):
    r = python(
        f"""
        import asyncio, gc, socket, sys, time, weakref
        import corvane as cv
        # Takes a join's connection into its backlog and never answers: the
        # joins end only once it goes, which is after the loop has closed.
        slow = socket.create_server(("127.0.0.1", 0), backlog=64)
        slow_addr = "127.0.0.1:%d" % slow.getsockname()[1]
        def started():
            return cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
        joining, meta, closing = started(), [started() for _ in range(3)], [started() for _ in range(3)]
        # Weakly: the program's own traceback must not keep the futures alive.
        operations = []

        async def awaiting(fut):
            await fut

        def start_operations():
            futs = [joining.join([slow_addr]) for _ in range(10)]
            futs += [node.close() for node in closing]
            for node in meta:
                futs += [node.update_meta({{"k": str(i)}}) for i in range(10)]
                # Awaited by a task that asyncio.run cancels on its way out.
                futs.append(node.update_meta({{"t": "v"}}))
                asyncio.get_running_loop().create_task(awaiting(futs[-1]))
            operations.extend(weakref.ref(fut) for fut in futs)

        async def main():
            start_operations()
            await asyncio.sleep(0)  # the tasks begin their waits
            {leave}

        try:
            asyncio.run(main())
        finally:
            slow.close()
            # The bridge lets go of a future once it has dealt with its outcome.
            end = time.monotonic() + 60
            while any(op() is not None for op in operations) and time.monotonic() < end:
                gc.collect()
                time.sleep(0.01)
            print("still held:", sum(op() is not None for op in operations), flush=True)
            for node in [joining, *meta]:
                node.close_blocking()
        """
    )
    err = r.stderr.decode()
    assert r.returncode == status, err
    assert r.stdout.decode().strip() == "still held: 0"
    assert "Event loop is closed" not in err
    if status == 1:
        assert err.startswith("Traceback (most recent call last):\n"), err
        assert err.count("Traceback") == 1, err
        assert err.endswith("\nValueError: the program gives up\n"), err
    else:
        assert err == ""


@pytest.mark.parametrize(
    "call",
    [
        lambda n: n.set_meta_blocking({"k": "v"}, 0),
        lambda n: n.update_meta_blocking({"k": "v"}, 0),
        lambda n: n.key_install_blocking(cv.generate_key(), 0),
        lambda n: n.join_blocking([], 0),
    ],
    ids=["set_meta", "update_meta", "key_install", "join"],
)
def test_a_zero_limit_times_out_a_call_that_waits_for_the_node(call):
    # The request reaches the node on the first run, but its answer cannot
    # be there yet; on a closed node the first run fails by itself.
    node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0", keys=[cv.generate_key()]))
    try:
        for _ in range(5):
            with pytest.raises(TimeoutError, match="^timed out$"):
                call(node)
    finally:
        node.close_blocking()
    with pytest.raises(cv.CorvaneClosed, match="^the cluster is closed$"):
        call(node)

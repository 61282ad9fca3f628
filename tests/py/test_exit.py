"""What the module does while the interpreter exits: exit handlers, whenever
they were registered, still get their operations' results; threads that
wake once the interpreter is finalising never bring the process down; and
an awaitable made then fails at once instead of never resolving. A program
that lets go of its exit handlers itself and goes on keeps every operation,
and its real exit later is still seen. A daemon thread waiting in Python code
one of the module's calls runs holds the exit up no more than it would
without the module, and a child forked as the interpreter exits is a new
process like any other."""

import os
import subprocess
import textwrap

import pytest

# Generous: a sound exit takes well under a second; a broken one hangs.
EXIT_DEADLINE = 30


def run_to_exit(python, code):
    try:
        return python(code, timeout=EXIT_DEADLINE)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the process never exited; output so far: {e.stdout!r}")


# Each handler is registered before the module is imported, so the
# interpreter calls it after the module's own exit hook.
EARLY_HANDLERS = {
    "awaits close": """
        def handler():
            async def main():
                await node.close()
            asyncio.run(main())
            print("closed", flush=True)
    """,
    "starts a node and awaits its log record": """
        def handler():
            async def main():
                cv.route_to_python(0)
                other = await cv.Node.start(cv.Config.local(bind="127.0.0.1:0"))
                await cv.wait_logs()  # "node started"
                await other.close()
                await node.close()
            asyncio.run(main())
            print("closed", flush=True)
    """,
    "joins a thread in a blocking call": """
        def handler():
            waiter.join()
            node.close_blocking()
            print("closed", flush=True)

        def wait_for_an_event():
            sub.next_blocking(timeout=0.5)
            print("waited", flush=True)
    """,
}


@pytest.mark.parametrize("handler", list(EARLY_HANDLERS.values()), ids=list(EARLY_HANDLERS))
def test_an_exit_handler_registered_before_the_import_gets_its_results(python, handler):
    proc = run_to_exit(
        python,
        "import asyncio, atexit, textwrap, threading\n"
        + f"exec(textwrap.dedent({handler!r}))\n"
        + """
atexit.register(handler)
import corvane as cv
node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
if "wait_for_an_event" in globals():
    sub = node.events()
    waiter = threading.Thread(target=wait_for_an_event, daemon=True)
    waiter.start()
print("started", flush=True)
""",
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout in (b"started\nclosed\n", b"started\nwaited\nclosed\n")
    assert proc.stderr == b""


# The ways a program lets go of the exit handlers, the module's hook among
# them, and goes on.
LET_GO = ["atexit._clear()", "atexit._run_exitfuncs()"]

# Each runs after the program let go; threading and asyncio are imported
# only then, so that nothing but the module itself had imported them.
GOING_ON = {
    "awaits close": """
        async def main():
            await asyncio.wait_for(node.close(), 20)
        asyncio.run(main())
    """,
    "waits out a timeout on another thread": """
        on_thread(lambda: sub.next_blocking(timeout=0.5))
    """,
    "updates meta on another thread": """
        on_thread(lambda: node.update_meta_blocking({"k": "v"}, 5))
    """,
}

ON_THREAD = """
    def on_thread(call):
        done = threading.Event()
        def run():
            call()
            done.set()
        threading.Thread(target=run, daemon=True).start()
        assert done.wait(20), "the blocking call never returned"
"""


@pytest.mark.parametrize("operation", list(GOING_ON.values()), ids=list(GOING_ON))
@pytest.mark.parametrize("let_go", LET_GO)
def test_a_process_that_lets_go_of_the_exit_handlers_and_goes_on_keeps_its_operations(python, let_go, operation):
    proc = run_to_exit(
        python,
        f"""
import atexit, textwrap
import corvane as cv
node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
sub = node.events()
{let_go}
import asyncio, threading
exec(textwrap.dedent({ON_THREAD!r}))
exec(textwrap.dedent({operation!r}))
node.close_blocking()
print("done", flush=True)
""",
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"done\n"
    assert proc.stderr == b""


# Run before the exit in the tests below: the module's exit hook is the
# one the interpreter's exit releases, or a fresh one after the program let
# go of the first.
BEFORE_EXIT = {
    "nothing": "pass",
    **{f"after {call}": call for call in LET_GO},
    # The exit runs the copy's shutdown, which raises the flag of the module
    # it was copied from, not the copy's own.
    "threading replaced by a copy of itself": (
        "import sys, types; copy = types.ModuleType('threading'); "
        "copy.__dict__.update(sys.modules['threading'].__dict__); sys.modules['threading'] = copy"
    ),
}


@pytest.mark.parametrize("before_exit", list(BEFORE_EXIT.values()), ids=list(BEFORE_EXIT))
def test_a_daemon_thread_waking_while_the_interpreter_finalises_does_not_abort(python, before_exit):
    # The waiting thread's time runs out while a slow release keeps the
    # interpreter finalising; it must not be ended inside the module. Its
    # first wait, which must end, is the process going on.
    proc = run_to_exit(
        python,
        f"""
        import atexit, threading, time
        import corvane._corvane as c
        {before_exit}

        # The thread's code keeps globals of its own: those of this module
        # are then released while finalising, and the slow object with them.
        waiter = {{"c": c, "started": threading.Event()}}
        exec(
            "def wait_for_logs():\\n"
            "    c.wait_logs_blocking(0.01)\\n"
            "    started.set()\\n"
            "    c.wait_logs_blocking(0.3)\\n",
            waiter,
        )

        class SlowToRelease:
            def __del__(self, sleep=time.sleep):
                sleep(1.5)

        threading.Thread(target=waiter["wait_for_logs"], daemon=True).start()
        assert waiter["started"].wait(20), "the first wait never ended"
        slow = SlowToRelease()
        print("main done", flush=True)
        """,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"main done\n"


@pytest.mark.parametrize("before_exit", list(BEFORE_EXIT.values()), ids=list(BEFORE_EXIT))
def test_an_awaitable_made_while_the_interpreter_finalises_fails_at_once(python, before_exit):
    # A record is buffered, so the wait itself would end at once; only its
    # completion could never be delivered any more. Closing the node awaits,
    # the process going on.
    proc = run_to_exit(
        python,
        f"""
        import asyncio, atexit, sys
        import corvane as cv

        class AwaitsWhileFinalising:
            def __init__(self):
                self.loop = asyncio.new_event_loop()

            def __del__(self, asyncio=asyncio, cv=cv, finalizing=sys.is_finalizing):
                async def wait():
                    return await asyncio.wait_for(cv.wait_logs(), 10)

                try:
                    print("resolved to", self.loop.run_until_complete(wait()), flush=True)
                except BaseException as e:
                    print(finalizing(), type(e).__name__, e, flush=True)
                finally:
                    self.loop.close()

        cv.route_to_python(0)
        node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
        {before_exit}

        async def close():
            await node.close()

        asyncio.run(close())
        late = AwaitsWhileFinalising()
        """,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == (
        b"True RuntimeError the interpreter is finalizing: an awaitable could never complete; use the blocking form\n"
    )


# The end of a program whose threads may still be inside the module: an
# object released while the interpreter finalises lets the lock go for
# longer than any of those threads waits, so that a thread left inside then
# takes the lock. It is held by a module of its own, which goes then, unlike
# the program's globals, which its threads' code still uses.
EXIT_SLOWLY = """
import sys, time, types

class SlowToRelease:
    def __del__(self, sleep=time.sleep):
        sleep(3)

holder = types.ModuleType("slow_to_release")
holder.slow = SlowToRelease()
sys.modules[holder.__name__] = holder
del holder
print("exiting", flush=True)
"""


# Where the reads a close ended are slow to reach the program: each lot the
# runtime hands on to the loop from another thread (of fifty), or each
# future the loop completes on its own thread (of one lot), sleeps in the
# loop's own code, which lets the interpreter lock go and takes it back, so
# that the hand-on lasts far longer than an exit would wait for it. The
# loop runs on a daemon thread, and the program returns from its main
# thread as soon as the close has reached the loop.
SLOW_TO_REACH_THE_PROGRAM = {
    "handing on from the runtime": ("call_soon_threadsafe", 50 * 1024),
    "completing on the loop's thread": ("call_soon", 1000),
}


@pytest.mark.parametrize("slow, reads", list(SLOW_TO_REACH_THE_PROGRAM.values()), ids=list(SLOW_TO_REACH_THE_PROGRAM))
def test_an_exit_while_a_close_hands_its_reads_on_ends_the_process_with_its_own_status(python, slow, reads):
    proc = run_to_exit(
        python,
        textwrap.dedent(
            f"""
        import asyncio, sys, threading, time, types
        import corvane as cv

        SLOW = {slow!r}

        class SlowLoop(asyncio.SelectorEventLoop):
            def __init__(self):
                super().__init__()
                self.own_thread = None
                self.slow = False
                self.reached = threading.Event()

            def call_soon_threadsafe(self, *args, **kwargs):
                handle = super().call_soon_threadsafe(*args, **kwargs)
                if self.slow and SLOW == "call_soon_threadsafe" and threading.get_ident() != self.own_thread:
                    # Long enough for the loop to run what was handed over,
                    # so that the next lot has to hand over again.
                    self.reached.set()
                    time.sleep(1)
                return handle

            def call_soon(self, *args, **kwargs):
                if self.slow and SLOW == "call_soon" and threading.get_ident() == self.own_thread:
                    self.reached.set()
                    time.sleep(1)
                return super().call_soon(*args, **kwargs)

        node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
        sub = node.events()
        loop = SlowLoop()
        waiting = threading.Event()

        async def make_reads():
            # Each ends with a callback for the loop to schedule as it
            # completes.
            reads = [sub.next() for _ in range({reads})]
            for read in reads:
                read.add_done_callback(lambda _: None)
            return reads

        def run_loop():
            loop.own_thread = threading.get_ident()
            global reads
            reads = loop.run_until_complete(make_reads())
            loop.slow = True
            waiting.set()
            loop.run_forever()

        threading.Thread(target=run_loop, daemon=True).start()
        assert waiting.wait(60), "the reads were never made"
        threading.Thread(target=node.close_blocking, daemon=True).start()
        assert loop.reached.wait(60), "the close never reached the loop"
        """
        )
        + EXIT_SLOWLY,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"exiting\n"
    assert proc.stderr == b""


# A daemon thread is inside one of the module's calls, in Python code the
# call runs (an event loop's own method, an argument's conversion) that
# lets the interpreter lock go for a while, as the program returns from its
# main thread.
INSIDE_A_CALL = {
    "a ready read, in the loop's call_soon": """
        other = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0", seeds=[node.local_addr()]))
        assert witness.next_blocking(timeout=30), "the other node's arrival never came"
        loop = SlowLoop()

        async def read():
            loop.slow = True
            await sub.next()

        threading.Thread(target=lambda: loop.run_until_complete(read()), daemon=True).start()
    """,
    "an awaited operation, in the loop's create_future": """
        loop = SlowLoop()

        async def update():
            loop.slow = True
            await node.update_meta({"k": "v"})

        threading.Thread(target=lambda: loop.run_until_complete(update()), daemon=True).start()
    """,
    "a blocking call, in its argument's conversion": """
        class SlowTimeout:
            def __float__(self):
                inside.set()
                time.sleep(1)
                return 5.0

        threading.Thread(target=lambda: sub.next_blocking(timeout=SlowTimeout()), daemon=True).start()
    """,
}


@pytest.mark.parametrize("inside_a_call", list(INSIDE_A_CALL.values()), ids=list(INSIDE_A_CALL))
def test_an_exit_while_a_thread_is_inside_a_call_that_lets_the_lock_go_ends_the_process_with_its_own_status(
    python, inside_a_call
):
    proc = run_to_exit(
        python,
        "import asyncio, sys, textwrap, threading, time, types\n"
        "import corvane as cv\n"
        + textwrap.dedent(
            """
            node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
            sub = node.events()
            witness = node.events()
            inside = threading.Event()

            class SlowLoop(asyncio.SelectorEventLoop):
                slow = False

                def slow_down(self):
                    if self.slow:
                        self.slow = False
                        inside.set()
                        time.sleep(1)

                def call_soon(self, *args, **kwargs):
                    self.slow_down()
                    return super().call_soon(*args, **kwargs)

                def create_future(self):
                    self.slow_down()
                    return super().create_future()
            """
        )
        + textwrap.dedent(inside_a_call)
        + textwrap.dedent(
            """
            assert inside.wait(60), "the thread never got inside the call"
            """
        )
        + EXIT_SLOWLY,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"exiting\n"
    assert proc.stderr == b""


# Where a daemon thread is inside one of the module's calls, in Python code
# that call runs, as the program exits: each case calls block() from there,
# which tells the main thread that it is in and then waits.
BLOCKED_INSIDE_A_CALL = {
    "Config.local iterating its seeds": """
        def seeds():
            block()
            yield "127.0.0.1:1"

        in_thread(lambda: cv.Config.local(seeds=seeds()))
    """,
    "Config.local iterating its keys": """
        def keys():
            block()
            yield cv.generate_key()

        in_thread(lambda: cv.Config.local(keys=keys()))
    """,
    "Config.local converting a count": """
        class Count:
            def __index__(self):
                block()
                return 3

        in_thread(lambda: cv.Config.local(gossip_nodes=Count()))
    """,
    "join_blocking iterating its seeds": """
        class Seeds(list):
            def __iter__(self):
                block()
                return super().__iter__()

        in_thread(lambda: node.join_blocking(Seeds([node.local_addr()]), timeout=5))
    """,
    "update_meta_blocking asking its changes for their items": """
        class Changes(dict):
            def items(self):
                block()
                return super().items()

        in_thread(lambda: node.update_meta_blocking(Changes(k="v"), timeout=5))
    """,
    # The items are the module's own: it lets go of them, their finaliser
    # runs inside the call.
    "update_meta_blocking releasing its changes' items": """
        class Items(list):
            def __del__(self):
                block()

        class Changes(dict):
            def items(self):
                return Items(super().items())

        in_thread(lambda: node.update_meta_blocking(Changes(k="v"), timeout=5))
    """,
    # The program's garbage is finalised by a collection that the call sets
    # off: collections are off until just before the call, and the first
    # allocation after starts one, at once, or, from 3.12, as Python code
    # next runs: the changes' own items(), read inside the call.
    "update_meta_blocking collecting the program's garbage": """
        class Cycle:
            def __del__(self):
                block()

        class Changes(dict):
            def items(self):
                return list(super().items())

        def update(changes=Changes(k="v")):
            gc.disable()
            gc.set_threshold(1)
            cycle = Cycle()
            cycle.me = cycle
            del cycle
            gc.enable()
            node.update_meta_blocking(changes, timeout=5)

        in_thread(update)
    """,
    "a blocking call converting its timeout": """
        class Timeout:
            def __float__(self):
                block()
                return 5.0

        in_thread(lambda: sub.next_blocking(timeout=Timeout()))
    """,
    "an awaited operation making its future": """
        run_on_a_daemon_loop("create_future", lambda: node.update_meta({"k": "v"}))
    """,
    # Runs on the module's own runtime thread, as the operation completes.
    "an awaited operation handing its result to the loop": """
        run_on_a_daemon_loop("call_soon_threadsafe", lambda: node.update_meta({"k": "v"}))
    """,
    "a ready read scheduling its completion": """
        witness = node.events()
        other = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0", seeds=[node.local_addr()]))
        assert witness.next_blocking(timeout=30), "the other node's arrival never came"
        run_on_a_daemon_loop("call_soon", sub.next)
    """,
}

# What the code inside the call waits for: something that never comes, or
# something that comes only once the interpreter finalises, so that the
# thread heads back into the module just as the interpreter ends the
# threads that take the lock back; the process must survive that.
WAITS_FOR = {
    "a lock the exiting thread holds": """
        held = threading.Lock()
        held.acquire()

        def block():
            inside.set()
            held.acquire()
    """,
    "the interpreter to finalise": """
        finalising = threading.Event()

        def block():
            inside.set()
            finalising.wait()

        # Held by a module of its own, which goes as the interpreter
        # finalises; it keeps the lock a while away after the release, so
        # that the thread asks for it back then.
        class ReleasedWhileFinalising:
            def __del__(self, release=finalising.set, sleep=time.sleep):
                release()
                sleep(1)

        holder = types.ModuleType("released_while_finalising")
        holder.it = ReleasedWhileFinalising()
        sys.modules[holder.__name__] = holder
        del holder
    """,
}

BLOCKING_PROGRAM = """
import asyncio, gc, sys, textwrap, threading, time, types
import corvane as cv

node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
sub = node.events()
inside = threading.Event()


def in_thread(call):
    threading.Thread(target=call, daemon=True).start()


class BlockingLoop(asyncio.SelectorEventLoop):
    # The method named blocks the next time it is called, by the module.
    blocks = None

    def block_in(self, name):
        if self.blocks == name:
            self.blocks = None
            block()

    def create_future(self):
        self.block_in("create_future")
        return super().create_future()

    def call_soon(self, *args, **kwargs):
        self.block_in("call_soon")
        return super().call_soon(*args, **kwargs)

    def call_soon_threadsafe(self, *args, **kwargs):
        self.block_in("call_soon_threadsafe")
        return super().call_soon_threadsafe(*args, **kwargs)


def run_on_a_daemon_loop(method, operation):
    loop = BlockingLoop()

    async def run():
        loop.blocks = method
        await operation()

    in_thread(lambda: loop.run_until_complete(run()))
"""


@pytest.mark.parametrize("waits_for", list(WAITS_FOR.values()), ids=list(WAITS_FOR))
@pytest.mark.parametrize("inside_a_call", list(BLOCKED_INSIDE_A_CALL.values()), ids=list(BLOCKED_INSIDE_A_CALL))
def test_an_exit_while_a_thread_waits_in_code_a_call_runs_ends_the_process_with_its_own_status(
    python, inside_a_call, waits_for
):
    # As the same program would without the module: the exit waits for no
    # daemon thread, whatever it waits for.
    proc = run_to_exit(
        python,
        BLOCKING_PROGRAM
        + textwrap.dedent(waits_for)
        + textwrap.dedent(inside_a_call)
        + textwrap.dedent(
            """
            assert inside.wait(60), "the thread never got inside the call"
            print("exiting", flush=True)
            sys.exit(3)
            """
        ),
    )
    assert proc.returncode == 3, proc.stderr.decode()
    assert proc.stdout == b"exiting\n"
    assert proc.stderr == b""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_by_another_thread_while_the_interpreter_exits_is_a_fresh_process(python):
    # Past the module's own exit hook, the exit lets go of a later
    # handler's argument, which gives a daemon thread its turn to fork. The
    # child has nothing to do with its parent's exit: the module works in
    # it as in any new process. Some Pythons refuse to fork by then.
    proc = run_to_exit(
        python,
        """
        import atexit, faulthandler, os, sys, threading, warnings
        import corvane as cv

        # From 3.12, forking a process that has threads warns.
        warnings.simplefilter("ignore", DeprecationWarning)
        exit_began = threading.Event()
        forked = threading.Event()

        def fork_once_the_exit_began():
            exit_began.wait()
            try:
                pid = os.fork()
            except RuntimeError:
                print("refused", flush=True)
                forked.set()
                return
            if pid == 0:
                faulthandler.dump_traceback_later(20, exit=True)
                cv.wire_version()
                node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
                node.close_blocking()
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            print("child", os.waitstatus_to_exitcode(status), flush=True)
            forked.set()

        class LetGoOfAsTheExitGoesOn:
            def __del__(self):
                exit_began.set()
                forked.wait()

        atexit.register(lambda _: None, LetGoOfAsTheExitGoesOn())
        threading.Thread(target=fork_once_the_exit_began, daemon=True).start()
        sys.exit(3)
        """,
    )
    if proc.stdout == b"refused\n":
        pytest.skip("this Python refuses to fork while it exits")
    assert proc.returncode == 3, proc.stderr.decode()
    assert proc.stdout == b"child 0\n", proc.stderr.decode()
    assert proc.stderr == b""

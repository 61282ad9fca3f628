"""Ctrl-C reaches a blocking call on the interpreter's main thread, whatever
`threading` says that thread is, in a forked child too, and in every blocking
call, `wait_logs_blocking` among them."""

import os
import subprocess
import sys
import textwrap

import pytest

# Generous: an interrupt reaches a sound wait within a tenth of a second; a
# missed one waits for a read that never comes.
INTERRUPT_DEADLINE = 20

# Calls `call` on the calling (main) thread while another thread sends SIGINT
# every 50 ms, and prints how the call ended. The handler raises
# KeyboardInterrupt once, as Ctrl-C's does; until just before the call the
# signal is ignored, so an interrupt that lands before it cannot pass for one
# that reached it. A call still waiting at the deadline ends the process.
INTERRUPT_DURING = f"""
import os, signal, time, _thread

def interrupt_during(call):
    over = []
    def raise_once(*args):
        if not over:
            over.append(True)
            raise KeyboardInterrupt
    def keep_sending():
        end = time.monotonic() + {INTERRUPT_DEADLINE}
        while not over:
            if time.monotonic() > end:
                print("still waiting", flush=True)
                os._exit(3)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.05)
    signal.signal(signal.SIGINT, lambda *args: None)
    _thread.start_new_thread(keep_sending, ())
    signal.signal(signal.SIGINT, raise_once)
    try:
        result = call()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        over.append(True)
        print("returned", result, flush=True)
"""


def run_interrupted(code, *flags):
    """Runs `code` after INTERRUPT_DURING in a fresh interpreter started with
    `flags`, with the test's own import path (-S leaves out site-packages)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("CORVANE_LOG", None)
    try:
        return subprocess.run(
            [sys.executable, *flags, "-c", INTERRUPT_DURING + textwrap.dedent(code)],
            env=env,
            capture_output=True,
            timeout=INTERRUPT_DEADLINE + 40,
        )
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the process never ended; output so far: {e.stdout!r}")


# Programs whose main thread ends up in `sub.next_blocking()`, with no
# timeout, where `threading` names another thread as the main one, or where
# the main thread is not the one the process began with.
MAIN_THREAD_CASES = {
    "threading first imported on another thread": (
        ["-S"],
        """
        import sys
        assert "threading" not in sys.modules, "threading was imported at start-up"
        imported = []
        def first_import():
            import corvane, threading
            imported.append(corvane)
        _thread.start_new_thread(first_import, ())
        end = time.monotonic() + 30
        while not imported and time.monotonic() < end:
            time.sleep(0.01)
        cv = imported[0]
        node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
        interrupt_during(node.events().next_blocking)
        """,
        "interrupted",
    ),
    "threading replaced in sys.modules": (
        [],
        """
        import sys, threading, types
        import corvane as cv
        node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
        sub = node.events()
        # A stand-in whose main thread is a thread of its own.
        release = threading.Event()
        other = threading.Thread(target=release.wait)
        other.start()
        standin = types.ModuleType("threading")
        standin.main_thread = lambda: other
        sys.modules["threading"] = standin
        try:
            interrupt_during(sub.next_blocking)
        finally:
            sys.modules["threading"] = threading
            release.set()
            other.join()
        """,
        "interrupted",
    ),
    "forked from a thread that is not the main one": (
        [],
        """
        import threading
        import corvane as cv
        def fork_here():
            pid = os.fork()
            if pid == 0:
                try:
                    node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"), timeout=30)
                    interrupt_during(node.events().next_blocking)
                finally:
                    os._exit(0)
            _, status = os.waitpid(pid, 0)
            print("child", os.waitstatus_to_exitcode(status), flush=True)
        t = threading.Thread(target=fork_here)
        t.start()
        t.join()
        """,
        "interrupted\nchild 0",
    ),
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("flags, code, expected", list(MAIN_THREAD_CASES.values()), ids=list(MAIN_THREAD_CASES))
def test_ctrl_c_reaches_the_main_threads_blocking_call(flags, code, expected):
    proc = run_interrupted(code, *flags)
    assert proc.stdout.decode().strip() == expected, proc.stdout.decode() + proc.stderr.decode()


def test_ctrl_c_reaches_wait_logs_blocking_long_before_its_time_limit():
    proc = run_interrupted(
        """
        import corvane as cv
        # Nothing is logged at that level: only the interrupt ends the wait.
        cv.route_to_python(50)
        cv.drain_logs()
        interrupt_during(lambda: cv.wait_logs_blocking(60))
        """
    )
    assert proc.returncode == 0, proc.stdout.decode() + proc.stderr.decode()
    assert proc.stdout.decode().strip() == "interrupted", proc.stderr.decode()


def test_wait_logs_blocking_goes_on_after_a_handler_that_does_not_raise(python):
    proc = python(
        """
        import os, signal, threading
        import corvane as cv
        cv.route_to_python(50)
        cv.drain_logs()
        hits = []
        signal.signal(signal.SIGINT, lambda *a: hits.append(1))
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        print(cv.wait_logs_blocking(1.5), hits)
        """
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().strip() == "False [1]"


def test_a_call_begun_before_the_main_thread_is_known_still_ends(python):
    # The module is first imported on a thread once the main thread is
    # blocked, running nothing, so the interpreter cannot say yet which
    # thread is its main one; the main thread goes on (and says) only once
    # the thread's call has begun. The call, which then turns out to be on
    # another thread, still ends with its time limit (False: no event).
    proc = python(
        """
        import sys, threading, time
        gate = threading.Lock()
        gate.acquire()
        main = threading.get_ident()
        blocking_line = None
        outcome = []
        def main_is_blocked():
            # Seen on the line of its last acquire, the main thread is inside
            # it: no check of the interpreter's comes between them.
            frame = sys._current_frames().get(main)
            return frame is not None and frame.f_lineno == blocking_line
        def worker():
            end = time.monotonic() + 30
            while not main_is_blocked() and time.monotonic() < end:
                time.sleep(0.001)
            import corvane as cv
            node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"), timeout=30)
            sub = node.events()
            def at_call(frame, event, arg):
                if event == "c_call" and getattr(arg, "__name__", "") == "next_blocking":
                    sys.setprofile(None)
                    # Releasing keeps the interpreter lock: the main thread
                    # goes on only once the call has given it up.
                    gate.release()
            sys.setprofile(at_call)
            outcome.append(sub.next_blocking(timeout=0.5))
            node.close_blocking()
        t = threading.Thread(target=worker)
        t.start()
        blocking_line = sys._getframe().f_lineno + 1
        gate.acquire()
        t.join()
        print(outcome)
        """,
        timeout=INTERRUPT_DEADLINE + 40,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().strip() == "[False]"

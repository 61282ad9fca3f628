"""What the module does while the interpreter exits: exit handlers, whenever
they were registered, still get their operations' results; threads that
wake once the interpreter is finalising never bring the process down; and
an awaitable made then fails at once instead of never resolving."""

import subprocess

import pytest

# Generous: a sound exit takes well under a second; a broken one hangs.
EXIT_DEADLINE = 30


def run_to_exit(python, code):
    try:
        return python(code, timeout=EXIT_DEADLINE)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the process never exited; output so far: {e.stdout!r}")


def test_a_daemon_thread_waking_while_the_interpreter_finalises_does_not_abort(python):
    # The waiting thread's time runs out while a slow release keeps the
    # interpreter finalising; it must not be ended inside the module.
    proc = run_to_exit(
        python,
        """
        import threading, time
        import corvane._corvane as c

        # The thread's code keeps globals of its own: those of this module
        # are then released while finalising, and the slow object with them.
        waiter = {"c": c, "started": threading.Event()}
        exec("def wait_for_logs():\\n    started.set()\\n    c.wait_logs_blocking(0.3)\\n", waiter)

        class SlowToRelease:
            def __del__(self, sleep=time.sleep):
                sleep(1.5)

        threading.Thread(target=waiter["wait_for_logs"], daemon=True).start()
        waiter["started"].wait()
        slow = SlowToRelease()
        print("main done", flush=True)
        """,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"main done\n"

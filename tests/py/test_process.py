import os
import subprocess
import sys

import pytest


@pytest.mark.parametrize(
    "value",
    ["", "debug", " Debug\n", "warning", "WARN", "verbose", "off", "trace", "x" * 10000, "\u2003info\u2003"],
)
def test_any_corvane_log_value_imports(python, value):
    proc = python("import corvane._corvane as c; print(c.wire_version())", {"CORVANE_LOG": value})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b"1\n"
    assert proc.stderr == b""


def test_corvane_log_that_is_not_unicode_imports():
    env = dict(os.environb)
    env[b"CORVANE_LOG"] = b"\xff\xfe debug"
    proc = subprocess.run(
        [sys.executable, "-c", "import corvane._corvane as c; print(c.wire_version())"],
        env=env,
        capture_output=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b"1\n"


THREAD_NAMES = """
import os
def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_runtime_threads_are_named_and_built_once(python):
    proc = python(
        THREAD_NAMES
        + """
import asyncio, time
import corvane._corvane as c
before = thread_names()
assert "corvane-io" not in before, before

async def main():
    for _ in range(3):
        f = c.wait_logs()
        await asyncio.sleep(0.05)
        f.cancel()

asyncio.run(main())
# A worker names itself once it runs, which on a busy machine may be a
# moment after the runtime is built.
end = time.monotonic() + 30
while True:
    after = thread_names()
    new = [n for n in after if n not in before or after.count(n) > before.count(n)]
    if (new and all(n == "corvane-io" for n in new)) or time.monotonic() > end:
        break
    time.sleep(0.01)
assert new and all(n == "corvane-io" for n in new), (before, after)
count = after.count("corvane-io")
asyncio.run(main())
assert thread_names().count("corvane-io") == count
print("ok")
"""
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"ok\n"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_builds_its_own_runtime(python):
    proc = python(
        THREAD_NAMES
        + """
import asyncio, os
import corvane._corvane as c

async def poke():
    f = c.wait_logs()
    await asyncio.sleep(0.05)
    f.cancel()

asyncio.run(poke())
assert "corvane-io" in thread_names()
pid = os.fork()
if pid == 0:
    try:
        assert "corvane-io" not in thread_names()
        asyncio.run(poke())
        assert "corvane-io" in thread_names()
        os._exit(0)
    except BaseException as e:
        print("child failed", repr(e), flush=True)
        os._exit(1)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
""",
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"child 0\n"


def test_exit_with_the_runtime_busy_is_clean(python):
    # A wait is left running on the runtime when the interpreter exits.
    proc = python(
        """
        import asyncio
        import corvane._corvane as c

        async def main():
            c.route_to_python(0)
            c.wait_logs()
            c.wait_logs()
            await asyncio.sleep(0.05)

        asyncio.run(main())
        print("done")
        """,
        timeout=30,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"done\n"


def test_a_runtime_too_large_to_build_is_an_os_error(python):
    # Each attempt runs in a fresh process: the first build fixes the runtime.
    proc = python(
        """
        import asyncio
        import corvane as cv

        cfg = cv.Config.local(bind="127.0.0.1:0", runtime_threads=2**61)
        for attempt in ("blocking", "awaitable"):
            try:
                if attempt == "blocking":
                    cv.Node.start_blocking(cfg)
                else:
                    asyncio.run(cv.Node.start(cfg))
            except OSError as e:
                print(attempt, "OSError")
            except BaseException as e:
                print(attempt, "raised", type(e).__name__, e)
        # Nothing was kept: the next start builds a runtime that works.
        node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0"))
        node.close_blocking()
        print("started after")
        """,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"blocking OSError\nawaitable OSError\nstarted after\n"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_thread_the_system_refuses_is_an_os_error(python):
    # Too little address space for 64 thread stacks: the system refuses a
    # worker part way through, after others have started.
    proc = python(
        """
        import resource
        import corvane as cv

        def address_space():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        cfg = cv.Config.local(bind="127.0.0.1:0", runtime_threads=64)
        limit = address_space() + 48 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            cv.Node.start_blocking(cfg)
            print("started")
        except OSError:
            print("OSError")
        """,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"OSError\n"

"""members() while Python code runs inside the call: finalisers run by the
garbage collector, and other threads they hand the interpreter lock to,
may read other nodes' members() before the outer call has built its list.

Each case runs in a child interpreter, so that a crash fails the test
instead of ending the test run."""

# Two joined nodes: their lists hold the same two members in different
# orders (each its own member first), so a list built from the wrong
# snapshot shows. The child prints "ok" when every read was right.
NODES = """
import gc, sys, threading, time
from corvane import Config, Node

def start(name, seeds=()):
    cfg = Config.local(name=name, bind="127.0.0.1:0", seeds=list(seeds))
    return Node.start_blocking(cfg.replace(probe_interval=60.0, push_pull_interval=0.0), timeout=30)

a = start("a")
b = start("b", [a.local_addr()])
end = time.monotonic() + 30
while len(a.members()) < 2 or len(b.members()) < 2:
    if time.monotonic() > end:
        sys.exit("the nodes did not see each other")
    time.sleep(0.02)
want = {id(a): a.members(), id(b): b.members()}
assert want[id(a)] != want[id(b)]
"""

CLOSE = """
b.close_blocking(timeout=30)
a.close_blocking(timeout=30)
print("ok")
"""


def check(python, body):
    done = python(NODES + body + CLOSE, timeout=120)
    stderr = done.stderr.decode(errors="replace")[-2000:]
    assert done.returncode == 0, f"exit status {done.returncode}: {stderr}"
    assert done.stdout.decode().strip().endswith("ok")


def test_a_finaliser_reading_another_node_inside_members(python):
    check(
        python,
        """
class Cycle:
    def __init__(self):
        self.me = self
    def __del__(self):
        got = b.members()
        if got != want[id(b)]:
            failures.append(got)

failures = []
gc.set_threshold(1)
for _ in range(2000):
    for _ in range(3):
        Cycle()
    assert a.members() == want[id(a)]
gc.set_threshold(700)
assert not failures, failures[:3]
""",
    )


def test_two_threads_polling_two_nodes_while_garbage_is_collected(python):
    check(
        python,
        """
class Garbage:
    def __init__(self):
        self.me = self
    def __del__(self):
        # Blocks a moment, as a finaliser doing I/O would, and so lets the
        # other thread run in the middle of whatever call collected it.
        if threading.get_ident() == a_thread and not done_b.is_set():
            polled.clear()
            polled.wait(5)

polled = threading.Event()
finished = threading.Event()
done_b = threading.Event()
a_thread = None
failures = []

def poll_a():
    # Each round's garbage is collected by the next allocation, which
    # a.members() itself is likely to make.
    global a_thread
    a_thread = threading.get_ident()
    try:
        for _ in range(500):
            Garbage()
            got = a.members()
            if got != want[id(a)]:
                failures.append(got)
                break
    except BaseException as e:
        failures.append(repr(e))
    finally:
        finished.set()

def poll_b():
    try:
        while not finished.is_set():
            got = b.members()
            if got != want[id(b)]:
                failures.append(got)
                break
            polled.set()
    except BaseException as e:
        failures.append(repr(e))
    finally:
        done_b.set()
        polled.set()

sys.setswitchinterval(1e-4)
gc.set_threshold(1)
threads = [threading.Thread(target=poll_a), threading.Thread(target=poll_b)]
for t in threads:
    t.start()
for t in threads:
    t.join()
gc.set_threshold(700)
sys.setswitchinterval(0.005)
assert not failures, failures[:3]
""",
    )

// The interpreter's real end (Py_FinalizeEx, its exit handlers and the
// module's exit hook among them) while the program's threads are anywhere
// in the module: inside blocking calls whose arguments sleep as they are
// read, in releases that run sleeping finalisers, in an event loop's own
// methods, in a fork. Each round is a process of its own with a fresh
// interpreter, seeded so that it makes the same choices when run again;
// only the outcome is checked: the process ends with status 0, neither
// aborted, nor killed by a signal, nor hung, and so does every child it
// forked.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "py/ref.hpp"

namespace corvane::py {
namespace {

// A round that still runs after this has hung: its process is ended by
// SIGALRM. A sound round takes well under a second.
constexpr unsigned kRoundDeadlineSeconds = 60;
constexpr unsigned long kDefaultRounds = 20;
constexpr unsigned long kDefaultFirstSeed = 1;

// Under ThreadSanitizer a child forked from a process with threads must not
// start threads of its own (the sanitizer ends it): there the children only
// make calls that need none.
#if defined(__SANITIZE_THREAD__)
constexpr bool kForkedChildMayStartThreads = false;
#else
constexpr bool kForkedChildMayStartThreads = true;
#endif

// Exit statuses of a round that tell where it went wrong.
constexpr int kProgramFailed = 2;
constexpr int kFinalizeFailed = 3;
constexpr int kChildFailed = 4;

unsigned long from_env(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

// The program of one round: every thread makes calls at random until the
// interpreter ends it, and an unexpected exception ends the process with
// kProgramFailed, its traceback on stderr. Expected are the module's own
// errors, timeouts, and what is refused once the exit has begun.
constexpr const char* kProgram = R"py(
import asyncio, atexit, gc, itertools, os, random, signal, sys, threading, time, traceback, types, warnings

rng = random.Random(SEED)


def pause(r, longest=0.05, sleep=time.sleep):
    sleep(r.uniform(0, longest))


# Exit handlers that sleep, run after the module's hook (registered before
# its import) or before it.
if rng.random() < 0.5:
    atexit.register(pause, random.Random(rng.random()))

import _corvane as cv

sys.modules["corvane"].__path__ = [PACKAGE_DIR]
from corvane._errors import CorvaneClosed, CorvaneError

if rng.random() < 0.5:
    atexit.register(pause, random.Random(rng.random()))

# Forking with other threads running warns from 3.12 on: here it is meant.
warnings.simplefilter("ignore", DeprecationWarning)
# Frequent collections, so that some run a sleeping finaliser inside a call.
gc.set_threshold(50)


def tolerated(e):
    if isinstance(e, (CorvaneError, OSError)):  # TimeoutError among them
        return True
    # Once the exit has begun: an awaitable fails at once, a fork is refused.
    return isinstance(e, RuntimeError) and ("finaliz" in str(e) or "shutdown" in str(e))


def broken(e):
    traceback.print_exception(e)
    sys.stderr.flush()
    os._exit(EXIT_PROGRAM_FAILED)


class SlowSeconds:
    """A time limit whose conversion sleeps."""

    def __init__(self, r, seconds):
        self.r = r
        self.seconds = seconds

    def __float__(self):
        pause(self.r)
        return float(self.seconds)


class SlowStr(str):
    """A text whose release sleeps: made fresh, so that the module, which
    alone holds it, releases it inside its call."""

    def __del__(self, sleep=time.sleep):
        sleep(self.delay)


def slow_str(r, text):
    s = SlowStr(text)
    s.delay = r.uniform(0, 0.05)
    return s


class SlowSeeds(list):
    """Seeds whose iteration sleeps."""

    def __init__(self, r, addrs):
        super().__init__(addrs)
        self.r = r

    def __iter__(self):
        for addr in list(list.__iter__(self)):
            pause(self.r)
            yield slow_str(self.r, addr)


def slow_seed_generator(r, addrs):
    try:
        for addr in addrs:
            pause(r)
            yield slow_str(r, addr)
    finally:
        pause(r)


class SlowChanges(dict):
    """Metadata whose items() sleeps, as does each pair it gives."""

    def __init__(self, r, pairs):
        super().__init__(pairs)
        self.r = r

    def items(self):
        pause(self.r)
        return self.fresh_pairs(list(dict.items(self)))

    def fresh_pairs(self, pairs):
        try:
            for k, v in pairs:
                pause(self.r, 0.01)
                yield slow_str(self.r, k), (None if v is None else slow_str(self.r, v))
        finally:
            pause(self.r)


class SlowToRelease:
    def __init__(self, delay):
        self.delay = delay

    def __del__(self, sleep=time.sleep):
        sleep(self.delay)


def changes(r, deletions=True):
    return {
        r.choice("abcde"): None if deletions and r.random() < 0.3 else str(r.randrange(1000))
        for _ in range(r.randint(1, 3))
    }


cv.route_to_python(rng.choice([0, 10, 20, 30]))
node = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0", name="main"), timeout=30)
other = cv.Node.start_blocking(
    cv.Config.local(bind="127.0.0.1:0", name="other", seeds=[node.local_addr()]), timeout=30
)
nodes = [node, other]
addrs = [n.local_addr() for n in nodes]
subs = [n.events() for n in nodes for _ in range(2)]
own_names = itertools.count()
forks_left = threading.Semaphore(rng.randint(0, 3))


def blocking_read(r):
    r.choice(subs).next_blocking(timeout=SlowSeconds(r, r.uniform(0, 0.05)))


def blocking_logs(r):
    cv.wait_logs_blocking(SlowSeconds(r, r.uniform(0, 0.05)))
    cv.drain_logs()


def blocking_join(r):
    r.choice(nodes).join_blocking(SlowSeeds(r, addrs), timeout=SlowSeconds(r, 10))


def blocking_meta(r):
    target = r.choice(nodes)
    if r.random() < 0.7:
        target.update_meta_blocking(SlowChanges(r, changes(r)), SlowSeconds(r, 10))
    else:
        target.set_meta_blocking(SlowChanges(r, changes(r, deletions=False)), timeout=SlowSeconds(r, 10))


def quick_reads(r):
    n = r.choice(nodes)
    n.members(), n.local(), n.stats(), n.member("other"), n.is_closed(), r.choice(subs).try_next()
    n.key_ids()


def node_of_its_own(r):
    config = cv.Config.local(
        bind="127.0.0.1:0", name=f"own-{next(own_names)}", seeds=slow_seed_generator(r, addrs)
    )
    if r.random() < 0.5:
        return
    own = cv.Node.start_blocking(config, timeout=SlowSeconds(r, 10))
    pause(r)
    how = r.randrange(3)
    if how == 0:
        own.shutdown_blocking(SlowSeconds(r, 0.2))
    elif how == 1:
        own.close_blocking(SlowSeconds(r, 10))
    # else left running to the end


def drop_slow_garbage(r):
    # A cycle only a collection frees, which may come inside a call.
    g = SlowToRelease(r.uniform(0, 0.05))
    g.me = g


def in_forked_child(how):
    # A child that hangs is ended; its parent's reaping reports it.
    signal.alarm(20)
    try:
        if how == 0 or not CHILD_MAY_START_THREADS:
            try:
                node.members()
                status = EXIT_CHILD_FAILED  # a node of the parent's must refuse
            except CorvaneClosed:
                status = 0
        elif how == 1:
            cv.wait_logs_blocking(0.01)
            status = 0
        else:
            n = cv.Node.start_blocking(cv.Config.local(bind="127.0.0.1:0", name="forked"), timeout=10)
            n.close_blocking(10)
            status = 0
    except BaseException:
        traceback.print_exc()
        status = EXIT_CHILD_FAILED
    sys.stderr.flush()
    os._exit(status)


def fork(r):
    if not forks_left.acquire(blocking=False):
        return
    how = r.randrange(3)
    if os.fork() == 0:
        in_forked_child(how)


ACTIONS = [blocking_read, blocking_logs, blocking_join, blocking_meta, quick_reads, node_of_its_own,
           drop_slow_garbage, fork]
WEIGHTS = [4, 2, 2, 4, 2, 1, 1, 1]


def worker(r):
    while True:
        try:
            r.choices(ACTIONS, WEIGHTS)[0](r)
        except BaseException as e:
            if not tolerated(e):
                broken(e)
        pause(r)


class SlowLoop(asyncio.SelectorEventLoop):
    """A loop whose own methods sleep now and then, wherever the module
    calls them: handing a read on, completing one, making a future."""

    def __init__(self, r):
        self.r = r
        super().__init__()

    def maybe_pause(self):
        if self.r.random() < 0.2:
            pause(self.r)

    def call_soon(self, *args, **kwargs):
        self.maybe_pause()
        return super().call_soon(*args, **kwargs)

    def call_soon_threadsafe(self, *args, **kwargs):
        self.maybe_pause()
        return super().call_soon_threadsafe(*args, **kwargs)

    def create_future(self):
        self.maybe_pause()
        return super().create_future()


async def one_awaited(r):
    what = r.randrange(6)
    if what == 0:
        await r.choice(nodes).update_meta(SlowChanges(r, changes(r)))
    elif what == 1:
        await asyncio.wait_for(r.choice(subs).next(), r.uniform(0, 0.1))
    elif what == 2:
        read = r.choice(subs).next()
        await asyncio.sleep(r.uniform(0, 0.02))
        if r.random() < 0.5:
            read.cancel()
        del read  # dropped, perhaps unread
    elif what == 3:
        await asyncio.wait_for(cv.wait_logs(), r.uniform(0, 0.1))
    elif what == 4:
        await r.choice(nodes).join(SlowSeeds(r, addrs))
    else:
        await r.choice(nodes).set_meta(SlowChanges(r, changes(r, deletions=False)))


async def guarded(r):
    try:
        await one_awaited(r)
    except BaseException as e:
        if not tolerated(e):
            broken(e)


async def awaiting(r):
    while True:
        await asyncio.gather(*(guarded(random.Random(r.random())) for _ in range(r.randint(1, 4))))
        await asyncio.sleep(r.uniform(0, 0.05))


def run_loop(r):
    try:
        SlowLoop(r).run_until_complete(awaiting(r))
    except BaseException as e:
        broken(e)


threads = [threading.Thread(target=worker, args=(random.Random(rng.random()),), daemon=True)
           for _ in range(rng.randint(3, 6))]
threads += [threading.Thread(target=run_loop, args=(random.Random(rng.random()),), daemon=True)
            for _ in range(rng.randint(1, 2))]
for t in threads:
    t.start()
# Some rounds end while the threads are still starting, others once they
# are deep in their calls.
pause(rng, 0.1 if rng.random() < 0.5 else 1.0)
if rng.random() < 0.2:
    rng.choice(nodes).close_blocking(10)  # under the threads' calls
if rng.random() < 0.7:
    # Released as the interpreter finalises, it lets the lock go: threads
    # take it back while the interpreter is being torn down.
    holder = types.ModuleType("slow_to_release")
    holder.slow = SlowToRelease(rng.uniform(0, 0.1))
    sys.modules[holder.__name__] = holder
    del holder
)py";

std::string round_program(unsigned long seed) {
    return "SEED = " + std::to_string(seed) + "\nPACKAGE_DIR = '" CORVANE_PYTHON_PACKAGE_DIR "'\n" +
           "CHILD_MAY_START_THREADS = " + (kForkedChildMayStartThreads ? "True" : "False") + "\n" +
           "EXIT_PROGRAM_FAILED = " + std::to_string(kProgramFailed) + "\n" +
           "EXIT_CHILD_FAILED = " + std::to_string(kChildFailed) + "\n" + kProgram;
}

// Runs the program in __main__; false, with the error printed, if it
// raised.
bool run_program(const std::string& code) {
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
    Ref compiled(Py_CompileString(code.c_str(), "<finalize stress>", Py_file_input));
    Ref result(compiled ? PyEval_EvalCode(compiled.get(), globals, globals) : nullptr);
    if (result) return true;
    PyErr_Print();
    return false;
}

// Waits for every child the round forked; false if any did not exit 0.
bool children_exited_cleanly() {
    bool clean = true;
    int status = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &status, 0)) > 0 || (pid < 0 && errno == EINTR)) {
        if (pid < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) continue;
        std::fprintf(stderr, "forked child %d: %s %d\n", static_cast<int>(pid),
                     WIFSIGNALED(status) ? "killed by signal" : "exit status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        clean = false;
    }
    return clean;
}

// One round, in the process the death test made for it, whose interpreter
// the test environment has just initialised. Ends as a Python program's
// process does: exit() once Py_FinalizeEx has returned, the module's
// runtime and any thread the interpreter ended inside the module still
// there.
[[noreturn]] void run_round(unsigned long seed) {
    ::alarm(kRoundDeadlineSeconds);
    if (!run_program(round_program(seed))) std::_Exit(kProgramFailed);
    const bool finalized = Py_FinalizeEx() == 0;
    const bool children_clean = children_exited_cleanly();
    std::fflush(stderr);
    std::exit(!finalized ? kFinalizeFailed : !children_clean ? kChildFailed : 0);
}

TEST(FinalizeStress, ThreadsInEveryKindOfCallLetTheProcessEndWithItsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const unsigned long rounds = from_env("CORVANE_FINALIZE_STRESS_ROUNDS", kDefaultRounds);
    const unsigned long first_seed = from_env("CORVANE_FINALIZE_STRESS_SEED", kDefaultFirstSeed);
    for (unsigned long seed = first_seed; seed < first_seed + rounds; ++seed) {
        SCOPED_TRACE("round seeded " + std::to_string(seed) + " (CORVANE_FINALIZE_STRESS_SEED=" + std::to_string(seed) +
                     " CORVANE_FINALIZE_STRESS_ROUNDS=1 runs it alone; SIGALRM is a hang; status " +
                     std::to_string(kProgramFailed) + ": the program raised, " + std::to_string(kFinalizeFailed) +
                     ": Py_FinalizeEx failed, " + std::to_string(kChildFailed) + ": a forked child failed)");
        EXPECT_EXIT(run_round(seed), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace corvane::py

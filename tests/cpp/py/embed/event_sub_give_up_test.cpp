// What an EventSub's reads leave behind once the program is done with them:
// a burst of reads given up leaves nothing of them held, a finished read
// let go of unread has its event first in line before the program reads
// again, and a signal raised inside a call a read makes into its loop comes
// out of that read, while the reads it was handing on still complete in
// order. The runtime's threads are held by the test where a read's trip
// through them matters, so that it is as slow as the test needs.
#include <gtest/gtest.h>

#include <string>

#include "event_sub_support.hpp"
#include "py/bridge_internal.hpp"

namespace corvane::py {
namespace {

embed::HeldThreads g_blocking_pool;

// hold_blocking_pool(): every thread of the runtime's blocking pool, which
// takes the interpreter lock to hand completions to event loops, busy with
// a job of the test's.
PyObject* hold_blocking_pool(PyObject*, PyObject*) {
    bool held = false;
    // Taken holding the lock: the first use in the process notes the
    // interpreter the runtime's threads are to use.
    auto runtime = get_runtime();
    {
        WithoutInterpreterLock unlocked;
        held = runtime && g_blocking_pool.hold((*runtime)->blocking_executor(), net::kBlockingThreads);
    }
    if (!held) {
        PyErr_SetString(PyExc_RuntimeError, "the runtime's blocking pool never came to be held");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* let_blocking_pool_go(PyObject*, PyObject*) {
    {
        WithoutInterpreterLock unlocked;
        g_blocking_pool.let_go();
    }
    Py_RETURN_NONE;
}

PyMethodDef defs[] = {
    {"hold_workers", embed::hold_workers, METH_NOARGS, nullptr},
    {"let_workers_go", embed::let_workers_go, METH_NOARGS, nullptr},
    {"publish", embed::publish, METH_VARARGS, nullptr},
    {"hold_blocking_pool", hold_blocking_pool, METH_NOARGS, nullptr},
    {"let_blocking_pool_go", let_blocking_pool_go, METH_NOARGS, nullptr},
    {"refuse_blocking_jobs", embed::refuse_blocking_jobs, METH_O, nullptr},
};

class EventSubGiveUp : public ::testing::Test {
protected:
    void SetUp() override { embed::install_in_main(defs); }

    void TearDown() override {
        detail::g_refuse_blocking_jobs.store(false);
        g_blocking_pool.let_go();
        embed::end_subscription();
    }

    static void run(const std::string& code) { embed::run_in_main(code.c_str(), "<event sub give-up test>"); }
};

// Under a sanitizer, freed memory stays resident for a while (held back to
// catch late uses, or shadowed): there only the futures left held tell.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

// A program that makes reads and gives each up as fast as it can (cancelled
// at once, a loop step later, or polled with no time to wait): each read it
// gives up must cost a small, bounded amount however many follow, so that
// nothing of it stays held once the program has let go of it. With the
// runtime's workers held, whatever a given-up read still leaves for the
// runtime to do piles up, with the futures it keeps; what the burst leaves
// behind is measured, not the time it takes.
TEST_F(EventSubGiveUp, ABurstOfReadsGivenUpLeavesNothingOfThemHeld) {
    for (const char* way : {"cancelled at once", "cancelled a loop step later", "polled with a zero time limit"}) {
        SCOPED_TRACE(std::string("each read ") + way);
        embed::subscribe_as_sub();
        run(std::string("WAY = '") + way + "'\n" +
            "import asyncio, ctypes, gc, os, weakref\n"
            "N = 20_000\n"
            "EVERY = 100  # of the futures given up, the ones watched by a weak reference\n"
            "BOUND = " + std::string(kMemoryTells ? "8 * 2**20" : "float('inf')") +
            "  # bytes: a plain asyncio future given up this way leaves none\n"
            "def resident():\n"
            "    gc.collect()\n"
            "    ctypes.CDLL(None).malloc_trim(0)  # what the allocator keeps for reuse is nobody's\n"
            "    with open('/proc/self/statm') as statm:\n"
            "        return int(statm.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')\n"
            "async def give_up(n, watched):\n"
            "    for i in range(n):\n"
            "        read = sub.next()  # nothing queued: a read that waits\n"
            "        if WAY == 'polled with a zero time limit':\n"
            "            try:\n"
            "                await asyncio.wait_for(read, 0)\n"
            "            except TimeoutError:\n"
            "                pass\n"
            "        else:\n"
            "            if WAY == 'cancelled a loop step later':\n"
            "                await asyncio.sleep(0)\n"
            "            read.cancel()\n"
            "        if i % EVERY == 0:\n"
            "            watched.append(weakref.ref(read))\n"
            "        del read\n"
            "async def main():\n"
            "    await give_up(1_000, [])  # what the loop's first reads cost once\n"
            "    hold_workers()\n"
            "    try:\n"
            "        before = resident()\n"
            "        watched = []\n"
            "        await give_up(N, watched)\n"
            "        await asyncio.sleep(0)\n"
            "        grown = resident() - before\n"
            "        alive = sum(r() is not None for r in watched)\n"
            "    finally:\n"
            "        let_workers_go()\n"
            "    # Through the burst the subscription still serves the next read.\n"
            "    live = sub.next()\n"
            "    publish('live')\n"
            "    event = await asyncio.wait_for(live, 20)\n"
            "    assert event and event[1][0] == 'live', event\n"
            "    assert alive == 0 and grown <= BOUND, (\n"
            "        f'{N} reads given up left {grown / 2**20:.1f} MiB behind, and {alive} of the '\n"
            "        f'{len(watched)} futures watched are still held after the program dropped them')\n"
            "asyncio.run(main())\n");
    }
}

// A read that waited finishes with the first event while the second is
// queued; the program lets go of it unread (drops it, or has its reader
// task cancelled in the step it finished and waits for the task to end),
// sees by a weak reference that it is gone, and reads again at once: the
// new read must get the first event, which went back first in line when
// the program let go. The runtime thread that handed the read on to the
// loop is kept inside the loop's call_soon_threadsafe meanwhile (a worker
// does the blocking pool's job, the pool refusing it), as a thread the
// system has not run again yet would be: whatever that thread still holds
// of the read stays held.
TEST_F(EventSubGiveUp, AFinishedReadLetGoOfUnreadGivesItsEventBackBeforeTheNextRead) {
    for (const char* let_go : {"dropped", "its reader task cancelled"}) {
        SCOPED_TRACE(std::string("the finished read ") + let_go);
        embed::subscribe_as_sub();
        run(std::string("LET_GO = '") + let_go + "'\n" +
            "import asyncio, gc, threading, weakref\n"
            "class LingeringLoop(asyncio.SelectorEventLoop):\n"
            "    def __init__(self):\n"
            "        super().__init__()\n"
            "        self.own_thread = threading.get_ident()\n"
            "        self.let_out = threading.Event()\n"
            "        self.let_out.set()\n"
            "    def call_soon_threadsafe(self, *args, **kwargs):\n"
            "        handle = super().call_soon_threadsafe(*args, **kwargs)\n"
            "        if threading.get_ident() != self.own_thread:\n"
            "            self.let_out.wait(20)\n"
            "        return handle\n"
            "def name(event):\n"
            "    return event[1][0] if event else event\n"
            "async def reader(reads):\n"
            "    read = sub.next()  # nothing queued: the read waits\n"
            "    reads.append(read)\n"
            "    await asyncio.wait({read})\n"
            "async def main():\n"
            "    loop = asyncio.get_running_loop()\n"
            "    refuse_blocking_jobs(True)\n"
            "    loop.let_out.clear()\n"
            "    try:\n"
            "        if LET_GO == 'dropped':\n"
            "            read = sub.next()  # nothing queued: the read waits\n"
            "            publish('1', '2')\n"
            "            await asyncio.wait({read}, timeout=20)\n"
            "        else:\n"
            "            reads = []\n"
            "            task = asyncio.ensure_future(reader(reads))\n"
            "            await asyncio.sleep(0)  # the reader made its read and waits on it\n"
            "            # Stopped in the step after its read finished, before its code\n"
            "            # could look at the read.\n"
            "            reads[0].add_done_callback(lambda _: task.cancel())\n"
            "            publish('1', '2')\n"
            "            await asyncio.wait({task}, timeout=20)\n"
            "            assert task.cancelled(), task\n"
            "            read = reads.pop()\n"
            "            del task  # with the task goes the reader's frame\n"
            "        assert read.done() and not read.cancelled(), 'the read finished with its event'\n"
            "        gone = weakref.ref(read)\n"
            "        del read\n"
            "        gc.collect()\n"
            "        assert gone() is None, 'the read outlived the program\\'s last reference to it'\n"
            "        got = name(await asyncio.wait_for(sub.next(), 20))\n"
            "    finally:\n"
            "        loop.let_out.set()\n"
            "        refuse_blocking_jobs(False)\n"
            "    assert got == '1', f'the read after the one let go of got {got!r}, ahead of the event let go of'\n"
            "    assert name(await asyncio.wait_for(sub.next(), 20)) == '2'\n"
            "loop = LingeringLoop()\n"
            "try:\n"
            "    loop.run_until_complete(main())\n"
            "finally:\n"
            "    loop.close()\n");
    }
}

// A read that waited is served the first event while its loop is busy, so
// its loop has not taken it yet; the program lets go of it: the event is
// first in line again at once, and the next read gets it, not the second.
TEST_F(EventSubGiveUp, AServedReadLetGoOfBeforeItsLoopTookItGivesItsEventBackAtOnce) {
    embed::subscribe_as_sub();
    run("import asyncio, gc, weakref\n"
        "def name(event):\n"
        "    return event[1][0] if event else event\n"
        "async def main():\n"
        "    hold_blocking_pool()  # what hands served reads to the loop waits\n"
        "    try:\n"
        "        read = sub.next()  # nothing queued: the read waits\n"
        "        publish('1', '2')\n"
        "        gone = weakref.ref(read)\n"
        "        del read\n"
        "        gc.collect()\n"
        "        assert gone() is None, 'the library kept the read\\'s future after the program let go of it'\n"
        "        again = sub.next()\n"
        "    finally:\n"
        "        let_blocking_pool_go()\n"
        "    got = [name(await asyncio.wait_for(again, 20)), name(await asyncio.wait_for(sub.next(), 20))]\n"
        "    assert got == ['1', '2'], f'the reads after the one let go of got {got}'\n"
        "asyncio.run(main())\n");
}

// Ctrl-C's handler raises KeyboardInterrupt wherever the interpreter
// happens to be, inside a call the library makes into the loop included.
// Here it runs in the loop's call_soon, made by a read that finds an event
// queued while an earlier read of the same loop has finished on the runtime
// and waits, the blocking pool held, to be handed on to the loop: the ready
// read hands it on first. The exception must come out of sub.next(), and
// the earlier read must still complete with its event, or give it back
// first in line: the program sees the events in order.
TEST_F(EventSubGiveUp, ASignalRaisedInsideTheLoopsCallSoonComesOutOfTheReadThatRanIt) {
    embed::subscribe_as_sub();
    run("import asyncio, signal, threading\n"
        "class SignalledLoop(asyncio.SelectorEventLoop):\n"
        "    # Once armed, Ctrl-C comes as the next call that schedules a callback\n"
        "    # from the loop's own thread begins.\n"
        "    armed = fired = False\n"
        "    def __init__(self):\n"
        "        super().__init__()\n"
        "        self.own_thread = threading.get_ident()\n"
        "    def ctrl_c_if_armed(self):\n"
        "        if self.armed and threading.get_ident() == self.own_thread:\n"
        "            self.armed, self.fired = False, True\n"
        "            signal.raise_signal(signal.SIGINT)\n"
        "    def call_soon(self, *args, **kwargs):\n"
        "        self.ctrl_c_if_armed()\n"
        "        return super().call_soon(*args, **kwargs)\n"
        "    def call_soon_threadsafe(self, *args, **kwargs):\n"
        "        self.ctrl_c_if_armed()\n"
        "        return super().call_soon_threadsafe(*args, **kwargs)\n"
        "def name(event):\n"
        "    return event[1][0] if event else event\n"
        "async def main():\n"
        "    loop = asyncio.get_running_loop()\n"
        "    first = sub.next()  # nothing queued: the read waits\n"
        "    later, raised = None, False\n"
        "    hold_blocking_pool()\n"
        "    try:\n"
        "        publish('1', '2')\n"
        "        # The first read takes '1' on the runtime and leaves '2' queued. Until\n"
        "        # it has, a read made now waits behind it and makes no call into the\n"
        "        # loop: that one steps aside and the runtime is given time.\n"
        "        for _ in range(50):\n"
        "            loop.armed = True\n"
        "            try:\n"
        "                later = sub.next()\n"
        "            except KeyboardInterrupt:\n"
        "                later, raised = None, True\n"
        "            finally:\n"
        "                loop.armed = False\n"
        "            if loop.fired:\n"
        "                break\n"
        "            later.cancel()\n"
        "            later = None\n"
        "            hold_workers()\n"
        "            let_workers_go()\n"
        "    finally:\n"
        "        let_blocking_pool_go()\n"
        "    swallowed = loop.fired and not raised\n"
        "    # A read made after the first completes after it.\n"
        "    after = sub.next()\n"
        "    await asyncio.wait({after}, timeout=20)\n"
        "    first_done = first.done()\n"
        "    got = []\n"
        "    for read in (first, later, after):\n"
        "        if read is not None and read.done() and not read.cancelled():\n"
        "            got.append(name(read.result()))\n"
        "    while len(got) < 2:\n"
        "        got.append(name(await asyncio.wait_for(sub.next(), 20)))\n"
        "    signal_was = 'swallowed' if swallowed else 'let through'\n"
        "    first_was = 'completed' if first_done else 'never completed while the loop ran'\n"
        "    assert not swallowed and first_done and got == ['1', '2'], (\n"
        "        f'the KeyboardInterrupt raised in the call into the loop was {signal_was}, '\n"
        "        f'the first read {first_was}, and the reads got {got}')\n"
        "loop = SignalledLoop()\n"
        "ctrl_c = signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "try:\n"
        "    loop.run_until_complete(main())\n"
        "finally:\n"
        "    signal.signal(signal.SIGINT, ctrl_c)\n"
        "    loop.close()\n");
}

}  // namespace
}  // namespace corvane::py

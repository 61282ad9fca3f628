// The order of an EventSub's reads made on one loop: each gets the events in
// the order the reads were made, whether it waits or finds an event queued,
// and the ones that wait complete in that order. The runtime's workers are
// held by the test, so that a read's trip through the runtime is as slow as
// the test needs and never as fast as luck makes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "event_sub_support.hpp"

namespace corvane::py {
namespace {

PyMethodDef defs[] = {
    {"hold_workers", embed::hold_workers, METH_NOARGS, nullptr},
    {"let_workers_go", embed::let_workers_go, METH_NOARGS, nullptr},
    {"publish", embed::publish, METH_VARARGS, nullptr},
};

class EventSubOrder : public ::testing::Test {
protected:
    void SetUp() override { embed::install_in_main(defs); }

    void TearDown() override { embed::end_subscription(); }

    // A new subscription with nothing queued, as the global `sub` of the
    // test's code.
    void subscribe(std::uint64_t capacity = 64) { embed::subscribe_as_sub(capacity); }

    static void run(const std::string& code) { embed::run_in_main(code.c_str(), "<event sub order test>"); }
};

// The first read waits, its trip to the runtime held up; an event arrives,
// and a second read, made after the first, finds it queued. It must not
// take it: the event is the first read's.
TEST_F(EventSubOrder, ALaterReadNeverTakesAnEventAheadOfAnEarlierOne) {
    for (const char* second : {"next", "try_next"}) {
        SCOPED_TRACE(std::string("the second read: ") + second + "()");
        subscribe();
        run(std::string("SECOND = '") + second + "'\n" +
            "import asyncio\n"
            "def name(event):\n"
            "    return event[1][0] if event else event\n"
            "async def main():\n"
            "    hold_workers()\n"
            "    try:\n"
            "        a = sub.next()  # nothing queued: a read that waits\n"
            "        publish('1')\n"
            "        if SECOND == 'next':\n"
            "            b = sub.next()\n"
            "        early = sub.try_next()\n"
            "        assert early is None, f'try_next took {name(early)} while an earlier read waited'\n"
            "    finally:\n"
            "        let_workers_go()\n"
            "    publish('2')\n"
            "    if SECOND == 'try_next':\n"
            "        b = sub.next()\n"
            "    got = [name(e) for e in await asyncio.wait_for(asyncio.gather(a, b), 20)]\n"
            "    assert got == ['1', '2'], f'the reads, in the order they were made, got {got}'\n"
            "    assert sub.try_next() is None\n"
            "asyncio.run(main())\n");
    }
}

// Reads that all wait, then their events arrive together: each gets the
// event of its place, and their futures complete in the order the reads
// were made, as asyncio.Queue completes its getters. Code that acts on the
// first done future (asyncio.wait, as_completed, a done-callback) sees the
// events in order.
TEST_F(EventSubOrder, WaitingReadsCompleteInTheOrderTheyWereMade) {
    subscribe();
    run("import asyncio\n"
        "K, ROUNDS = 8, 30\n"
        "async def round_of_reads(r):\n"
        "    reads = [sub.next() for _ in range(K)]  # nothing queued: each waits\n"
        "    finished = []\n"
        "    for i, read in enumerate(reads):\n"
        "        read.add_done_callback(lambda _, i=i: finished.append(i))\n"
        "    # Every read has reached the runtime by the time the workers are\n"
        "    # held: the events find them all waiting.\n"
        "    hold_workers()\n"
        "    try:\n"
        "        publish(*[f'{r}.{i}' for i in range(K)])\n"
        "    finally:\n"
        "        let_workers_go()\n"
        "    events = await asyncio.wait_for(asyncio.gather(*reads), 20)\n"
        "    assert [e[1][0] for e in events] == [f'{r}.{i}' for i in range(K)], events\n"
        "    return finished\n"
        "async def main():\n"
        "    out_of_order = []\n"
        "    for r in range(ROUNDS):\n"
        "        finished = await round_of_reads(r)\n"
        "        if finished != list(range(K)):\n"
        "            out_of_order.append(finished)\n"
        "    assert not out_of_order, (\n"
        "        f'{len(out_of_order)} of {ROUNDS} rounds completed out of the order the reads were made, '\n"
        "        f'first {out_of_order[0]}')\n"
        "asyncio.run(main())\n");
}

// More reads served at once than are handed on in one hold of the
// interpreter lock: they go in several lots, and a read made on the loop's
// thread meanwhile, whose event was queued behind theirs, must still come
// after every one of them, whichever thread hands the lots on.
TEST_F(EventSubOrder, ReadsServedInSeveralLotsCompleteInOrderAheadOfALaterReadyRead) {
    subscribe(4096);
    run("import asyncio\n"
        "K = 2500\n"
        "async def main():\n"
        "    reads = [sub.next() for _ in range(K)]  # nothing queued: each waits\n"
        "    finished = []\n"
        "    for i, read in enumerate(reads):\n"
        "        read.add_done_callback(lambda _, i=i: finished.append(i))\n"
        "    hold_workers()\n"
        "    try:\n"
        "        publish(*[str(i) for i in range(K + 1)])\n"
        "        late = sub.next()  # its event is queued: ready at once\n"
        "    finally:\n"
        "        let_workers_go()\n"
        "    late.add_done_callback(lambda _: finished.append(K))\n"
        "    events = await asyncio.wait_for(asyncio.gather(*reads, late), 20)\n"
        "    got = [e[1][0] for e in events]\n"
        "    assert got == [str(i) for i in range(K + 1)], [(i, g) for i, g in enumerate(got) if g != str(i)][:5]\n"
        "    assert finished == list(range(K + 1)), [(i, f) for i, f in enumerate(finished) if f != i][:5]\n"
        "    assert sub.try_next() is None\n"
        "asyncio.run(main())\n");
}

}  // namespace
}  // namespace corvane::py

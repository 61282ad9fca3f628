// The order of an EventSub's reads made on one loop: each gets the events in
// the order the reads were made, whether it waits or finds an event queued,
// and the ones that wait complete in that order. The runtime's workers are
// held by the test, so that a read's trip through the runtime is as slow as
// the test needs and never as fast as luck makes it.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "embed_support.hpp"
#include "py/bridge.hpp"
#include "py/events/stream.hpp"
#include "py/gil.hpp"
#include "py/node_object.hpp"

namespace corvane::py {
namespace {

using namespace std::chrono_literals;

constexpr auto kGiveUp = 20s;

// Keeps every worker of the runtime inside a job of the test's until let go.
// Such jobs touch no Python: the workers never take the interpreter lock.
class Workers {
public:
    // Returns once each worker runs one of the jobs: whatever the workers had
    // been handed before has had its turn by then. False when they never
    // all come.
    bool hold() {
        auto runtime = get_runtime();
        if (!runtime) return false;
        const std::size_t threads = (*runtime)->threads();
        {
            std::lock_guard lock(mutex_);
            held_ = true;
        }
        for (std::size_t i = 0; i < threads; ++i) {
            asio::post((*runtime)->executor(), [this] {
                std::unique_lock lock(mutex_);
                ++inside_;
                changed_.notify_all();
                // Bounded, so that a test that dies holding the workers
                // cannot hang the ones after it.
                changed_.wait_for(lock, kGiveUp, [this] { return !held_; });
                --inside_;
                changed_.notify_all();
            });
        }
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGiveUp, [&] { return inside_ == threads; });
    }

    void let_go() {
        std::unique_lock lock(mutex_);
        held_ = false;
        changed_.notify_all();
        changed_.wait_for(lock, kGiveUp, [this] { return inside_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t inside_ = 0;
    bool held_ = false;
};

Workers g_workers;
std::shared_ptr<net::Subscribers> g_registry;

net::Event joined(const std::string& name) {
    core::MemberInfo m;
    m.name.assign(name.begin(), name.end());
    m.address = proto::SocketAddress::v4({127, 0, 0, 1}, 7946);
    return net::event::MemberJoined{m};
}

// hold_workers(): every runtime worker busy with a job of the test's.
PyObject* hold_workers(PyObject*, PyObject*) {
    bool held = false;
    {
        WithoutInterpreterLock unlocked;
        held = g_workers.hold();
    }
    if (!held) {
        PyErr_SetString(PyExc_RuntimeError, "the runtime's workers never all came to be held");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// let_workers_go(): the workers run what was handed to them meanwhile.
PyObject* let_workers_go(PyObject*, PyObject*) {
    {
        WithoutInterpreterLock unlocked;
        g_workers.let_go();
    }
    Py_RETURN_NONE;
}

// publish(*names): a member joined for each name, all in one batch.
PyObject* publish(PyObject*, PyObject* args) {
    std::vector<net::Event> events;
    for (Py_ssize_t i = 0; i < PyTuple_Size(args); ++i) {
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(args, i), &size);
        if (!name) return nullptr;
        events.push_back(joined(std::string(name, static_cast<std::size_t>(size))));
    }
    g_registry->publish(events);
    Py_RETURN_NONE;
}

PyMethodDef defs[] = {
    {"hold_workers", hold_workers, METH_NOARGS, nullptr},
    {"let_workers_go", let_workers_go, METH_NOARGS, nullptr},
    {"publish", publish, METH_VARARGS, nullptr},
};

class EventSubOrder : public ::testing::Test {
protected:
    void SetUp() override { embed::install_in_main(defs); }

    void TearDown() override {
        g_workers.let_go();
        // Ends whatever read a failed test left waiting.
        if (g_registry) g_registry->close_all(net::CloseReason::Normal);
        g_registry.reset();
        Ref main_module = Ref::borrow(PyImport_AddModule("__main__"));
        if (PyObject_HasAttrString(main_module.get(), "sub") && PyObject_DelAttrString(main_module.get(), "sub") < 0)
            PyErr_Clear();
    }

    // A new subscription with nothing queued, as the global `sub` of the
    // test's code.
    void subscribe() {
        if (g_registry) g_registry->close_all(net::CloseReason::Normal);
        g_registry = std::make_shared<net::Subscribers>(64);
        Ref sub = new_event_sub_object(std::make_shared<EventStream>(g_registry->subscribe()));
        ASSERT_TRUE(sub);
        Ref main_module = Ref::borrow(PyImport_AddModule("__main__"));
        ASSERT_EQ(PyObject_SetAttrString(main_module.get(), "sub", sub.get()), 0);
    }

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

}  // namespace
}  // namespace corvane::py

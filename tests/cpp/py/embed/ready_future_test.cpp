// Ready futures of the test's own events: pending at return, taken when
// awaited or at the loop's next step, and given back when cancelled (at
// once), when their loop closes before that step, or when they are freed
// unread.
#include "py/events/ready_future.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "embed_support.hpp"
#include "py/events/stream.hpp"

namespace corvane::py {
namespace {

// The events the test's futures are for, named "1", "2", ...; what is
// back in the queue is what was given back.
std::shared_ptr<net::Subscribers> g_registry;
std::shared_ptr<EventStream> g_stream;

void publish(int count) {
    g_registry = std::make_shared<net::Subscribers>(16);
    g_stream = std::make_shared<EventStream>(g_registry->subscribe());
    for (int i = 1; i <= count; ++i) {
        core::MemberInfo m;
        const std::string name = std::to_string(i);
        m.name.assign(name.begin(), name.end());
        m.address = proto::SocketAddress::v4({127, 0, 0, 1}, 7946);
        g_registry->publish({net::event::MemberJoined{m}});
    }
}

long number_of(const net::Event& event) {
    const auto& name = std::get<net::event::MemberJoined>(event).member.name;
    return std::stol(std::string(name.begin(), name.end()));
}

// ready(): a ready future of the running loop for the next event, whose
// value is its number.
PyObject* ready(PyObject*, PyObject*) {
    Ref loop(PyObject_CallMethod(Ref(PyImport_ImportModule("asyncio")).get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    auto taken = g_stream->try_take();
    if (!taken) {
        PyErr_SetString(PyExc_LookupError, "no event queued");
        return nullptr;
    }
    Ref value(PyLong_FromLong(number_of(taken->event)));
    if (!value) return nullptr;
    auto claim = std::make_shared<EventClaim>(g_stream);
    claim->keep(std::move(*taken));
    return ready_event_future(loop.get(), value.get(), std::move(claim)).release();
}

// given_back(): the numbers back in the queue, in order, taken out.
PyObject* given_back(PyObject*, PyObject*) {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    while (auto taken = g_stream->try_take()) {
        Ref item(PyLong_FromLong(number_of(taken->event)));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

PyMethodDef defs[] = {
    {"ready", ready, METH_NOARGS, nullptr},
    {"given_back", given_back, METH_NOARGS, nullptr},
};

void run_code(const char* code) {
    embed::install_in_main(defs);
    if (::testing::Test::HasFatalFailure()) return;
    embed::run_in_main(code, "<ready future test>");
}

TEST(ReadyFuture, PendingAtReturnThenTakenWhenAwaitedOrAtTheNextStep) {
    publish(6);
    run_code(
        "import asyncio\n"
        "async def main():\n"
        "    f = ready()\n"
        "    assert isinstance(f, asyncio.Future) and not f.done()\n"
        "    assert await f == 1\n"
        "    a, b = ready(), ready()\n"
        "    assert await asyncio.gather(a, b) == [2, 3]\n"
        "    c, d, e = ready(), ready(), ready()\n"
        "    assert c.cancel() and given_back() == [4], 'a cancel must give the value back before it returns'\n"
        "    assert e.cancel() and given_back() == [6]\n"
        "    try:\n"
        "        await c\n"
        "        raise AssertionError('a cancelled future gave a value')\n"
        "    except asyncio.CancelledError:\n"
        "        pass\n"
        "    assert await d == 5\n"
        "    assert not d.cancel()\n"
        "    await asyncio.sleep(0)\n"
        "    assert given_back() == []\n"
        "asyncio.run(main())\n"
        "assert given_back() == []\n");
}

TEST(ReadyFuture, ALoopClosedBeforeItsNextStepGivesTheValuesBack) {
    publish(2);
    run_code(
        "import asyncio\n"
        "loop = asyncio.new_event_loop()\n"
        "made = []\n"
        "loop.call_soon(lambda: made.extend([ready(), ready()]))\n"
        "loop.call_soon(loop.stop)\n"
        "loop.run_forever()\n"
        "assert len(made) == 2 and not any(f.done() for f in made)\n"
        "assert given_back() == []\n"
        "loop.close()\n"
        "assert given_back() == [1, 2]\n"
        "assert not any(f.done() for f in made)\n");
}

// Futures of one step cancelled or awaited in any order, the newest and
// ones in the middle: each gives back or takes its own event, the others
// still take theirs at the step, in the order they were made, and futures
// made afterwards join the step behind them, taking the events given back
// first.
TEST(ReadyFuture, FuturesTakenOutOfTheirStepInAnyOrderLeaveTheOthersInOrder) {
    publish(10);
    run_code(
        "import asyncio\n"
        "async def main():\n"
        "    fs = [ready() for _ in range(10)]\n"
        "    assert fs[9].cancel() and fs[8].cancel()\n"
        "    assert fs[5].cancel() and fs[2].cancel()\n"
        "    assert await fs[7] == 8 and await fs[0] == 1\n"
        "    more = [ready(), ready()]\n"
        "    completed, waited = [], []\n"
        "    for i, f in enumerate(fs + more):\n"
        "        if not f.done():\n"
        "            f.add_done_callback(lambda _, i=i: completed.append(i))\n"
        "            waited.append(f)\n"
        "    await asyncio.wait(waited, timeout=20)\n"
        "    assert completed == [1, 3, 4, 6, 10, 11], list(completed)\n"
        "    assert [f.result() for f in (fs[1], fs[3], fs[4], fs[6])] == [2, 4, 5, 7]\n"
        "    assert [f.result() for f in more] == [3, 6]\n"
        "    assert given_back() == [9, 10]\n"
        "asyncio.run(main())\n");
}

// Reads of one step made and cancelled as a sliding window, the oldest
// going as each new one comes: the step keeps no more than about twice the
// futures still in it, whatever number came and went, and those left still
// take their events.
TEST(ReadyFuture, ASlidingWindowOfReadsInOneStepKeepsItsStepSmall) {
    publish(8);
    run_code(
        "import asyncio\n"
        "def step_size():\n"
        "    loop = asyncio.get_running_loop()\n"
        "    held = [h._callback.__self__ for h in loop._ready\n"
        "            if getattr(h._callback, '__name__', '') == 'ReadyFutures']\n"
        "    assert len(held) == 1, held\n"
        "    return len(held[0])\n"
        "async def main():\n"
        "    window = [ready() for _ in range(8)]\n"
        "    largest = 0\n"
        "    for _ in range(5000):\n"
        "        assert window.pop(0).cancel()\n"
        "        window.append(ready())\n"
        "        largest = max(largest, step_size())\n"
        "    assert largest < 2 * 8 + 2 * 64, largest\n"
        "    assert sorted(await asyncio.gather(*window)) == list(range(1, 9))\n"
        "    assert given_back() == []\n"
        "asyncio.run(main())\n");
}

// A future that took its event but that no code read: the event is still
// the subscription's, and goes back when the future goes.
TEST(ReadyFuture, AFutureFreedUnreadGivesItsEventBack) {
    publish(2);
    run_code(
        "import asyncio, gc\n"
        "async def main():\n"
        "    f, g = ready(), ready()\n"
        "    await asyncio.sleep(0)\n"
        "    assert f.done() and g.done()\n"
        "    assert g.result() == 2\n"
        "    del f, g\n"
        "    gc.collect()\n"
        "    assert given_back() == [1]\n"
        "asyncio.run(main())\n");
}

}  // namespace
}  // namespace corvane::py

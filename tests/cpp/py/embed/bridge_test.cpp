// The awaitable bridge with operations of the test's own: an operation
// that fails abnormally, a blocking pool that refuses the report, and a
// value whose future is cancelled, or whose loop is closed, after the
// operation finished.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "embed_support.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/bridge_internal.hpp"

namespace corvane::py {
namespace {

void run_code(const char* code) { embed::run_in_main(code, "<bridge test>"); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Op<int> broken_op() {
    throw std::runtime_error("a broken invariant");
    co_return 0;
}

Op<int> value_op(int v) { co_return v; }
#pragma GCC diagnostic pop

std::atomic<int> g_given_back{0};

PyObject* bridge_broken(PyObject*, PyObject*) {
    return entry([]() -> Ref { return to_awaitable(broken_op(), [](int& v) { return Ref(PyLong_FromLong(v)); }); });
}

PyObject* bridge_value(PyObject*, PyObject*) {
    return entry([]() -> Ref {
        return to_awaitable(
            value_op(7), [](int& v) { return Ref(PyLong_FromLong(v)); }, [](int&) { ++g_given_back; });
    });
}

PyObject* given_back(PyObject*, PyObject*) { return PyLong_FromLong(g_given_back.load()); }

PyMethodDef defs[] = {
    {"bridge_broken", bridge_broken, METH_NOARGS, nullptr},
    {"bridge_value", bridge_value, METH_NOARGS, nullptr},
    {"given_back", given_back, METH_NOARGS, nullptr},
    {"refuse_blocking_jobs", embed::refuse_blocking_jobs, METH_O, nullptr},
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override { embed::install_in_main(defs); }
    void TearDown() override { detail::g_refuse_blocking_jobs.store(false); }
};

TEST_F(Bridge, AnAbnormalEndResolvesToTheFailureExceptionAlsoWithoutTheBlockingPool) {
    run_code(
        "import asyncio\n"
        "async def failure_of():\n"
        "    f = bridge_broken()\n"
        "    assert not f.done()\n"
        "    try:\n"
        "        await asyncio.wait_for(f, 20)\n"
        "    except Exception as e:\n"
        "        return e\n"
        "    raise AssertionError('no failure')\n"
        "for refuse in (False, True):\n"
        "    refuse_blocking_jobs(refuse)\n"
        "    e = asyncio.run(failure_of())\n"
        "    assert type(e).__name__ == 'BridgeFailure', repr(e)\n"
        "    assert type(e).__bases__ == (Exception,)\n"
        "    assert str(e).endswith('unknown error'), str(e)\n"
        "refuse_blocking_jobs(False)\n");
}

TEST_F(Bridge, AValueWhoseFutureIsCancelledAfterTheOperationFinishedIsGivenBack) {
    run_code(
        "import asyncio, time\n"
        "async def main():\n"
        "    assert await asyncio.wait_for(bridge_value(), 20) == 7\n"
        "    assert given_back() == 0\n"
        "    # Cancelled before the loop ran the done-callback: the operation\n"
        "    # finishes, the completion finds the future cancelled.\n"
        "    f = bridge_value()\n"
        "    f.cancel()\n"
        "    deadline = time.monotonic() + 20\n"
        "    while given_back() < 1 and time.monotonic() < deadline:\n"
        "        time.sleep(0.01)\n"
        "    assert given_back() == 1\n"
        "    # Cancelled after the completion was handed to the loop: the\n"
        "    # completer finds it cancelled.\n"
        "    g = bridge_value()\n"
        "    time.sleep(0.5)  # lets the completion reach the loop's queue\n"
        "    g.cancel()\n"
        "    deadline = time.monotonic() + 20\n"
        "    while given_back() < 2 and time.monotonic() < deadline:\n"
        "        await asyncio.sleep(0.01)\n"
        "    assert given_back() == 2\n"
        "asyncio.run(main())\n");
}

TEST_F(Bridge, AValueWhoseLoopIsClosedBeforeItsCompletionRunsIsGivenBack) {
    // Whether the completion meets the closed loop, or the closed loop drops
    // the completion it already holds: the value goes back. A completion
    // that slips in while the loop closes stays in it until the loop goes.
    run_code(
        "import asyncio, gc, time\n"
        "async def begin():\n"
        "    return bridge_value()\n"
        "closed_on_pending = 0\n"
        "while closed_on_pending < 3:\n"
        "    before = given_back()\n"
        "    loop = asyncio.new_event_loop()\n"
        "    orphan = loop.run_until_complete(begin())\n"
        "    loop.close()\n"
        "    if orphan.done():\n"
        "        continue  # completed before the loop stopped: nothing to give back\n"
        "    closed_on_pending += 1\n"
        "    del loop, orphan\n"
        "    deadline = time.monotonic() + 20\n"
        "    while given_back() == before and time.monotonic() < deadline:\n"
        "        gc.collect()\n"
        "        time.sleep(0.01)\n"
        "    assert given_back() == before + 1, (before, given_back())\n");
}

}  // namespace
}  // namespace corvane::py

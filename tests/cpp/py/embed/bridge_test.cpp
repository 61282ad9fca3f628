// The awaitable bridge with operations of the test's own: an operation
// that fails abnormally, a blocking pool that refuses the report, and a
// value whose future is cancelled, or whose loop is closed, after the
// operation finished.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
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

// How often each value came back, by value. A test asks only about values
// of its own: a value of an earlier test may still come back while a later
// one runs, once its loop is collected.
std::mutex g_given_back_guard;
std::map<long, int> g_given_back;

PyObject* bridge_broken(PyObject*, PyObject*) {
    return entry([]() -> Ref { return to_awaitable(broken_op(), [](int& v) { return Ref(PyLong_FromLong(v)); }); });
}

// bridge_value(n): a future for an operation whose value is n.
PyObject* bridge_value(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    return entry([n]() -> Ref {
        return to_awaitable(
            value_op(static_cast<int>(n)), [](int& v) { return Ref(PyLong_FromLong(v)); },
            [](int& v) {
                std::lock_guard lock(g_given_back_guard);
                ++g_given_back[v];
            });
    });
}

// given_back(n): how often the value n came back since the test began.
PyObject* given_back(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    std::lock_guard lock(g_given_back_guard);
    const auto found = g_given_back.find(n);
    return PyLong_FromLong(found == g_given_back.end() ? 0 : found->second);
}

PyMethodDef defs[] = {
    {"bridge_broken", bridge_broken, METH_NOARGS, nullptr},
    {"bridge_value", bridge_value, METH_O, nullptr},
    {"given_back", given_back, METH_O, nullptr},
    {"refuse_blocking_jobs", embed::refuse_blocking_jobs, METH_O, nullptr},
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        // The same test run again in this process reuses its values.
        {
            std::lock_guard lock(g_given_back_guard);
            g_given_back.clear();
        }
        embed::install_in_main(defs);
    }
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
        "    assert await asyncio.wait_for(bridge_value(1), 20) == 1\n"
        "    # Cancelled before the loop ran the done-callback: the operation\n"
        "    # finishes, the completion finds the future cancelled.\n"
        "    f = bridge_value(2)\n"
        "    f.cancel()\n"
        "    deadline = time.monotonic() + 20\n"
        "    while given_back(2) < 1 and time.monotonic() < deadline:\n"
        "        time.sleep(0.01)\n"
        "    # Cancelled after the completion was handed to the loop: the\n"
        "    # completer finds it cancelled.\n"
        "    g = bridge_value(3)\n"
        "    time.sleep(0.5)  # lets the completion reach the loop's queue\n"
        "    g.cancel()\n"
        "    deadline = time.monotonic() + 20\n"
        "    while given_back(3) < 1 and time.monotonic() < deadline:\n"
        "        await asyncio.sleep(0.01)\n"
        "    # The delivered value stays delivered; each cancelled one comes back once.\n"
        "    counts = [given_back(v) for v in (1, 2, 3)]\n"
        "    assert counts == [0, 1, 1], counts\n"
        "asyncio.run(main())\n");
}

TEST_F(Bridge, AValueWhoseLoopIsClosedBeforeItsCompletionRunsIsGivenBack) {
    // Whether the completion meets the closed loop, or the closed loop drops
    // the completion it already holds: the value goes back. A completion
    // that slips in while the loop closes stays in it until the loop goes.
    run_code(
        "import asyncio, gc, time\n"
        "async def begin(value):\n"
        "    return bridge_value(value)\n"
        "delivered = []\n"
        "closed_on_pending = 0\n"
        "value = 100\n"
        "while closed_on_pending < 3:\n"
        "    value += 1\n"
        "    loop = asyncio.new_event_loop()\n"
        "    orphan = loop.run_until_complete(begin(value))\n"
        "    loop.close()\n"
        "    if orphan.done():\n"
        "        delivered.append(value)  # completed before the loop stopped: nothing to give back\n"
        "        continue\n"
        "    closed_on_pending += 1\n"
        "    del loop, orphan\n"
        "    deadline = time.monotonic() + 20\n"
        "    while given_back(value) == 0 and time.monotonic() < deadline:\n"
        "        gc.collect()\n"
        "        time.sleep(0.01)\n"
        "    assert given_back(value) == 1, (value, given_back(value))\n"
        "gc.collect()\n"
        "assert [given_back(v) for v in delivered] == [0] * len(delivered), delivered\n");
}

}  // namespace
}  // namespace corvane::py

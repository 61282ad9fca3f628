// Ready futures with values of the test's own: pending at return, taken
// when awaited or at the loop's next step, and given back when cancelled
// (at once) or when their loop closes before that step.
#include "py/ready_future.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvane::py {
namespace {

std::vector<long> g_given_back;

class Numbered final : public Delivery {
public:
    explicit Numbered(long n) noexcept : n_(n) {}
    Ref to_python() override { return Ref(PyLong_FromLong(n_)); }
    void give_back() noexcept override { g_given_back.push_back(n_); }

private:
    long n_;
};

// ready(n): a ready future of the running loop for the number n.
PyObject* ready(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    Ref loop(PyObject_CallMethod(Ref(PyImport_ImportModule("asyncio")).get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    Ref value(PyLong_FromLong(n));
    if (!value) return nullptr;
    return ready_future(loop.get(), value.get(), std::make_unique<Numbered>(n)).release();
}

// given_back(): the numbers given back so far, in order, and forgets them.
PyObject* given_back(PyObject*, PyObject*) {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (long n : g_given_back) {
        Ref item(PyLong_FromLong(n));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    g_given_back.clear();
    return list.release();
}

PyMethodDef defs[] = {
    {"ready", ready, METH_O, nullptr},
    {"given_back", given_back, METH_NOARGS, nullptr},
};

void run_code(const char* code) {
    Ref main_module = Ref::borrow(PyImport_AddModule("__main__"));
    for (PyMethodDef& d : defs) {
        Ref fn(PyCFunction_New(&d, nullptr));
        ASSERT_TRUE(fn);
        ASSERT_EQ(PyObject_SetAttrString(main_module.get(), d.ml_name, fn.get()), 0);
    }
    Ref globals = Ref::borrow(PyModule_GetDict(main_module.get()));
    Ref compiled(Py_CompileString(code, "<ready future test>", Py_file_input));
    Ref r(compiled ? PyEval_EvalCode(compiled.get(), globals.get(), globals.get()) : nullptr);
    if (!r) {
        PyErr_Print();
        FAIL() << "python code failed";
    }
}

TEST(ReadyFuture, PendingAtReturnThenTakenWhenAwaitedOrAtTheNextStep) {
    run_code(
        "import asyncio\n"
        "async def main():\n"
        "    f = ready(1)\n"
        "    assert isinstance(f, asyncio.Future) and not f.done()\n"
        "    assert await f == 1\n"
        "    a, b = ready(2), ready(3)\n"
        "    assert await asyncio.gather(a, b) == [2, 3]\n"
        "    c, d, e = ready(4), ready(5), ready(6)\n"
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
    run_code(
        "import asyncio\n"
        "loop = asyncio.new_event_loop()\n"
        "made = []\n"
        "loop.call_soon(lambda: made.extend([ready(7), ready(8)]))\n"
        "loop.call_soon(loop.stop)\n"
        "loop.run_forever()\n"
        "assert len(made) == 2 and not any(f.done() for f in made)\n"
        "assert given_back() == []\n"
        "loop.close()\n"
        "assert sorted(given_back()) == [7, 8]\n"
        "assert not any(f.done() for f in made)\n");
}

}  // namespace
}  // namespace corvane::py

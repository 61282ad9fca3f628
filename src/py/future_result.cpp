// Reading back what a failed set_result left in an asyncio future.
#include "py/future_result.hpp"

#include "py/ref.hpp"

namespace corvane::py {

namespace {

// Where the future's own state is read from: asyncio.Future's methods for
// an instance of it, past any override that would take asking for the
// value as reading it; the future's own methods otherwise.
class Asker {
public:
    explicit Asker(PyObject* future) noexcept : future_(future) {
        Ref asyncio(PyImport_ImportModule("asyncio"));
        Ref base(asyncio ? PyObject_GetAttrString(asyncio.get(), "Future") : nullptr);
        if (base && PyObject_IsInstance(future, base.get()) == 1) base_ = std::move(base);
        PyErr_Clear();
    }

    Ref ask(const char* method) const noexcept try {
        if (!base_) return Ref(PyObject_CallMethod(future_, method, nullptr));
        return Ref(PyObject_CallMethod(base_.get(), method, "(O)", future_));
    } catch (...) {
        if (thread_ending()) wait_for_the_process_to_end();
        std::terminate();
    }

    // -1 when the question itself failed.
    int truth(const char* method) const noexcept try {
        Ref answer = ask(method);
        return answer ? PyObject_IsTrue(answer.get()) : -1;
    } catch (...) {
        if (thread_ending()) wait_for_the_process_to_end();
        std::terminate();
    }

private:
    PyObject* future_;
    Ref base_;
};

bool holds(PyObject* future, PyObject* value) noexcept try {
    const Asker asker(future);
    if (asker.truth("done") != 1 || asker.truth("cancelled") != 0) return false;
    Ref exception = asker.ask("exception");
    if (!exception) return false;
    if (exception.get() != Py_None) return exception.get() == value;
    Ref result = asker.ask("result");
    return result && result.get() == value;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace

bool future_holds(PyObject* future, PyObject* value) noexcept try {
    PyObject* type = nullptr;
    PyObject* error = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &error, &traceback);
    const bool held = holds(future, value);
    PyErr_Clear();
    PyErr_Restore(type, error, traceback);
    return held;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace corvane::py

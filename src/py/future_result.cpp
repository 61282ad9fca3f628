// Reading back what a failed set_result left in an asyncio future.
#include "py/future_result.hpp"

#include "py/ref.hpp"

namespace corvane::py {

namespace {

// -1 when the question itself failed.
int ask(PyObject* future, const char* method) noexcept {
    Ref answer(PyObject_CallMethod(future, method, nullptr));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

bool holds(PyObject* future, PyObject* value) noexcept {
    if (ask(future, "done") != 1 || ask(future, "cancelled") != 0) return false;
    Ref exception(PyObject_CallMethod(future, "exception", nullptr));
    if (!exception) return false;
    if (exception.get() != Py_None) return exception.get() == value;
    Ref result(PyObject_CallMethod(future, "result", nullptr));
    return result && result.get() == value;
}

}  // namespace

bool future_holds(PyObject* future, PyObject* value) noexcept {
    PyObject* type = nullptr;
    PyObject* error = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &error, &traceback);
    const bool held = holds(future, value);
    PyErr_Clear();
    PyErr_Restore(type, error, traceback);
    return held;
}

}  // namespace corvane::py

// The bridge's failure exception: what an awaitable resolves to when its
// operation ends abnormally. It lives in a support module of its own, which
// the library exports beside corvane._corvane; the class is made once per
// process, whichever of the two needs it first.

#include "py/bridge.hpp"

namespace corvane::py {

namespace {

PyObject* g_failure_class = nullptr;

constexpr const char* kFailureText = "the bridged operation failed unexpectedly: unknown error";

PyModuleDef support_def = {
    PyModuleDef_HEAD_INIT, "_corvane_bridge", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* bridge_failure_class() noexcept try {
    if (!g_failure_class)
        g_failure_class = PyErr_NewExceptionWithDoc("_corvane_bridge.BridgeFailure", nullptr, nullptr, nullptr);
    return g_failure_class;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Ref bridge_failure_exception() noexcept try {
    PyObject* cls = bridge_failure_class();
    return Ref(cls ? PyObject_CallFunction(cls, "s", kFailureText) : nullptr);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace corvane::py

extern "C" PyMODINIT_FUNC PyInit__corvane_bridge(void) {
    PyObject* cls = corvane::py::bridge_failure_class();
    if (!cls) return nullptr;
    PyObject* module = PyModule_Create(&corvane::py::support_def);
    if (!module) return nullptr;
    Py_INCREF(cls);
    if (PyModule_AddObject(module, "BridgeFailure", cls) < 0) {
        Py_DECREF(cls);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

#pragma once

// What the embedded-interpreter tests share: running a piece of Python in
// __main__, putting the test's own functions there for it to call, and a
// blocking pool that refuses its jobs.

#include <gtest/gtest.h>

#include <span>

#include "py/bridge_internal.hpp"
#include "py/ref.hpp"

namespace corvane::py::embed {

// Runs `code` in __main__; a Python error is printed and fails the test.
// `where` names the code in tracebacks.
inline void run_in_main(const char* code, const char* where) {
    Ref main_module = Ref::borrow(PyImport_AddModule("__main__"));
    Ref globals = Ref::borrow(PyModule_GetDict(main_module.get()));
    Ref compiled(Py_CompileString(code, where, Py_file_input));
    Ref r(compiled ? PyEval_EvalCode(compiled.get(), globals.get(), globals.get()) : nullptr);
    if (!r) {
        PyErr_Print();
        FAIL() << "python code failed";
    }
}

// Makes each of `defs` a function of __main__, under its own name.
inline void install_in_main(std::span<PyMethodDef> defs) {
    Ref main_module = Ref::borrow(PyImport_AddModule("__main__"));
    for (PyMethodDef& d : defs) {
        Ref fn(PyCFunction_New(&d, nullptr));
        ASSERT_TRUE(fn);
        ASSERT_EQ(PyObject_SetAttrString(main_module.get(), d.ml_name, fn.get()), 0);
    }
}

// refuse_blocking_jobs(flag): the blocking pool refuses every job while
// `flag` is true, as a pool that cannot start a thread would.
inline PyObject* refuse_blocking_jobs(PyObject*, PyObject* flag) {
    detail::g_refuse_blocking_jobs.store(PyObject_IsTrue(flag) == 1);
    Py_RETURN_NONE;
}

}  // namespace corvane::py::embed

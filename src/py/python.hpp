#pragma once

// The one way this layer includes the interpreter's headers: always on the
// stable ABI of Python 3.11, so one build serves every later interpreter.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

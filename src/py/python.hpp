#pragma once

// The one way this layer includes the interpreter's headers: always on the
// stable ABI of Python 3.11, so one build serves every later interpreter.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The headers of Python 3.12 and later return the singletons from these
// without a new reference (they are immortal there), also for the stable
// ABI of 3.11: a module built with them and run on 3.11 would lose a
// reference with each return, until the interpreter frees None. Every
// return takes its reference, whichever headers built the module.
#undef Py_RETURN_NONE
#undef Py_RETURN_TRUE
#undef Py_RETURN_FALSE
#define Py_RETURN_NONE return Py_NewRef(Py_None)
#define Py_RETURN_TRUE return Py_NewRef(Py_True)
#define Py_RETURN_FALSE return Py_NewRef(Py_False)

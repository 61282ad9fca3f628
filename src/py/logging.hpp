#pragma once

// The log functions of the module: routing, draining and waiting.

#include "py/python.hpp"

namespace corvane::py {

PyObject* route_to_python(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* route_to_stderr(PyObject* module, PyObject* unused);
PyObject* drain_logs(PyObject* module, PyObject* unused);
PyObject* wait_logs_blocking(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* wait_logs(PyObject* module, PyObject* unused);

}  // namespace corvane::py

#pragma once

// Binding the arguments of a fast call to the parameters of a signature,
// with the interpreter's own wording for Python functions when they do not
// fit, and the note that names an argument whose conversion failed.

#include <cstddef>
#include <span>
#include <string_view>

#include "py/python.hpp"

namespace corvane::py {

struct Param {
    const char* name;
    bool optional;  // shown as "=None": left out or None means not given
};

// Fills `out` (one slot per parameter, borrowed references) from a fast
// call's positional arguments and keyword names. A slot left null was not
// given; an optional parameter given None is left null too. `qualname` is
// the callable's name as the interpreter shows it ("drain_logs",
// "Node.join"). False with a TypeError set when the arguments do not fit.
bool bind_args(std::string_view qualname, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, std::span<PyObject*> out) noexcept;

// The room to set aside for the items of an argument that says it has
// `hint` of them: a length from Python (__len__ may lie, and a range may be
// longer than memory) is trusted only up to a modest count, and the list
// grows past it item by item.
std::size_t capacity_from_hint(Py_ssize_t hint) noexcept;

// Attaches a note naming the argument to the exception currently set, with
// the exception's own add_note; the exception's type and message stay as
// they are. Without add_note the exception goes on without a note.
void note_argument(std::string_view qualname, std::string_view argument) noexcept;

}  // namespace corvane::py

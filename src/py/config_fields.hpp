#pragma once

// Config fields as Python sees them: writing one from a keyword value,
// reading one back as a new Python object.

#include "net/config_field_table.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// Sets the fields named by the keyword dict, in its order; the first value
// refused stops it. False with the exception set: a ConfigError naming the
// field, a TypeError for a name that is no field, or an exception the
// caller's seeds or keys iterable raised. `kwargs` may be null.
bool set_fields(net::Config& record, PyObject* kwargs);

// set_fields, then the whole-record checks (without the plaintext warning).
bool apply_fields(net::Config& record, PyObject* kwargs);

// The field's value as a new Python object, or null with an exception set.
Ref field_value(const net::Config& record, net::ConfigField field);

}  // namespace corvane::py

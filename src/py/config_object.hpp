#pragma once

// The Python class Config: a frozen settings record. Other classes take a
// Config argument through extract_cfg_argument and copy the record they
// get; the object itself never changes, so the pointer stays valid for as
// long as the caller holds the argument.

#include <string_view>

#include "net/node_config.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// The Config class, built on first use and kept for the life of the
// process. Borrowed; null with an exception set when it cannot be built.
PyObject* config_type_object() noexcept;

// The record inside a Config object; null when `value` is not a Config
// (no exception is set).
const net::Config* config_record(PyObject* value) noexcept;

// The `cfg` argument of `qualname` (such as "Node.start"): the record of a
// Config, for the caller to copy. Anything else sets a TypeError noted with
// the argument name and gives null.
const net::Config* extract_cfg_argument(PyObject* value, std::string_view qualname) noexcept;

// A new Config object holding `record`, which must already be valid.
Ref new_config_object(net::Config record);

}  // namespace corvane::py

#pragma once

// Failures become Python exceptions here, and only here. The built-in
// classes are used directly; the module's own classes are looked up by name
// in the Python module corvane._errors, shipped beside the extension.

#include <string>
#include <string_view>

#include "py/api_error.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// Sets the exception for `error` as the interpreter's current exception.
// Needs the interpreter lock; always leaves one exception set.
void set_pyerr(ApiError error) noexcept;

// Sets ConfigError(field + " " + reason, field), or the failure to find it.
void set_config_error(std::string_view field, std::string_view reason) noexcept;

// Sets corvane._errors.<class_name>(message), or the failure to find it.
void set_named_error(std::string_view class_name, std::string_view message) noexcept;

// The class of that name in corvane._errors, or null with an exception set.
Ref errors_class(std::string_view name) noexcept;

// The module corvane._errors (imported once, then kept), or null with an
// exception set. A failed import is tried again on the next call.
Ref import_errors_module() noexcept;

// The class of the exception raised for an unexpected failure inside the
// module: a BaseException but not an Exception, so that ordinary handlers
// do not swallow a broken invariant. Null with an exception set on failure.
PyObject* unexpected_failure_class() noexcept;

// The current exception as a normalised instance with its traceback,
// taken out of the error indicator; empty when none is set.
Ref fetch_exception() noexcept;

// Sets `exception` (from fetch_exception) as the current exception again,
// with its traceback; nothing when it is empty.
void restore_exception(Ref exception) noexcept;

// Prints the current exception to stderr, for an error that nobody else
// would report. Not kept in sys.last_traceback as an uncaught error would
// be: its frames may hold futures and loops that must be let go of.
void print_unreported_error() noexcept;

// Sets the unexpected-failure exception with `what` as its message.
void set_unexpected_failure(std::string_view what) noexcept;

}  // namespace corvane::py

#pragma once

// Which Python exception each failure of the Python layer becomes, decided
// without the interpreter so that the table itself can be checked directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/node_error.hpp"

namespace corvane::py {

// The exception classes a failure can become: the interpreter's own, or a
// class looked up by name in corvane._errors (Named).
enum class PyClass : std::uint8_t {
    TimeoutError,
    ValueError,
    OSError,
    FileNotFoundError,
    PermissionError,
    ConnectionRefusedError,
    ConnectionResetError,
    ConnectionAbortedError,
    BrokenPipeError,
    FileExistsError,
    BlockingIOError,
    NotADirectoryError,
    IsADirectoryError,
    InterruptedError,
    MemoryError,
    Named,
};

struct ErrorTarget {
    PyClass cls;
    std::string_view class_name;  // for Named
    std::string message;
    // Set for ConfigError, which takes (message, field).
    std::optional<std::string_view> field;
};

// The OSError subclass for an operating-system error code; plain OSError
// for codes without a subclass of their own (address in use, for one) and
// for 0 (no code known).
PyClass os_error_class(int os_error) noexcept;

// The exception for a failure the network node reports.
ErrorTarget map_node_error(const net::NodeError& error);

// The Python layer's own failures.
inline constexpr std::string_view kForkedText =
    "this cluster was created in another process; create clusters after os.fork(), never before";
inline constexpr std::string_view kFailedText = "the node stopped on an internal error";
inline constexpr std::string_view kClosedText = "the cluster is closed";
inline constexpr std::string_view kTimeoutText = "timed out";

}  // namespace corvane::py

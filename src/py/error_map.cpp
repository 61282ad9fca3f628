/*
 * Decides which Python exception a failure becomes without touching the interpreter.
 * os_error_class picks an OSError subclass from an errno value. map_node_error turns each node
 * error kind into an ErrorTarget that holds either a built-in class or a class name to look up in
 * corvane._errors, together with the message and, for config errors, the field.
 */
#include "py/error_map.hpp"

#include <cerrno>

namespace corvane::py {

namespace {

// Reads the code when the node's I/O error carries one.
template <class E>
int os_error_of(const E& e) noexcept {
    // Checked at compile time: an error type with no os_error member gives 0, which falls to plain
    // OSError.
    if constexpr (requires { e.os_error; })
        return static_cast<int>(e.os_error);
    else
        return 0;
}

ErrorTarget named(std::string_view cls, std::string message) {
    return ErrorTarget{PyClass::Named, cls, std::move(message), std::nullopt};
}

}  // namespace

PyClass os_error_class(int os_error) noexcept {
    // ETIMEDOUT becomes TimeoutError, while a code with no case, such as "address in use", becomes
    // plain OSError.
    switch (os_error) {
        case ENOENT:
            return PyClass::FileNotFoundError;
        case EPERM:
        case EACCES:
            return PyClass::PermissionError;
        case ECONNREFUSED:
            return PyClass::ConnectionRefusedError;
        case ECONNRESET:
            return PyClass::ConnectionResetError;
        case ECONNABORTED:
            return PyClass::ConnectionAbortedError;
        case EPIPE:
            return PyClass::BrokenPipeError;
        case EEXIST:
            return PyClass::FileExistsError;
        // EAGAIN and EWOULDBLOCK share a value on many platforms; the #if avoids a duplicate case
        // label there.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return PyClass::BlockingIOError;
        case ENOTDIR:
            return PyClass::NotADirectoryError;
        case EISDIR:
            return PyClass::IsADirectoryError;
        case ETIMEDOUT:
            return PyClass::TimeoutError;
        case EINTR:
            return PyClass::InterruptedError;
        case ENOMEM:
            return PyClass::MemoryError;
        default:
            return PyClass::OSError;
    }
}

ErrorTarget map_node_error(const net::NodeError& error) {
    using K = net::NodeErrorKind;
    switch (error.kind()) {
        case K::Config: {
            const auto& c = error.config_error();
            // set_target strips the field's length plus one character from the front of this
            // message, so message() has to begin with the field name and a separator.
            return ErrorTarget{PyClass::Named, "ConfigError", c.message(), c.field};
        }
        case K::Io: {
            const auto& io = error.io_error();
            return ErrorTarget{os_error_class(os_error_of(io)), {}, io.message, std::nullopt};
        }
        case K::JoinFailed:
            return named("JoinError", "no seed answered");
        case K::Unresolved:
            return named("JoinError", "no seed resolved to an address");
        case K::MetaTooLarge:
            // Python users see the setting named in full.
            return named("MetaTooLarge", "encoded metadata is larger than max_meta_bytes");
        case K::Left:
            return named("CorvaneClosed", "this node has left the cluster");
        case K::Timeout:
        case K::Closed:
            return named("CorvaneError", error.text());
        case K::NotEncrypted:
        case K::KeyNotInstalled:
        case K::KeyInUse:
        case K::LastKey:
            return named("KeyringError", error.text());
    }
    // Reached only if kind() holds a value that no case names.
    return named("CorvaneError", error.text());
}

}  // namespace corvane::py

// Which Python exception each failure becomes.
#include "py/error_map.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvane::py {
namespace {

using net::NodeError;
using net::NodeErrorKind;

// os_error_class picks the OSError subclass for an error number. Numbers without a subclass of
// their own, and 0, fall back to plain OSError.
TEST(ErrorMap, OsErrorSubclassByErrorNumber) {
    const std::pair<int, PyClass> cases[] = {
        {ENOENT, PyClass::FileNotFoundError},
        {EPERM, PyClass::PermissionError},
        {EACCES, PyClass::PermissionError},
        {ECONNREFUSED, PyClass::ConnectionRefusedError},
        {ECONNRESET, PyClass::ConnectionResetError},
        {ECONNABORTED, PyClass::ConnectionAbortedError},
        {EPIPE, PyClass::BrokenPipeError},
        {EEXIST, PyClass::FileExistsError},
        {EAGAIN, PyClass::BlockingIOError},
        {EWOULDBLOCK, PyClass::BlockingIOError},
        {ENOTDIR, PyClass::NotADirectoryError},
        {EISDIR, PyClass::IsADirectoryError},
        {ETIMEDOUT, PyClass::TimeoutError},
        {EINTR, PyClass::InterruptedError},
        {ENOMEM, PyClass::MemoryError},
        // Binding an address in use is plain OSError, as is an error with
        // no number.
        {EADDRINUSE, PyClass::OSError},
        {EADDRNOTAVAIL, PyClass::OSError},
        {EINPROGRESS, PyClass::OSError},
        {0, PyClass::OSError},
    };
    // The error number is streamed with each check, so a failure names the number that mapped
    // wrongly.
    for (const auto& [err, cls] : cases) EXPECT_EQ(os_error_class(err), cls) << err;
}

// For an I/O error with an error number, the message is the system's text for that number, and the
// class comes from the same table as above. I/O errors carry no field.
TEST(ErrorMap, IoErrorKeepsItsTextAndPicksTheClass) {
    const auto in_use = map_node_error(NodeError::io(net::io_error_from_errno(EADDRINUSE)));
    EXPECT_EQ(in_use.cls, PyClass::OSError);
    EXPECT_EQ(in_use.message, "Address already in use");
    EXPECT_FALSE(in_use.field);

    const auto denied = map_node_error(NodeError::io(net::io_error_from_errno(EACCES)));
    EXPECT_EQ(denied.cls, PyClass::PermissionError);
    EXPECT_EQ(denied.message, "Permission denied");

    // An IoError built from its own text has no error number, so its text is kept as the message
    // and its class is plain OSError.
    const auto own_text = map_node_error(NodeError::io(net::IoError{"no random bytes"}));
    EXPECT_EQ(own_text.cls, PyClass::OSError);
    EXPECT_EQ(own_text.message, "no random bytes");
}

// A config error maps to the named class ConfigError. Its message is the field name, a space, then
// the text, and the field is also kept on its own.
TEST(ErrorMap, ConfigErrorCarriesMessageAndField) {
    const auto t = map_node_error(NodeError::config(core::ConfigError{"name", "must be 1 to 64 bytes"}));
    EXPECT_EQ(t.cls, PyClass::Named);
    EXPECT_EQ(t.class_name, "ConfigError");
    EXPECT_EQ(t.message, "name must be 1 to 64 bytes");
    ASSERT_TRUE(t.field);
    EXPECT_EQ(*t.field, "name");
}

// Each bare error kind maps to a named class with a fixed message. Several kinds share a class:
// JoinFailed and Unresolved both give JoinError, the four key kinds give KeyringError, and Timeout
// and Closed both give CorvaneError. Within a shared class, only the message tells them apart.
TEST(ErrorMap, NodeErrorsByName) {
    struct Case {
        NodeErrorKind kind;
        std::string_view cls;
        std::string_view message;
    };
    const Case cases[] = {
        {NodeErrorKind::JoinFailed, "JoinError", "no seed answered"},
        {NodeErrorKind::Unresolved, "JoinError", "no seed resolved to an address"},
        {NodeErrorKind::MetaTooLarge, "MetaTooLarge", "encoded metadata is larger than max_meta_bytes"},
        {NodeErrorKind::Left, "CorvaneClosed", "this node has left the cluster"},
        {NodeErrorKind::Timeout, "CorvaneError", "timed out"},
        {NodeErrorKind::Closed, "CorvaneError", "the node is closed"},
        {NodeErrorKind::NotEncrypted, "KeyringError", "this node runs without encryption and has no keys"},
        {NodeErrorKind::KeyNotInstalled, "KeyringError", "key is not installed"},
        {NodeErrorKind::KeyInUse, "KeyringError", "key is the one in use"},
        {NodeErrorKind::LastKey, "KeyringError", "key is the last one installed"},
    };
    for (const auto& c : cases) {
        const auto t = map_node_error(NodeError(c.kind));
        // The expected message labels each check, because the kind is an enum and would print only
        // as a number.
        EXPECT_EQ(t.cls, PyClass::Named) << c.message;
        EXPECT_EQ(t.class_name, c.cls) << c.message;
        EXPECT_EQ(t.message, c.message);
        // None of these kinds carries a field, so it must stay empty.
        EXPECT_FALSE(t.field);
    }
}

}  // namespace
}  // namespace corvane::py

// The node's one error type: its variants in their fixed order, and the
// texts the Python layer and the log records show.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/node_error.hpp"

namespace corvane::net {
namespace {

TEST(NodeError, EveryVariantWithoutPayloadShowsItsTextAlone) {
    struct Case {
        NodeErrorKind kind;
        std::uint8_t number;
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {NodeErrorKind::JoinFailed, 2, "no seed answered", "JoinFailed"},
        {NodeErrorKind::Unresolved, 3, "no seed resolved to an address", "Unresolved"},
        {NodeErrorKind::MetaTooLarge, 4, "metadata larger than max_meta_bytes", "MetaTooLarge"},
        {NodeErrorKind::Left, 5, "this node has left the cluster", "Left"},
        {NodeErrorKind::Timeout, 6, "timed out", "Timeout"},
        {NodeErrorKind::Closed, 7, "the node is closed", "Closed"},
        {NodeErrorKind::NotEncrypted, 8, "this node runs without encryption and has no keys", "NotEncrypted"},
        {NodeErrorKind::KeyNotInstalled, 9, "key is not installed", "KeyNotInstalled"},
        {NodeErrorKind::KeyInUse, 10, "key is the one in use", "KeyInUse"},
        {NodeErrorKind::LastKey, 11, "key is the last one installed", "LastKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NodeError e(c.kind);
        EXPECT_EQ(static_cast<std::uint8_t>(e.kind()), c.number);
        EXPECT_EQ(e.text(), c.text);
        EXPECT_EQ(e.debug(), c.name);
    }
    EXPECT_EQ(static_cast<std::uint8_t>(NodeErrorKind::Config), 0);
    EXPECT_EQ(static_cast<std::uint8_t>(NodeErrorKind::Io), 1);
}

TEST(NodeError, ConfigShowsTheFieldABlankAndTheReason) {
    const auto name = NodeError::config({"name", "must be 1 to 64 bytes"});
    EXPECT_EQ(name.kind(), NodeErrorKind::Config);
    EXPECT_EQ(name.text(), "invalid config: name must be 1 to 64 bytes");
    EXPECT_EQ(name.debug(), "Config(ConfigError { field: \"name\", reason: \"must be 1 to 64 bytes\" })");

    const auto buffer = NodeError::config({"event_buffer", "must be at least 1"});
    EXPECT_EQ(buffer.text(), "invalid config: event_buffer must be at least 1");
}

TEST(NodeError, IoShowsTheErrorsOwnText) {
    const auto made = NodeError::io(IoError{"unexpected situation"});
    EXPECT_EQ(made.kind(), NodeErrorKind::Io);
    EXPECT_EQ(made.text(), "I/O error: unexpected situation");
    const std::string debug = made.debug();
    EXPECT_EQ(debug.rfind("Io(", 0), 0u) << debug;
    EXPECT_NE(debug.find("unexpected situation"), std::string::npos) << debug;
    EXPECT_EQ(debug.back(), ')') << debug;

    const auto os = NodeError::io(io_error_from_errno(EADDRINUSE));
    EXPECT_EQ(os.text(), std::string("I/O error: ") + std::strerror(EADDRINUSE));
}

TEST(NodeError, EqualOnlyWithTheSameVariantAndPayload) {
    EXPECT_EQ(NodeError(NodeErrorKind::Closed), NodeError(NodeErrorKind::Closed));
    EXPECT_FALSE(NodeError(NodeErrorKind::Closed) == NodeError(NodeErrorKind::Timeout));
    EXPECT_FALSE(NodeError::config({"name", "a"}) == NodeError::config({"name", "b"}));
    EXPECT_FALSE(NodeError::io(IoError{"a"}) == NodeError::io(IoError{"b"}));
    EXPECT_EQ(NodeError::io(IoError{"a"}), NodeError::io(IoError{"a"}));
}

}  // namespace
}  // namespace corvane::net

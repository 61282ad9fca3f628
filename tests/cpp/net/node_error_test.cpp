// The node's one error type: its variants in their fixed order, and the
// texts the Python layer and the log records show.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <system_error>

#include "net/api.hpp"

namespace corvane::net {
namespace {

// The ten variants without a payload are checked against their fixed numbers 2 to 11, their text
// and their debug name. Config and Io carry payloads and are built that way in later tests, so
// here only their numbers 0 and 1 are pinned.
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
        // Names the failing variant in gtest's output, since every case otherwise reports the same
        // line.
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
    // The debug form quotes the field and the reason inside braces, while text() joins them with
    // one space after "invalid config:".
    EXPECT_EQ(name.debug(), "Config(ConfigError { field: \"name\", reason: \"must be 1 to 64 bytes\" })");

    const auto buffer = NodeError::config({"event_buffer", "must be at least 1"});
    EXPECT_EQ(buffer.text(), "invalid config: event_buffer must be at least 1");
}

TEST(NodeError, IoShowsTheErrorsOwnText) {
    const auto made = NodeError::io(IoError{"unexpected situation"});
    EXPECT_EQ(made.kind(), NodeErrorKind::Io);
    EXPECT_EQ(made.text(), "I/O error: unexpected situation");
    // Only the prefix, the message and the closing parenthesis are pinned, which leaves the inner
    // layout of the IoError debug form free.
    const std::string debug = made.debug();
    // rfind from position 0 can only match at the start, so this checks that the string begins
    // with "Io(".
    EXPECT_EQ(debug.rfind("Io(", 0), 0u) << debug;
    EXPECT_NE(debug.find("unexpected situation"), std::string::npos) << debug;
    EXPECT_EQ(debug.back(), ')') << debug;

    // An IoError built from a message alone has os_error 0, meaning no system number.
    EXPECT_EQ(made.io_error().os_error, 0);

    const auto os = NodeError::io(io_error_from_errno(EADDRINUSE));
    EXPECT_EQ(os.text(), std::string("I/O error: ") + std::strerror(EADDRINUSE));
    EXPECT_EQ(os.io_error().os_error, EADDRINUSE);
}

TEST(NodeError, ErrorCodesKeepTheSystemsNumberOnly) {
    const auto sys = io_error_from_code(std::error_code(ECONNREFUSED, std::system_category()));
    EXPECT_EQ(sys.os_error, ECONNREFUSED);
    EXPECT_EQ(sys.message, std::strerror(ECONNREFUSED));
    // A generic-category code also counts as a system number, so permission_denied keeps EACCES.
    EXPECT_EQ(io_error_from_code(std::make_error_code(std::errc::permission_denied)).os_error, EACCES);
    // A code of another numbering would be misread as an errno.
    const auto other = io_error_from_code(std::make_error_code(std::future_errc::broken_promise));
    // broken_promise belongs to the future category, so os_error stays 0 while the message is
    // still filled in.
    EXPECT_EQ(other.os_error, 0);
    EXPECT_FALSE(other.message.empty());
}

// A start on a port another socket holds fails with the system's own
// number, which the Python layer turns into the matching OSError subclass.
TEST(NodeError, StartOnAPortInUseKeepsEaddrinuse) {
    // Port 0 lets the system pick a free port, and local_address reads back which one, so the node
    // binds a port this socket still holds.
    auto held = open_udp_socket(proto::SocketAddress::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(held);
    auto at = local_address(held->get());
    ASSERT_TRUE(at);

    Runtime runtime(1);
    NetConfig config;
    config.name = "clash";
    config.bind = *at;
    // The 20-second bound stops a hung start from blocking the test. Done means the start
    // finished, and its result must be an error rather than a node.
    auto started = run_blocking(runtime.executor(), start_node(std::move(config), runtime.executor()),
                                core::Duration::from_secs(20));
    ASSERT_EQ(started.status, RunStatus::Done);
    ASSERT_FALSE(*started.value);
    const NodeError& e = started.value->error();
    ASSERT_EQ(e.kind(), NodeErrorKind::Io);
    EXPECT_EQ(e.io_error().os_error, EADDRINUSE);
    EXPECT_EQ(e.text(), std::string("I/O error: ") + std::strerror(EADDRINUSE));
}

// Errors are equal only when both the kind and the whole payload match. For Io, both the message
// and os_error count, so the same text with EPERM and with EACCES differs.
TEST(NodeError, EqualOnlyWithTheSameVariantAndPayload) {
    EXPECT_EQ(NodeError(NodeErrorKind::Closed), NodeError(NodeErrorKind::Closed));
    EXPECT_FALSE(NodeError(NodeErrorKind::Closed) == NodeError(NodeErrorKind::Timeout));
    EXPECT_FALSE(NodeError::config({"name", "a"}) == NodeError::config({"name", "b"}));
    EXPECT_FALSE(NodeError::io(IoError{"a"}) == NodeError::io(IoError{"b"}));
    EXPECT_EQ(NodeError::io(IoError{"a"}), NodeError::io(IoError{"a"}));
    EXPECT_FALSE(NodeError::io(IoError{"a", EPERM}) == NodeError::io(IoError{"a", EACCES}));
}

}  // namespace
}  // namespace corvane::net

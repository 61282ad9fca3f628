/*
 * Builds the display and debug texts of a NodeError and turns error numbers and error codes into
 * IoError values. text() gives a fixed lower-case sentence per kind, with the payload's message
 * after a prefix for Config and Io. debug() looks the variant's name up in a table indexed by the
 * kind and appends the payload only for those same two kinds.
 */
#include "net/node_error.hpp"

#include <array>
#include <cstring>
#include <system_error>

namespace corvane::net {

namespace {

// debug() indexes this table by the kind's underlying value, so the entries must follow
// NodeErrorKind's order: 12 names for 12 enumerators.
constexpr std::array<std::string_view, 12> kNames{
    "Config",  "Io",     "JoinFailed",   "Unresolved",      "MetaTooLarge", "Left",
    "Timeout", "Closed", "NotEncrypted", "KeyNotInstalled", "KeyInUse",     "LastKey",
};

}  // namespace

std::string NodeError::text() const {
    switch (kind_) {
        case NodeErrorKind::Config:
            return "invalid config: " + config_.message();
        case NodeErrorKind::Io:
            return "I/O error: " + io_.message;
        case NodeErrorKind::JoinFailed:
            return "no seed answered";
        case NodeErrorKind::Unresolved:
            return "no seed resolved to an address";
        case NodeErrorKind::MetaTooLarge:
            return "metadata larger than max_meta_bytes";
        case NodeErrorKind::Left:
            return "this node has left the cluster";
        case NodeErrorKind::Timeout:
            return "timed out";
        case NodeErrorKind::Closed:
            return "the node is closed";
        case NodeErrorKind::NotEncrypted:
            return "this node runs without encryption and has no keys";
        case NodeErrorKind::KeyNotInstalled:
            return "key is not installed";
        case NodeErrorKind::KeyInUse:
            return "key is the one in use";
        case NodeErrorKind::LastKey:
            return "key is the last one installed";
    }
    // Reached only for a kind value outside the enumerators, which gives an empty text.
    return {};
}

std::string NodeError::debug() const {
    // For example, KeyInUse has value 10 and yields "KeyInUse".
    std::string out(kNames[static_cast<std::size_t>(kind_)]);
    if (kind_ == NodeErrorKind::Config) {
        // For a Config error with field "name" and reason "must be 1 to 64 bytes", the result is
        // Config(ConfigError { field: "name", reason: "must be 1 to 64 bytes" }).
        out.append("(ConfigError { field: \"")
            .append(config_.field)
            .append("\", reason: \"")
            .append(config_.reason)
            .append("\" })");
    } else if (kind_ == NodeErrorKind::Io) {
        out.append("(").append(io_.message).append(")");
    }
    return out;
}

IoError io_error_from_errno(int err) { return IoError{std::system_category().message(err), err}; }

IoError io_error_from_code(const std::error_code& code) {
    // Codes from any other category get os_error 0, so their value is never mistaken for a system
    // error number.
    const bool numbered = code.category() == std::system_category() || code.category() == std::generic_category();
    return IoError{code.message(), numbered ? code.value() : 0};
}

}  // namespace corvane::net

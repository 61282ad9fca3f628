#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "core/config_error.hpp"

namespace corvane::net {

// An operating-system error, or one made with a text of its own. The
// error number is kept so that a caller can tell the kind of failure (an
// address in use, a refused permission) without reading the text; it is 0
// when the error has a text of its own.
struct IoError {
    std::string message;
    int os_error = 0;

    bool operator==(const IoError&) const = default;
};

enum class NodeErrorKind : std::uint8_t {
    Config,
    Io,
    JoinFailed,
    Unresolved,
    MetaTooLarge,
    Left,
    Timeout,
    Closed,
    NotEncrypted,
    KeyNotInstalled,
    KeyInUse,
    LastKey,
};

// The one error of node operations.
class NodeError {
public:
    NodeError(NodeErrorKind kind) noexcept : kind_(kind) {}  // a variant without payload
    static NodeError config(core::ConfigError e) noexcept {
        NodeError n(NodeErrorKind::Config);
        n.config_ = e;
        return n;
    }
    static NodeError io(IoError e) {
        NodeError n(NodeErrorKind::Io);
        n.io_ = std::move(e);
        return n;
    }

    NodeErrorKind kind() const noexcept { return kind_; }
    const core::ConfigError& config_error() const noexcept { return config_; }
    const IoError& io_error() const noexcept { return io_; }

    // The display text: lower case, no final full stop.
    std::string text() const;
    // The variant's name, with the payload for Config and Io.
    std::string debug() const;

    bool operator==(const NodeError& other) const noexcept {
        return kind_ == other.kind_ && config_ == other.config_ && io_ == other.io_;
    }

private:
    NodeErrorKind kind_;
    core::ConfigError config_{};
    IoError io_{};
};

// The system's text for an error number, keeping the number.
IoError io_error_from_errno(int err);
// The same for an error code; codes outside the system's numbering keep
// only their text.
IoError io_error_from_code(const std::error_code& code);

}  // namespace corvane::net

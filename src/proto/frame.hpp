#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "bytes.hpp"
#include "codec.hpp"
#include "message.hpp"
#include "packet_error.hpp"

namespace corvane::proto {

constexpr std::size_t kFramePrefixSize = 4;

// Cuts a connection's byte stream into length-prefixed frames, with a bound
// on what a frame may announce. Once broken it stays broken.
class FrameReader {
public:
    struct NeedMore {};
    using Next = std::variant<Bytes, NeedMore, PacketError>;

    explicit FrameReader(std::uint64_t maximum) noexcept : maximum_(maximum) {}

    void push(ByteView bytes);
    Next next_frame();
    ByteView unread() const noexcept { return ByteView(buffer_).subspan(read_pos_); }
    bool has_unread() const noexcept { return error_.has_value() || read_pos_ < buffer_.size(); }

    // For tests of the buffer policy.
    std::size_t read_position() const noexcept { return read_pos_; }

private:
    void fail(PacketError e);

    Bytes buffer_;
    std::size_t read_pos_ = 0;
    std::uint64_t maximum_;
    std::optional<PacketError> error_;
};

// A frame holding one sealed stream packet, or nothing when sealing refuses.
std::optional<Bytes> build_frame(const Codec& codec, const Message& message, const Nonce& nonce);

}  // namespace corvane::proto

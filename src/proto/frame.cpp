/*
 * Splits a received byte stream into frames, each a 4-byte length followed by that many bytes, and
 * wraps one sealed stream packet in such a frame. FrameReader appends pushed bytes to one buffer
 * and returns frames from a read position, and keeps its first error to return on every later
 * call.
 */
#include "frame.hpp"

#include <algorithm>

namespace corvane::proto {

void FrameReader::fail(PacketError e) {
    error_ = e;
    // A broken reader holds nothing: the peer cannot make it buffer more.
    Bytes().swap(buffer_);
    read_pos_ = 0;
}

void FrameReader::push(ByteView bytes) {
    if (error_) return;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameReader::Next FrameReader::next_frame() {
    if (error_) return *error_;
    const std::size_t available = buffer_.size() - read_pos_;
    if (available < kFramePrefixSize) return NeedMore{};
    const std::uint32_t length = load_u32(buffer_.data() + read_pos_);
    // An oversized length fails as soon as its prefix arrives, before any of its body is buffered.
    if (length > maximum_) {
        fail(PacketError(PacketErrorKind::TooLarge));
        return *error_;
    }
    if (length < 4) {
        fail(PacketError(PacketErrorKind::Truncated));
        return *error_;
    }
    if (available - kFramePrefixSize < length) return NeedMore{};

    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(read_pos_ + kFramePrefixSize);
    Bytes frame(begin, begin + length);
    read_pos_ += kFramePrefixSize + length;

    // Compacting only once half the buffer is consumed means no byte is
    // moved more often than bytes are consumed.
    if (read_pos_ == buffer_.size()) {
        buffer_.clear();
        read_pos_ = 0;
    } else if (read_pos_ >= buffer_.size() / 2) {
        // E.g. with 100 bytes buffered and 60 read, the last 40 move to the front and the position
        // returns to 0.
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(read_pos_), buffer_.end(), buffer_.begin());
        buffer_.resize(buffer_.size() - read_pos_);
        read_pos_ = 0;
    }
    return frame;
}

std::optional<Bytes> build_frame(const Codec& codec, const Message& message, const Nonce& nonce) {
    // The four zero bytes hold the prefix's place. Seal appends the packet after them, and the
    // prefix is then filled with the packet's length.
    Bytes frame(kFramePrefixSize, 0);
    if (!codec.seal(PacketKind::Stream, std::span(&message, 1), nonce, frame)) return std::nullopt;
    store_u32(frame.data(), static_cast<std::uint32_t>(frame.size() - kFramePrefixSize));
    return frame;
}

}  // namespace corvane::proto

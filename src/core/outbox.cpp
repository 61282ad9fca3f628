// The outbox's packet nonces and the frames it queues on streams.
#include "core/outbox.hpp"

#include "proto/frame.hpp"

namespace corvane::core {

proto::Nonce Outbox::next_nonce() noexcept {
    proto::Nonce nonce{};
    // Without encryption the nonce stays all zero and no keystream is drawn.
    if (!codec_.encrypted()) return nonce;
    // The clock stamp goes in big-endian, most significant byte first: i = 0 shifts by 56.
    for (int i = 0; i < 8; ++i)
        nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(clock_ms_ >> (56 - 8 * i));
    keystream_.fill(std::span(nonce).subspan(8));
    return nonce;
}

bool Outbox::send_on_stream(StreamId id, const proto::Message& message) {
    // The nonce is drawn before the frame is built, so a failed build still spends it.
    auto frame = proto::build_frame(codec_, message, next_nonce());
    if (!frame) return false;
    effects_.push_back(effect::SendOnStream{id, std::move(*frame)});
    return true;
}

}  // namespace corvane::core

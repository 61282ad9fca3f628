// What the core sends: its effects for the network node, and the datagrams
// it seals, filled from the broadcast queue.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "core/broadcast_queue.hpp"
#include "core/fill_stop.hpp"
#include "core/io_records.hpp"
#include "core/nonce_stream.hpp"
#include "proto/codec.hpp"

namespace corvane::core {

// The working space of the datagram being assembled. It outlives each
// datagram so that sending one allocates nothing for it once the buffers
// have grown; every datagram starts by clearing what the last one left.
struct DatagramFill {
    // The messages, the given ones and then the broadcasts taken; they
    // borrow the queue's bytes until the datagram is sealed.
    std::vector<proto::Message> messages;
    // The broadcasts taken, with whether each counts only to a live member.
    std::vector<std::pair<BroadcastQueue::Handle, bool>> taken;
    FillStop stop;
};

// The core's way out: the codec, the queue of effects for the network node,
// the broadcast queue and the source of packet nonces.
class Outbox {
public:
    // The broadcast queue indexes names with `name_hasher`.
    Outbox(proto::Codec codec, std::span<const std::uint8_t, 32> keystream_seed, const NameHasher& name_hasher,
           std::uint64_t clock_ms) noexcept
        : codec_(std::move(codec)), broadcasts_(name_hasher), keystream_(keystream_seed), clock_ms_(clock_ms) {}

    proto::Codec& codec() noexcept { return codec_; }
    const proto::Codec& codec() const noexcept { return codec_; }
    BroadcastQueue& broadcasts() noexcept { return broadcasts_; }
    const BroadcastQueue& broadcasts() const noexcept { return broadcasts_; }
    std::deque<Effect>& effects() noexcept { return effects_; }
    DatagramFill& fill() noexcept { return fill_; }

    std::uint64_t clock_ms() const noexcept { return clock_ms_; }
    void set_clock_ms(std::uint64_t ms) noexcept { clock_ms_ = ms; }

    // Plaintext packets carry no nonce: 24 zero bytes. Sealed ones carry
    // the clock stamp and 16 keystream bytes.
    proto::Nonce next_nonce() noexcept;
    // Seals one message into a stream frame and queues it; false when
    // sealing refuses (the nonce is spent all the same).
    bool send_on_stream(StreamId id, const proto::Message& message);
    void push(Effect e) { effects_.push_back(std::move(e)); }

private:
    proto::Codec codec_;
    std::deque<Effect> effects_;
    BroadcastQueue broadcasts_;
    DatagramFill fill_;
    NonceStream keystream_;
    std::uint64_t clock_ms_;
};

}  // namespace corvane::core

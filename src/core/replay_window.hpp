// The replay window: which packet time stamps and nonces are taken once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "core/time.hpp"
#include "proto/bytes.hpp"
#include "proto/codec.hpp"

namespace corvane::core {

// Most nonces the window remembers: 3 MiB of keys.
constexpr std::size_t kReplayNonceCap = 131'072;
// Stamps further ahead of the local clock than this (about 34.8 years) are
// refused outright.
constexpr std::uint64_t kReplayMaxAheadMs = std::uint64_t{1} << 40;

// What the replay window says about a received packet before it is opened.
struct ReplayVerdict {
    enum class Kind : std::uint8_t {
        NotApplicable,  // no sealed packet, or the node runs in plaintext
        Stale,          // stamped below the cutoff
        Future,         // stamped too far ahead of the local clock
        Fresh,          // may be opened; `nonce` is the packet's nonce
    };

    Kind kind = Kind::NotApplicable;
    proto::Nonce nonce{};  // all zero unless `kind` is Fresh

    static constexpr ReplayVerdict not_applicable() noexcept { return {Kind::NotApplicable, {}}; }
    static constexpr ReplayVerdict stale() noexcept { return {Kind::Stale, {}}; }
    static constexpr ReplayVerdict future() noexcept { return {Kind::Future, {}}; }
    static constexpr ReplayVerdict fresh(const proto::Nonce& n) noexcept { return {Kind::Fresh, n}; }

    constexpr bool operator==(const ReplayVerdict&) const noexcept = default;
};

// Keeps the node from acting twice on one sealed packet, or on one stamped
// too long ago or absurdly far ahead, and runs the node's millisecond clock:
// protocol time plus an offset that only grows, because the node adopts
// every peer clock it sees ahead of its own.
//
// The core owns the protocol time `now` and its join state and passes them
// in; the window keeps no copy of them. `now` must never go back between
// calls (the core hands in the largest time seen so far).
//
// A window built for a plaintext node never refuses a packet and never
// changes: its offset and cutoff stay 0 and its set stays empty.
class ReplayWindow {
public:
    // The window is the larger of 2 x `tcp_timeout` (saturating) and 30 s.
    ReplayWindow(Duration tcp_timeout, Nanos now, bool encrypted) noexcept;

    // Judges a raw packet before it is opened. Changes nothing.
    // `join_pending`: the core has a join in progress; `joined`: a join has
    // ever succeeded.
    ReplayVerdict check(proto::ByteView packet, Nanos now, bool join_pending, bool joined) const noexcept;

    // Records the nonce of a packet that opened, with the verdict its check
    // gave, and pulls the clock forward to a newer peer stamp. Returns false
    // only for a nonce already seen; the caller counts that as a dropped
    // replay, as it counts Stale and Future verdicts. The caller sets its
    // outgoing stamp to `local_ms(now)` afterwards.
    [[nodiscard]] bool insert(const ReplayVerdict& verdict, Nanos now, bool join_pending, bool joined);

    // The clock step at the start of every core step: slides the cutoff
    // towards one window below the clock, at most half a window at a time,
    // and never lets it lag more than about eleven windows. `now` is the
    // core's protocol time after it moved (never earlier than the last call;
    // an earlier time changes nothing). The caller sets its outgoing stamp to
    // `local_ms(now)` afterwards.
    void advance(Nanos now);

    // The node's clock in milliseconds: `now` in whole milliseconds plus the
    // offset, saturating.
    std::uint64_t local_ms(Nanos now) const noexcept;

    Duration window() const noexcept { return window_; }
    std::uint64_t clock_offset() const noexcept { return clock_offset_; }
    std::uint64_t cutoff() const noexcept { return cutoff_; }
    std::size_t size() const noexcept { return nonces_.size(); }
    std::optional<Nanos> last_jump() const noexcept { return last_jump_; }
    Nanos last_now() const noexcept { return last_now_; }
    bool encrypted() const noexcept { return encrypted_; }

    // The window in whole milliseconds; 2^64 - 1 when it does not fit.
    std::uint64_t window_ms() const noexcept;
    // Ten windows in whole milliseconds (not ten times `window_ms`, which
    // would lose sub-millisecond parts); 2^64 - 1 when it does not fit.
    std::uint64_t ten_windows_ms() const noexcept;
    // About eleven windows: how far the cutoff may lag behind the clock.
    std::uint64_t floor_span_ms() const noexcept;

private:
    // Moves the cutoff up to `x` and forgets every nonce stamped below it.
    void raise_cutoff(std::uint64_t x);

    Duration window_;
    bool encrypted_;
    bool pruned_once_ = false;
    std::uint64_t clock_offset_ = 0;
    std::uint64_t cutoff_ = 0;
    Nanos last_now_;
    // Slide earned by earlier steps but still short of a whole millisecond.
    std::uint32_t slide_carry_ns_ = 0;
    std::optional<Nanos> last_jump_;
    // Ordered by bytes, hence by big-endian stamp first.
    std::set<proto::Nonce> nonces_;
};

}  // namespace corvane::core

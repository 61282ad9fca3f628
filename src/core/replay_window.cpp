// The replay window's time checks and its bounded set of seen nonces.
#include "core/replay_window.hpp"

#include <algorithm>
#include <limits>

namespace corvane::core {

namespace {

using U128 = unsigned __int128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kSealedMinSize = 48;
constexpr std::uint8_t kMagic0 = 'c';
constexpr std::uint8_t kMagic1 = 'v';
constexpr std::size_t kFlagsOffset = 3;
constexpr std::uint8_t kSealedFlag = 0x01;
constexpr std::size_t kNonceOffset = 8;
constexpr Duration kMinWindow = Duration::from_secs(30);

// A duration as an exact nanosecond count: the largest is about 2^94.
constexpr U128 exact_nanos(Duration d) noexcept { return U128{d.secs} * kNanosPerSecond + d.nanos; }

constexpr std::uint64_t clamp_u64(U128 v) noexcept { return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v); }

// Twice `d`, or the largest duration when that does not fit.
constexpr Duration doubled(Duration d) noexcept {
    const U128 ns = exact_nanos(d) * 2;
    if (ns / kNanosPerSecond > kU64Max) return {kU64Max, static_cast<std::uint32_t>(kNanosPerSecond - 1)};
    return {static_cast<std::uint64_t>(ns / kNanosPerSecond), static_cast<std::uint32_t>(ns % kNanosPerSecond)};
}

std::uint64_t stamp_of(const proto::Nonce& nonce) noexcept { return proto::load_u64(nonce.data()); }

// The smallest nonce carrying `stamp`: where the set splits at a cutoff.
proto::Nonce split_key(std::uint64_t stamp) noexcept {
    proto::Nonce key{};
    proto::store_u32(key.data(), static_cast<std::uint32_t>(stamp >> 32));
    proto::store_u32(key.data() + 4, static_cast<std::uint32_t>(stamp));
    return key;
}

}  // namespace

ReplayWindow::ReplayWindow(Duration tcp_timeout, Nanos now, bool encrypted) noexcept
    : window_(std::max(doubled(tcp_timeout), kMinWindow)), encrypted_(encrypted), last_now_(now) {}

std::uint64_t ReplayWindow::local_ms(Nanos now) const noexcept { return sat_add(now / kNanosPerMilli, clock_offset_); }

std::uint64_t ReplayWindow::window_ms() const noexcept { return clamp_u64(exact_nanos(window_) / kNanosPerMilli); }

std::uint64_t ReplayWindow::ten_windows_ms() const noexcept {
    const U128 ten = exact_nanos(window_) * 10;
    // Ten windows must still fit a duration (whole seconds in 64 bits).
    if (ten / kNanosPerSecond > kU64Max) return kU64Max;
    return clamp_u64(ten / kNanosPerMilli);
}

std::uint64_t ReplayWindow::floor_span_ms() const noexcept { return sat_add(ten_windows_ms(), window_ms()); }

ReplayVerdict ReplayWindow::check(proto::ByteView packet, Nanos now, bool join_pending, bool joined) const noexcept {
    if (!encrypted_ || packet.size() < kSealedMinSize || packet[0] != kMagic0 || packet[1] != kMagic1 ||
        (packet[kFlagsOffset] & kSealedFlag) == 0)
        return ReplayVerdict::not_applicable();

    proto::Nonce nonce;
    std::copy_n(packet.begin() + kNonceOffset, nonce.size(), nonce.begin());
    const std::uint64_t stamp = stamp_of(nonce);
    const std::uint64_t ahead = sat_sub(stamp, local_ms(now));

    if (ahead > kReplayMaxAheadMs) return ReplayVerdict::future();
    // A settled member that just followed a large jump refuses another one
    // for a window, so one runaway clock cannot keep dragging the cluster
    // forward. A joining node must follow whatever clock its cluster runs.
    if (last_jump_ && ahead > ten_windows_ms() && U128{sat_sub(now, *last_jump_)} < exact_nanos(window_) &&
        !join_pending && joined)
        return ReplayVerdict::future();
    if (stamp < cutoff_) return ReplayVerdict::stale();
    return ReplayVerdict::fresh(nonce);
}

bool ReplayWindow::insert(const ReplayVerdict& verdict, Nanos now, bool join_pending, bool joined) {
    if (!encrypted_ || verdict.kind != ReplayVerdict::Kind::Fresh) return true;
    const bool joining = join_pending || !joined;

    if (!nonces_.insert(verdict.nonce).second) return false;
    if (nonces_.size() > kReplayNonceCap) {
        // Give up the oldest stamp whole, so a later packet carrying it is
        // Stale rather than accepted a second time.
        const std::uint64_t oldest = stamp_of(*nonces_.begin());
        nonces_.erase(nonces_.begin());
        raise_cutoff(sat_add(oldest, 1));
    }

    // A window that does not fit in milliseconds saturates window_ms, which
    // turns every "clock minus one window" below into 0: no raise.
    const std::uint64_t stamp = stamp_of(verdict.nonce);
    const std::uint64_t local = local_ms(now);
    if (stamp > local) {
        const std::uint64_t diff = stamp - local;
        clock_offset_ = sat_add(clock_offset_, diff);
        if (diff > ten_windows_ms()) last_jump_ = now;
        const std::uint64_t pulled = local_ms(now);  // now equal to the stamp
        if (!pruned_once_ || joining) {
            pruned_once_ = true;
            raise_cutoff(sat_sub(pulled, window_ms()));
        }
        raise_cutoff(sat_sub(pulled, floor_span_ms()));
    } else if (!pruned_once_) {
        pruned_once_ = true;
        raise_cutoff(sat_sub(local, window_ms()));
    }
    return true;
}

void ReplayWindow::advance(Nanos now) {
    if (!encrypted_) return;
    const U128 elapsed = sat_sub(now, last_now_);
    const U128 step = std::min(elapsed, exact_nanos(window_) / 4);
    last_now_ = std::max(last_now_, now);

    const std::uint64_t local = local_ms(now);
    const std::uint64_t target = sat_sub(local, window_ms());
    // The slide is counted in whole milliseconds, but the part below one
    // millisecond is kept for the next step: a node stepped more often than
    // every half millisecond would otherwise never slide at all, and its
    // cutoff would drift back towards the eleven-window floor.
    const U128 slide_ns = step * 2 + slide_carry_ns_;
    slide_carry_ns_ = static_cast<std::uint32_t>(slide_ns % kNanosPerMilli);
    const std::uint64_t slide_ms = clamp_u64(slide_ns / kNanosPerMilli);
    raise_cutoff(std::min(sat_add(cutoff_, slide_ms), target));
    raise_cutoff(sat_sub(local, floor_span_ms()));
}

void ReplayWindow::raise_cutoff(std::uint64_t x) {
    if (x <= cutoff_) return;
    cutoff_ = x;
    nonces_.erase(nonces_.begin(), nonces_.lower_bound(split_key(x)));
}

}  // namespace corvane::core

// Suspicion timeouts that shrink as independent confirmations arrive.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/bytes_less.hpp"
#include "core/time.hpp"
#include "proto/bytes.hpp"

namespace corvane::core {

// log2(x) with 32 fractional bits, truncated; 0 for x = 0.
std::uint64_t log2fx(std::uint64_t x) noexcept;
// log10(x) with 32 fractional bits, truncated; 0 for x = 0.
std::uint64_t log10fx(std::uint64_t x) noexcept;

// The settings a suspicion timeout depends on, copied from the node's
// protocol settings.
struct SuspicionSettings {
    Duration probe_interval;
    std::uint32_t suspicion_mult = 0;
    std::uint32_t suspicion_max_mult = 0;
    std::uint32_t expected_confirmations = 0;
    bool dynamic_suspicion = false;
};

// One suspected member's timeout. It grows with the logarithm of the cluster
// size, starts long when other members are expected to confirm, and shrinks
// towards its minimum with every independent confirmation. All arithmetic
// saturates: absurd settings give a deadline of 2^64 - 1, never an error.
class Suspicion {
public:
    // A suspicion without any confirmer. `n` is the cluster size: the live
    // members plus the node itself.
    static Suspicion timeouts(const SuspicionSettings& settings, std::uint64_t n, Nanos start);
    // The same, with `accuser` as the first confirmer.
    static Suspicion accused_by(const SuspicionSettings& settings, std::uint64_t n, Nanos start,
                                proto::ByteView accuser);

    // Adds a confirmer and recomputes the deadline, still counted from
    // `start`, so it may now lie in the past. False, with nothing changed,
    // when `name` has confirmed before.
    bool confirm(proto::ByteView name);

    Nanos start() const noexcept { return start_; }
    Nanos deadline() const noexcept { return deadline_; }
    Duration min_timeout() const noexcept { return min_; }
    Duration max_timeout() const noexcept { return max_; }
    // Confirmations beyond the first confirmer after which the timeout is the minimum.
    std::uint32_t k() const noexcept { return k_; }
    // In the order they confirmed; the accuser first when there is one.
    const std::vector<proto::Bytes>& confirmers() const noexcept { return confirmers_; }

private:
    Suspicion(Nanos start, Duration min, Duration max, std::uint32_t k) noexcept;

    Nanos start_;
    Duration min_;
    Duration max_;
    std::uint32_t k_;
    Nanos deadline_;
    std::vector<proto::Bytes> confirmers_;
    // The same names, for a lookup that stays cheap in large clusters.
    std::set<proto::Bytes, BytesLess> seen_;
};

}  // namespace corvane::core

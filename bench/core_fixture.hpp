#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/core.hpp"
#include "proto/codec.hpp"
#include "tests/cpp/support/core_test_access.hpp"

namespace corvane::bench {

// A plaintext core on lan settings, with the member limits raised so that
// one node can hold the largest table the benchmarks ask for.
core::CoreConfig bench_config();
std::unique_ptr<core::Core> make_bench_core(core::CoreConfig config = bench_config());

// A fixed key for the index hash of tables built on their own.
core::NameHasher bench_name_hasher();

// The protocol time every benchmark runs at; the core never needs it to move.
constexpr core::Nanos kBenchNow = 5'000'000'000;

// One gossip round at kBenchNow; returns how many datagrams it sent, and
// drops them.
inline std::uint64_t gossip_and_count(core::CoreTestAccess& inside) {
    inside.gossip(kBenchNow);
    const std::uint64_t sent = inside.effects().size();
    inside.effects().clear();
    return sent;
}

// Member i of a synthetic cluster: a fixed-width name and an address of its
// own, so the address index grows with the table as in a real cluster.
proto::Bytes member_name(std::size_t i);
proto::SocketAddress member_address(std::size_t i);
std::uint64_t member_generation(std::size_t i) noexcept;

// Builds the datagrams a peer would send about members of a synthetic
// cluster, sealed by a codec like the bench core's.
class PacketMaker {
public:
    PacketMaker();

    // Alives for members [first, first + count), as many per datagram as fit.
    std::vector<proto::Bytes> alives(std::size_t first, std::size_t count, std::uint32_t incarnation) const;
    // The same for members named otherwise: names[i] stands for member i.
    std::vector<proto::Bytes> alives(std::span<const proto::Bytes> names, std::uint32_t incarnation) const;
    // One datagram with one Alive for member i.
    proto::Bytes alive(std::size_t i, std::uint32_t incarnation) const;
    // One datagram with the Ack of a probe.
    proto::Bytes ack(std::uint32_t seq) const;
    // One stream packet with a push-pull state that holds members
    // [0, count), each Alive at `incarnation`.
    proto::Bytes state(std::size_t count, std::uint32_t incarnation) const;
    // The same for members named otherwise: names[i] stands for member i.
    proto::Bytes state(std::span<const proto::Bytes> names, std::uint32_t incarnation) const;

private:
    proto::Bytes seal(const std::vector<proto::Message>& messages) const;
    // Member first + k named names[k].
    std::vector<proto::Bytes> alives_of(std::span<const proto::Bytes> names, std::size_t first,
                                        std::uint32_t incarnation) const;

    proto::Codec codec_;
    std::uint64_t room_;
};

// Feeds datagrams to the core, dropping what it emits after each one so
// that nothing but the core's own state stays behind.
void feed(core::Core& c, const std::vector<proto::Bytes>& packets);
void drain(core::Core& c);
// Drops the queued broadcasts about members [0, members) of the synthetic
// cluster; the own Alive stays.
void drop_member_broadcasts(core::Core& c, std::size_t members);
// The same for members named otherwise: names[i] stands for member i.
void drop_member_broadcasts(core::Core& c, std::span<const proto::Bytes> names);

// A core whose table holds `members` members, each at incarnation 1, with a
// queued Alive broadcast per member, as right after they all joined.
class FilledCore {
public:
    explicit FilledCore(std::size_t members, core::CoreConfig config = bench_config());

    core::Core& core() noexcept { return *core_; }
    std::size_t members() const noexcept { return incarnations_.size(); }
    const PacketMaker& packets() const noexcept { return maker_; }
    // The next, higher incarnation of member i, which the caller then sends.
    std::uint32_t bump(std::size_t i) noexcept { return ++incarnations_[i]; }
    // The Alive broadcast for member i at its current incarnation.
    core::MemberUpdate update(std::size_t i) const;
    // Queues an Alive again for every member whose broadcast retired.
    void refill_broadcasts();
    // Drops every member's queued broadcast (the own Alive stays).
    void empty_broadcasts();
    // False, with a reason, when the fill did not produce the table asked for.
    bool check(const char*& why) const;

private:
    PacketMaker maker_;
    std::unique_ptr<core::Core> core_;
    std::vector<std::uint32_t> incarnations_;
};

}  // namespace corvane::bench

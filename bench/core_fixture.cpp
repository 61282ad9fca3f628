/*
 * Builds the synthetic cluster the core benchmarks run on: a core on lan settings with raised
 * member limits, members whose name, address and generation all follow from an index, and sealed
 * Alive datagrams and push-pull states about them. PacketMaker seals with a codec made from the
 * same settings, so the bench core can open what it builds. FilledCore feeds one Alive per member
 * into a fresh core through feed, which drains effects and outputs after each datagram so that
 * only the core's own state is left. drop_member_broadcasts and refill_broadcasts then shape the
 * broadcast queue through CoreTestAccess.
 */
#include "core_fixture.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "core/presets.hpp"

namespace corvane::bench {

namespace {

// Room enough for the largest table plus the local node, and no per-packet
// cap on newcomers so that a fill datagram is taken whole.
constexpr std::uint64_t kMaxMembers = 1'000'000;

}  // namespace

core::CoreConfig bench_config() {
    core::CoreConfig c = core::preset_config(core::Preset::Lan);
    c.max_members = kMaxMembers;
    c.max_new_members_per_packet = kMaxMembers;
    // No periodic push-pull: the benchmarks that move time measure the probe
    // cycle, and a full-state exchange costs what the table holds by design.
    c.push_pull_interval = core::Duration::from_secs(1'000'000'000);
    return c;
}

// The identity and seeds are fixed, so every bench core starts alike; a refused configuration
// throws, which ends the program in main's memory pass instead of letting a benchmark run on no
// core.
std::unique_ptr<core::Core> make_bench_core(core::CoreConfig config) {
    core::LocalIdentity identity;
    identity.name = proto::Bytes{'b', 'e', 'n', 'c', 'h', '-', 's', 'e', 'l', 'f'};
    identity.address = proto::SocketAddress::v4({127, 0, 0, 1}, 7946);
    identity.generation = 1'700'000'000'000;
    const std::array<std::uint8_t, 32> keystream_seed{};
    auto made = core::Core::create(std::move(config), std::move(identity), kBenchNow, 42, keystream_seed);
    if (!made) throw std::runtime_error("the bench core's settings were refused");
    return std::move(*made);
}

// Tables built with this hasher index names the same way on every run.
core::NameHasher bench_name_hasher() {
    core::NameHasher::Key key{};
    key[0] = 42;
    return core::NameHasher(key);
}

// The zero-padded index gives a fixed width up to 999,999, e.g. i = 42 gives "member-000042";
// snprintf's return is the count of characters written, so no terminator is copied.
proto::Bytes member_name(std::size_t i) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "member-%06zu", i);
    return proto::Bytes(text, text + n);
}

proto::SocketAddress member_address(std::size_t i) {
    // Loopback addresses only: the core never sends, but nothing here
    // should name a host outside this machine either.
    const auto byte = [i](unsigned shift) { return static_cast<std::uint8_t>((i >> shift) & 0xff); };
    return proto::SocketAddress::v4({127, byte(16), byte(8), byte(0)}, 7946);
}

std::uint64_t member_generation(std::size_t i) noexcept { return 1'700'000'000'000 + i; }

namespace {

std::vector<proto::Bytes> member_names(std::size_t first, std::size_t count) {
    std::vector<proto::Bytes> names;
    names.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) names.push_back(member_name(i));
    return names;
}

}  // namespace

// The trial codec comes from bench_config, so packets match what make_bench_core's default
// settings accept; room_ is the payload room of one datagram under the same UDP limit.
PacketMaker::PacketMaker()
    : codec_([] {
          const core::CoreConfig c = bench_config();
          auto made = c.trial_codec();
          if (!made) throw std::runtime_error("the bench codec's settings were refused");
          return std::move(*made);
      }()),
      room_(core::datagram_room(bench_config().udp_max_payload, false)) {}

proto::Bytes PacketMaker::seal(const std::vector<proto::Message>& messages) const {
    proto::Bytes out;
    if (!codec_.seal(proto::PacketKind::Datagram, messages, proto::Nonce{}, out))
        throw std::runtime_error("a bench datagram could not be sealed");
    return out;
}

std::vector<proto::Bytes> PacketMaker::alives(std::size_t first, std::size_t count, std::uint32_t incarnation) const {
    return alives_of(member_names(first, count), first, incarnation);
}

std::vector<proto::Bytes> PacketMaker::alives(std::span<const proto::Bytes> names, std::uint32_t incarnation) const {
    return alives_of(names, 0, incarnation);
}

// Packs Alives greedily: an Alive whose framed size would push `used` past room_ first seals the
// batch so far. With room 1,400 and Alives of 60 bytes, 23 fit (1,380) and the 24th starts a new
// datagram. An Alive larger than room_ on its own is sealed alone, since flush skips an empty
// batch.
std::vector<proto::Bytes> PacketMaker::alives_of(std::span<const proto::Bytes> names, std::size_t first,
                                                 std::uint32_t incarnation) const {
    std::vector<proto::Message> batch;
    std::vector<proto::Bytes> packets;
    std::uint64_t used = 0;
    const auto flush = [&] {
        if (batch.empty()) return;
        packets.push_back(seal(batch));
        batch.clear();
        used = 0;
    };
    for (std::size_t k = 0; k < names.size(); ++k) {
        // Address and generation follow the member's index, not its place in `names`, so the same
        // member carries the same record in every packet set.
        const std::size_t i = first + k;
        proto::MemberRecord r;
        r.incarnation = incarnation;
        r.name = names[k];
        r.address = member_address(i);
        r.generation = member_generation(i);
        const std::uint64_t size = proto::framed_message_size(proto::Alive{r});
        if (used + size > room_) flush();
        batch.push_back(proto::Alive{r});
        used += size;
    }
    // Seals the last, partly filled batch; empty `names` give no packets.
    flush();
    return packets;
}

proto::Bytes PacketMaker::ack(std::uint32_t seq) const { return seal({proto::Ack{seq}}); }

proto::Bytes PacketMaker::state(std::size_t count, std::uint32_t incarnation) const {
    return state(member_names(0, count), incarnation);
}

proto::Bytes PacketMaker::state(std::span<const proto::Bytes> names, std::uint32_t incarnation) const {
    std::vector<proto::PushPullEntry> entries;
    entries.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        proto::MemberRecord r;
        r.incarnation = incarnation;
        r.name = names[i];
        r.address = member_address(i);
        r.generation = member_generation(i);
        entries.push_back({proto::MemberState::Alive, r});
    }
    // Sealed as a Stream packet, unlike the datagrams, for Core::on_stream_reply.
    const proto::Message message = proto::PushPullState{false, proto::PushPullEntries(entries)};
    proto::Bytes out;
    if (!codec_.seal(proto::PacketKind::Stream, std::span(&message, 1), proto::Nonce{}, out))
        throw std::runtime_error("a bench push-pull state could not be sealed");
    return out;
}

proto::Bytes PacketMaker::alive(std::size_t i, std::uint32_t incarnation) const {
    const proto::Bytes name = member_name(i);
    proto::MemberRecord r;
    r.incarnation = incarnation;
    r.name = name;
    r.address = member_address(i);
    r.generation = member_generation(i);
    return seal({proto::Alive{r}});
}

// Effects first, then outputs, each until empty, so nothing queued grows across benchmark
// iterations.
void drain(core::Core& c) {
    while (c.next_effect()) {
    }
    while (c.next_output()) {
    }
}

// Every packet comes from member 0's address at kBenchNow, so time never moves during a fill.
void feed(core::Core& c, const std::vector<proto::Bytes>& packets) {
    const proto::SocketAddress peer = member_address(0);
    for (const auto& p : packets) {
        c.on_datagram(kBenchNow, peer, p);
        drain(c);
    }
}

// Every incarnation starts at 1 to match the fill's Alives; members() is the length of this
// vector, so it never changes after construction.
FilledCore::FilledCore(std::size_t members, core::CoreConfig config)
    : core_(make_bench_core(std::move(config))), incarnations_(members, 1) {
    feed(*core_, maker_.alives(0, members, 1));
}

core::MemberUpdate FilledCore::update(std::size_t i) const {
    // Carries incarnations_[i], so after bump() it outranks what the table holds.
    return core::update::Alive{member_name(i), {}, member_address(i), member_generation(i), incarnations_[i], 1, 1};
}

void drop_member_broadcasts(core::Core& c, std::size_t members) { drop_member_broadcasts(c, member_names(0, members)); }

void drop_member_broadcasts(core::Core& c, std::span<const proto::Bytes> names) {
    // An update too large for any datagram removes the member's queued
    // broadcast, which is the quickest way to the empty queue that gossip
    // leaves behind in the end.
    const proto::Bytes oversized(c.config().udp_max_payload, 'x');
    core::CoreTestAccess inside{c};
    for (std::size_t i = 0; i < names.size(); ++i)
        inside.queue_broadcast(
            core::update::Alive{names[i], oversized, member_address(i), member_generation(i), 1, 1, 1}, false);
}

void FilledCore::empty_broadcasts() { drop_member_broadcasts(*core_, members()); }

// Walks every member and looks each up by name, so a refill costs the table size; callers do it
// outside the timed part.
void FilledCore::refill_broadcasts() {
    for (std::size_t i = 0; i < members(); ++i)
        if (!core_->broadcasts().contains(member_name(i)))
            core::CoreTestAccess{*core_}.queue_broadcast(update(i), false);
}

bool FilledCore::check(const char*& why) const {
    if (core_->table().size() != members()) {
        why = "the fill left the table short of the members asked for";
        return false;
    }
    // The extra one is the local node's own Alive, which the fill leaves queued.
    if (core_->broadcasts().size() != members() + 1) {
        why = "the fill did not leave one queued broadcast per member";
        return false;
    }
    return true;
}

}  // namespace corvane::bench

// Datagram assembly: every datagram the core sends leaves through
// send_datagram, which piggybacks queued broadcasts up to the byte budget.
#include <algorithm>

#include "core/core.hpp"

namespace corvane::core {

namespace {

// The smallest possible message: a Suspect with one-byte names and no
// generation. Below this much room no broadcast can fit.
constexpr std::uint64_t kSmallestMessage = 10;

}  // namespace

MemberUpdate Core::own_alive() const {
    return update::Alive{local_.name,        local_.meta,        local_.address,    local_.generation,
                         local_.incarnation, local_.version_min, local_.version_max};
}

std::uint32_t Core::transmit_limit() const noexcept {
    // The number of decimal digits of live + 1, that is ceil(log10(live + 2)).
    std::uint64_t digits = 1;
    for (std::uint64_t v = sat_add(table_.live(), 1); v >= 10; v /= 10) ++digits;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sat_mul(config_.retransmit_mult, digits), UINT32_MAX));
}

void Core::queue_broadcast(MemberUpdate update, bool only_live) {
    const std::uint64_t size = proto::framed_message_size(to_message(update));
    if (size > datagram_room(config_.udp_max_payload, outbox_.codec().encrypted())) {
        outbox_.broadcasts().erase_name(update_name(update));
        ++stats_.gossip_too_large;
        return;
    }
    outbox_.broadcasts().insert(std::move(update), static_cast<std::uint32_t>(size), only_live);
}

bool Core::may_send_to(const SocketAddress& to) const noexcept {
    if (outbox_.codec().encrypted()) return true;
    // In plaintext anyone can forge a sender, so the node only talks to
    // addresses it knows, or that the datagram being handled announced.
    if (table_.has_address(to)) return true;
    return std::find(announced_.begin(), announced_.end(), to) != announced_.end();
}

bool Core::send_datagram(const SocketAddress& to, bool dest_live, std::span<const proto::Message> messages,
                         bool piggyback, std::uint32_t limit) {
    if (!may_send_to(to)) return false;
    std::uint64_t own = 0;
    for (const auto& m : messages) own += proto::framed_message_size(m);
    if (!piggyback && messages.empty()) return false;

    BroadcastQueue& queue = outbox_.broadcasts();
    DatagramFill& fill = outbox_.fill();
    fill.messages.assign(messages.begin(), messages.end());
    fill.taken.clear();
    if (piggyback) {
        std::uint64_t room = sat_sub(datagram_room(config_.udp_max_payload, outbox_.codec().encrypted()), own);
        fill.stop.start(queue.size_counts());
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            // Once no entry not yet reached would fit, stopping changes
            // nothing but the cost of a datagram over a long queue.
            if (room < kSmallestMessage || !fill.stop.any_fits(room)) break;
            const BroadcastEntry& entry = (*it).second;
            if (entry.size > room) continue;
            room -= entry.size;
            fill.taken.emplace_back(it.handle(), entry.only_live);
            fill.messages.push_back(to_message(entry.update));
            fill.stop.take(entry.size);
        }
        fill.stop.finish();
        if (messages.empty() && fill.taken.empty()) return false;
    }

    Bytes packet;
    const bool sealed =
        outbox_.codec().seal(proto::PacketKind::Datagram, fill.messages, outbox_.next_nonce(), packet).ok();
    fill.messages.clear();
    if (!sealed) return false;

    if (piggyback) {
        for (const auto& [handle, only_live] : fill.taken) {
            if (!dest_live && only_live) continue;
            queue.count_transmission(handle);
        }
        queue.retire(limit);
    }
    outbox_.push(effect::SendDatagram{std::move(packet), to});
    return true;
}

void Core::gossip(Nanos now) {
    if (outbox_.broadcasts().empty()) return;
    // The targets are the live members and the recently dead, in name
    // order: the Dead members less those dead for too long.
    std::vector<const Member*> long_dead;
    for (const Member* m : table_.all_in(kDeadOnly))
        if (!is_gossip_target(*m, now, config_.gossip_to_the_dead)) long_dead.push_back(m);
    const auto picked = table_.choose(kLiveStates | kDeadOnly, config_.gossip_nodes, rng_, long_dead);

    struct Target {
        SocketAddress address;
        bool live;
    };
    std::vector<Target> chosen;
    chosen.reserve(picked.size());
    for (const Member* m : picked) chosen.push_back({m->address, is_live(m->state)});
    const std::uint32_t limit = transmit_limit();
    for (const auto& t : chosen)
        if (!send_datagram(t.address, t.live, {}, true, limit)) break;
}

}  // namespace corvane::core

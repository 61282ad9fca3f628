#include "core/broadcast_queue.hpp"

namespace corvane::core {

MemberUpdate update_from_alive(const proto::MemberRecord& r) {
    return update::Alive{r.name, r.meta, r.address, r.generation, r.incarnation, r.version_min, r.version_max};
}

MemberUpdate update_from_suspect(const proto::Suspect& s) {
    return update::Suspect{s.member, s.from, s.generation, s.incarnation};
}

proto::Message to_message(const MemberUpdate& u) noexcept {
    if (const auto* a = std::get_if<update::Alive>(&u))
        return proto::Alive{
            {a->incarnation, a->name, a->address, a->meta, a->version_min, a->version_max, a->generation}};
    if (const auto* s = std::get_if<update::Suspect>(&u))
        return proto::Suspect{s->incarnation, s->name, s->from, s->generation};
    const auto& d = std::get<update::Dead>(u);
    return proto::Dead{d.incarnation, d.name, d.from, d.generation};
}

ByteView update_name(const MemberUpdate& u) noexcept {
    return std::visit([](const auto& x) { return x.name.view(); }, u);
}

void BroadcastQueue::count_size(std::uint64_t size, int delta) {
    if (delta > 0) {
        ++sizes_[size];
    } else if (auto it = sizes_.find(size); it != sizes_.end() && --it->second == 0) {
        sizes_.erase(it);
    }
}

std::uint64_t BroadcastQueue::count_at_most(std::uint64_t room) const noexcept {
    std::uint64_t n = 0;
    for (auto it = sizes_.begin(); it != sizes_.end() && it->first <= room; ++it) n += it->second;
    return n;
}

void BroadcastQueue::insert(MemberUpdate update, std::uint64_t size, bool only_live) {
    const Key key{0, next_id_++};
    if (auto it = by_name_.find(update_name(update)); it != by_name_.end()) {
        count_size(it->second->second.size, -1);
        // The index's key views the old entry's name: it is taken out before
        // that entry goes, and put back viewing the new one.
        auto index = by_name_.extract(it);
        entries_.erase(index.mapped());
        const auto placed = entries_.emplace(key, BroadcastEntry{std::move(update), size, only_live}).first;
        index.key() = update_name(placed->second.update);
        index.mapped() = placed;
        by_name_.insert(std::move(index));
    } else {
        const auto placed = entries_.emplace(key, BroadcastEntry{std::move(update), size, only_live}).first;
        by_name_.emplace(update_name(placed->second.update), placed);
    }
    count_size(size, +1);
}

void BroadcastQueue::erase_name(ByteView name) {
    const auto it = by_name_.find(name);
    if (it == by_name_.end()) return;
    const Entries::iterator entry = it->second;
    by_name_.erase(it);
    count_size(entry->second.size, -1);
    entries_.erase(entry);
}

void BroadcastQueue::count_transmission(const Key& key) {
    auto node = entries_.extract(key);
    if (node.empty()) return;
    const std::uint32_t sent = node.key().first == UINT32_MAX ? UINT32_MAX : node.key().first + 1;
    node.key() = Key{sent, key.second};
    const auto placed = entries_.insert(std::move(node)).position;
    by_name_.find(update_name(placed->second.update))->second = placed;
}

void BroadcastQueue::retire(std::uint32_t limit) {
    while (!entries_.empty()) {
        auto last = std::prev(entries_.end());
        if (last->first.first < limit) break;
        by_name_.erase(update_name(last->second.update));
        count_size(last->second.size, -1);
        entries_.erase(last);
    }
}

}  // namespace corvane::core

#include "core/member_table.hpp"

#include <algorithm>
#include <tuple>

namespace corvane::core {

bool AddressLess::operator()(const SocketAddress& a, const SocketAddress& b) const noexcept {
    return std::tie(a.family, a.ip, a.port, a.flow_info, a.scope_id) <
           std::tie(b.family, b.ip, b.port, b.flow_info, b.scope_id);
}

std::uint64_t MemberTable::address_count(const SocketAddress& a) const noexcept {
    const auto it = by_address_.find(a);
    return it == by_address_.end() ? 0 : it->second;
}

Member* MemberTable::find(ByteView name) noexcept {
    const auto it = members_.find(name);
    return it == members_.end() ? nullptr : &it->second;
}

const Member* MemberTable::find(ByteView name) const noexcept {
    const auto it = members_.find(name);
    return it == members_.end() ? nullptr : &it->second;
}

Member& MemberTable::insert(Member member) {
    ++version_;
    ++by_address_[member.address];
    if (is_live(member.state)) ++live_;
    new_names_.push_back(member.name);
    Bytes key = member.name;
    return members_.insert_or_assign(std::move(key), std::move(member)).first->second;
}

void MemberTable::remove(ByteView name) {
    const auto it = members_.find(name);
    if (it == members_.end()) return;
    ++version_;
    const auto addr = by_address_.find(it->second.address);
    if (addr != by_address_.end() && --addr->second == 0) by_address_.erase(addr);
    members_.erase(it);
}

Member& MemberTable::set_state(Member& member, MemberState state, std::uint32_t incarnation, Nanos now) {
    ++version_;
    const bool was_live = is_live(member.state);
    if (was_live && !is_live(state)) --live_;
    if (!was_live && is_live(state)) {
        ++live_;
        new_names_.push_back(member.name);
    }
    if (state != member.state) member.state_changed = now;
    member.state = state;
    member.incarnation = incarnation;
    return member;
}

bool is_gossip_target(const Member& m, Nanos now, Duration gossip_to_the_dead) noexcept {
    switch (m.state) {
        case MemberState::Alive:
        case MemberState::Suspect:
            return true;
        case MemberState::Dead:
            return sat_sub(now, m.state_changed) < gossip_to_the_dead.as_nanos();
        case MemberState::Left:
            return false;
    }
    return false;
}

}  // namespace corvane::core

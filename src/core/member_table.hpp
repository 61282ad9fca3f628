#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/member.hpp"

namespace corvane::core {

// Orders socket addresses for the address index; any total order serves.
struct AddressLess {
    bool operator()(const SocketAddress& a, const SocketAddress& b) const noexcept;
};

// Every other known member, by name as bytes, with the live count, the
// number of members per address and the probe order.
class MemberTable {
public:
    using Members = std::map<Bytes, Member, BytesLess>;

    const Members& members() const noexcept { return members_; }
    std::size_t size() const noexcept { return members_.size(); }
    std::uint64_t live() const noexcept { return live_; }
    bool has_address(const SocketAddress& a) const noexcept { return by_address_.contains(a); }
    std::uint64_t address_count(const SocketAddress& a) const noexcept;

    Member* find(ByteView name) noexcept;
    const Member* find(ByteView name) const noexcept;

    // A new member, whose name is not in the table yet; new members always
    // enter Alive.
    Member& insert(Member member);
    // Removes a member. Only Dead and Left members are ever reaped, so the
    // live count does not change.
    void remove(ByteView name);
    // Records a change to a member made outside set_state, so readers of
    // the table know to look again.
    void touch() noexcept { ++version_; }
    // Rises with every change to the table or a member in it.
    std::uint64_t version() const noexcept { return version_; }
    // Sets state and incarnation of a member that exists, keeping the live
    // count and the names waiting for the probe order in step.
    Member& set_state(Member& member, MemberState state, std::uint32_t incarnation, Nanos now);

    // The probe cycle's bookkeeping.
    std::vector<Bytes>& probe_order() noexcept { return probe_order_; }
    std::size_t& probe_cursor() noexcept { return probe_cursor_; }
    std::vector<Bytes> take_new_names() noexcept { return std::exchange(new_names_, {}); }
    void clear_new_names() noexcept { new_names_.clear(); }
    const std::vector<Bytes>& new_names() const noexcept { return new_names_; }

private:
    Members members_;
    std::map<SocketAddress, std::uint64_t, AddressLess> by_address_;
    std::uint64_t live_ = 0;
    std::uint64_t version_ = 0;
    std::vector<Bytes> probe_order_;
    std::size_t probe_cursor_ = 0;
    std::vector<Bytes> new_names_;
};

// Whether a gossip round may go to a member: live ones, and Dead ones for a
// while after their death.
bool is_gossip_target(const Member& m, Nanos now, Duration gossip_to_the_dead) noexcept;

}  // namespace corvane::core

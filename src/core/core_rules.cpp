// The member rules: which claim about a member wins, by generation and
// incarnation, and how the node answers claims about itself.
#include "core/core.hpp"

namespace corvane::core {

namespace {

// Members hold owned Bytes, so each field taken from a message view is copied.
Bytes copy(ByteView b) { return Bytes(b.begin(), b.end()); }

// A generation one past `gen` that is never 0, the value for "unknown".
std::uint64_t generation_after(std::uint64_t gen) noexcept { return gen + 1 == 0 ? 1 : gen + 1; }

}  // namespace

void Core::raise_local_health(std::uint64_t by) noexcept {
    // This does nothing unless local health is enabled. Otherwise it is a saturating add, then a
    // clamp. For example, with a maximum of 8, a health of 7 raised by 1 becomes 8, and raising
    // again keeps it at 8.
    if (!config_.local_health) return;
    local_health_ =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sat_add(local_health_, by), config_.awareness_max));
}

bool Core::is_local_address(const SocketAddress& a) const noexcept {
    // Scope and flow label do not travel on the wire, so the node's own
    // address comes back without them.
    return local_.address.same_endpoint(a);
}

// Another generation of this node's name was claimed: answer with one past
// it, at an incarnation above the claim's.
void Core::take_generation_past(std::uint32_t inc, std::uint64_t gen) {
    // generation_after never yields 0. The incarnation is raised only when the claim's is not
    // older than the node's. With local 5, a claim at 3 keeps 5, and a claim at 9 gives 10.
    local_.generation = generation_after(gen);
    identity_.generation = local_.generation;
    if (not_older32(inc, local_.incarnation)) local_.incarnation = inc + 1;
    ++stats_.refutations;
    queue_own_alive();
}

// A claim about this node at `inc`: answer it with a higher incarnation.
void Core::take_incarnation_past(std::uint32_t inc) {
    // Set rather than incremented, so the new incarnation is exactly one above the claim.
    local_.incarnation = inc + 1;
    ++stats_.refutations;
    queue_own_alive();
}

// With conflicting generations, the newer generation decides. A claim about an older generation
// only makes the node re-announce itself. Within one generation, a claim the node's incarnation
// already beats is answered the same way. Otherwise health rises by one and the incarnation moves
// past the claim. A node that has left changes health but sends nothing.
void Core::refute(std::uint32_t inc, std::uint64_t gen) {
    if (generations_conflict(local_.generation, gen)) {
        if (!newer64(gen, local_.generation)) {
            if (!has_left()) queue_own_alive();
            return;
        }
        if (!has_left()) take_generation_past(inc, gen);
        return;
    }
    if (newer32(local_.incarnation, inc)) {
        if (!has_left()) queue_own_alive();
        return;
    }
    raise_local_health(1);
    if (!has_left()) take_incarnation_past(inc);
}

void Core::start_suspicion(Member& member, std::uint32_t incarnation, std::optional<ByteView> accuser) {
    // The cluster size is read before the state change. A Suspicion replaces any earlier one: it
    // is accuser-based when an accuser is given and timeout-only otherwise, as merge_state does.
    // The counter and event fire only on Alive to Suspect.
    const bool was_alive = member.state == MemberState::Alive;
    const std::uint64_t n = cluster_size();
    table_.set_state(member, MemberState::Suspect, incarnation, now_);
    suspicions_.insert_or_assign(member.name, accuser ? Suspicion::accused_by(suspicion_settings(), n, now_, *accuser)
                                                      : Suspicion::timeouts(suspicion_settings(), n, now_));
    if (was_alive) {
        ++stats_.suspicions;
        emit(output::MemberSuspect{MemberInfo::of(member)});
    }
}

// A suspicion of this node is answered by refute. Unknown members and other generations are
// ignored.
void Core::on_suspect(const proto::Suspect& m) {
    if (proto::bytes_equal(m.member, local_.name)) {
        refute(m.incarnation, m.generation);
        return;
    }
    Member* member = table_.find(m.member);
    if (!member || generations_conflict(member->generation, m.generation)) return;
    // An already suspected member restarts suspicion at a higher incarnation. At the same
    // incarnation the claim counts as a confirmation by `from`, and it is rebroadcast only when
    // confirm returns true.
    if (member->state == MemberState::Suspect) {
        if (newer32(m.incarnation, member->incarnation)) {
            start_suspicion(*member, m.incarnation, m.from);
            queue_broadcast(update_from_suspect(m), false);
        } else if (m.incarnation == member->incarnation) {
            auto it = suspicions_.find(m.member);
            if (it != suspicions_.end() && it->second.confirm(m.from)) queue_broadcast(update_from_suspect(m), false);
        }
        return;
    }
    // An Alive member is suspected at an equal or higher incarnation. Dead and Left members ignore
    // suspicions.
    if (member->state == MemberState::Alive && not_older32(m.incarnation, member->incarnation)) {
        start_suspicion(*member, m.incarnation, m.from);
        queue_broadcast(update_from_suspect(m), false);
    }
}

void Core::on_dead(const proto::Dead& m) {
    if (proto::bytes_equal(m.member, local_.name)) {
        refute(m.incarnation, m.generation);
        return;
    }
    Member* member = table_.find(m.member);
    // Only live members of the same generation change, and only when their incarnation is not
    // newer than the claim's.
    if (!member || !is_live(member->state) || generations_conflict(member->generation, m.generation) ||
        newer32(member->incarnation, m.incarnation))
        return;
    // An accuser equal to the member means the member announced its own departure. For example,
    // Dead{inc 4, member X, from X} marks X as Left, not Dead.
    const bool leave = proto::bytes_equal(m.from, m.member);
    table_.set_state(*member, leave ? MemberState::Left : MemberState::Dead, m.incarnation, now_);
    suspicions_.erase(member->name);
    if (leave)
        emit(output::MemberLeft{MemberInfo::of(*member)});
    else
        emit(output::MemberDead{MemberInfo::of(*member)});
    // The claim is rebroadcast unchanged so it keeps spreading.
    queue_broadcast(update::Dead{m.member, m.from, m.generation, m.incarnation}, false);
}

void Core::on_alive(const proto::MemberRecord& r, std::uint64_t& budget) {
    if (proto::bytes_equal(r.name, local_.name)) {
        // The node's own name at another address is reported as a conflict and is never refuted.
        if (!is_local_address(r.address)) {
            ++stats_.name_conflicts;
            emit(output::NameConflict{MemberInfo::of(local_), r.address});
            return;
        }
        // An Alive for this node is refuted only when it claims more than
        // the node said itself; unlike a Suspect or Dead, it costs no health.
        if (has_left()) return;
        // Only a newer generation of the node's own name is answered. An older one is ignored
        // without re-announcing.
        if (generations_conflict(local_.generation, r.generation)) {
            if (newer64(r.generation, local_.generation)) take_generation_past(r.incarnation, r.generation);
            return;
        }
        if (newer32(r.incarnation, local_.incarnation)) take_incarnation_past(r.incarnation);
        return;
    }

    Member* member = table_.find(r.name);
    if (!member) {
        // A new member needs budget left and is refused once the table holds max_members − 1
        // entries.
        if (budget == 0 || sat_add(table_.size(), 1) >= config_.max_members) {
            ++stats_.members_refused;
            return;
        }
        --budget;
        Member fresh;
        fresh.name = copy(r.name);
        fresh.meta = copy(r.meta);
        fresh.address = r.address;
        fresh.generation = r.generation;
        fresh.incarnation = r.incarnation;
        fresh.state = MemberState::Alive;
        fresh.state_changed = now_;
        fresh.version_min = r.version_min;
        fresh.version_max = r.version_max;
        // The event is built before `fresh` is moved into the table.
        emit(output::MemberJoined{MemberInfo::of(fresh)});
        table_.insert(std::move(fresh));
        queue_broadcast(update_from_alive(r), false);
        return;
    }

    // A newer generation always wins. Within one generation, the incarnation must be strictly
    // newer.
    bool by_generation = false;
    if (generations_conflict(member->generation, r.generation)) {
        if (!newer64(r.generation, member->generation)) return;
        by_generation = true;
    } else if (!newer32(r.incarnation, member->incarnation)) {
        // Not newer; but an equal claim may teach a generation we lacked.
        if (r.generation != 0 && member->generation == 0 && r.incarnation == member->incarnation &&
            r.address == member->address && is_live(member->state)) {
            // Only an equal claim at the same address about a live member whose generation was 0,
            // meaning unknown, teaches the generation.
            member->generation = r.generation;
            table_.touch();
        }
        return;
    }

    // A newer claim from a different address is reported as a conflict and leaves the entry as it
    // was.
    if (r.address != member->address) {
        ++stats_.name_conflicts;
        emit(output::NameConflict{MemberInfo::of(*member), r.address});
        return;
    }

    const MemberState old_state = member->state;
    if (by_generation) {
        // A newer generation is a restart. The old identity is captured first, reported as Left if
        // it was live, then the member is reported as Joined anew.
        MemberInfo old_info = MemberInfo::of(*member);
        table_.set_state(*member, MemberState::Alive, r.incarnation, now_);
        member->state_changed = now_;
        member->generation = r.generation;
        member->meta = copy(r.meta);
        member->version_min = r.version_min;
        member->version_max = r.version_max;
        suspicions_.erase(member->name);
        ++stats_.restarts;
        if (is_live(old_state)) {
            old_info.state = MemberState::Left;
            emit(output::MemberLeft{std::move(old_info)});
        }
        emit(output::MemberJoined{MemberInfo::of(*member)});
        queue_broadcast(update_from_alive(r), false);
        return;
    }

    std::optional<Bytes> previous_meta;
    // previous_meta is set only when the metadata really differs, so MemberUpdated fires only on a
    // change.
    if (!proto::bytes_equal(member->meta, r.meta)) previous_meta = member->meta;
    table_.set_state(*member, MemberState::Alive, r.incarnation, now_);
    member->meta = copy(r.meta);
    member->version_min = r.version_min;
    member->version_max = r.version_max;
    // A claim without a generation, meaning 0, keeps the one already known.
    if (r.generation != 0) member->generation = r.generation;
    suspicions_.erase(member->name);
    // Dead or Left becomes Joined. Suspect becomes Recovered and falls through, so changed
    // metadata also emits Updated. Alive emits only Updated.
    switch (old_state) {
        case MemberState::Dead:
        case MemberState::Left:
            emit(output::MemberJoined{MemberInfo::of(*member)});
            break;
        case MemberState::Suspect:
            emit(output::MemberRecovered{MemberInfo::of(*member)});
            [[fallthrough]];
        case MemberState::Alive:
            if (previous_meta) emit(output::MemberUpdated{MemberInfo::of(*member), std::move(*previous_meta)});
            break;
    }
    queue_broadcast(update_from_alive(r), false);
}

}  // namespace corvane::core

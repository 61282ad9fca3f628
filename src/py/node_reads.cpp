// Node reads made into Python values: the published member list, a member,
// the bound address, the counters and the key ids.

#include "py/node_reads.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "net/stats.hpp"
#include "proto/key.hpp"
#include "py/member_tuple.hpp"
#include "py/text.hpp"

namespace corvane::py {

namespace {

// The parts of one published list, kept with the list itself so that its
// address cannot be reused by another list while they are kept. Never
// changed once built.
struct MembersEntry {
    std::shared_ptr<const std::vector<core::MemberInfo>> snapshot;
    std::vector<MemberValues> live;
};

// The entry members() last built; only threads holding the interpreter
// lock touch the slot. A call holds its own reference to the entry it
// reads: making Python objects can run the garbage collector, whose
// finalisers may read another node's members() (here or on a thread they
// hand the lock to) and replace the slot under the outer call.
std::shared_ptr<const MembersEntry>& members_slot() {
    // Never destroyed: its references must not be dropped after the
    // interpreter has gone.
    static auto* slot = new std::shared_ptr<const MembersEntry>();
    return *slot;
}

}  // namespace

Ref members_list(const net::NodeHandle& node) {
    // No copy of the list: the published one is shared, and while it stays
    // published its Python values are made only once.
    auto snapshot = node.member_snapshot();
    std::shared_ptr<const MembersEntry> entry = members_slot();
    if (!entry || entry->snapshot != snapshot) {
        auto built = std::make_shared<MembersEntry>();
        built->live.reserve(snapshot->size());
        for (const auto& info : *snapshot) {
            if (!core::is_live(info.state)) continue;
            auto values = member_values(info);
            if (!values) return {};
            built->live.push_back(std::move(*values));
        }
        built->snapshot = std::move(snapshot);
        entry = std::move(built);
        members_slot() = entry;
    }
    const std::vector<MemberValues>& live = entry->live;
    Ref list(PyList_New(static_cast<Py_ssize_t>(live.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < live.size(); ++i) {
        Ref item = member_tuple(live[i]);
        if (!item) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

Ref member_named(const net::NodeHandle& node, std::string_view name) {
    auto found = node.member(proto::as_bytes(name));
    if (!found) return Ref::borrow(Py_None);
    return member_tuple(*found);
}

Ref local_member(const net::NodeHandle& node) { return member_tuple(node.local()); }

Ref local_addr_text(const net::NodeHandle& node) { return strict_text(node.local_addr().to_string()); }

Ref stats_dict(const net::NodeHandle& node) {
    const auto values = net::stat_values(node.stats());
    Ref dict(PyDict_New());
    if (!dict) return {};
    for (std::size_t i = 0; i < net::kStatCount; ++i) {
        Ref key = strict_text(net::kStatNames[i]);
        if (!key) return {};
        Ref value(PyLong_FromUnsignedLongLong(values[i]));
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return {};
    }
    return dict;
}

Ref key_id_texts(const net::NodeHandle& node) {
    const auto ids = node.key_ids();
    Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Ref item = strict_text(proto::format_key_id(ids[i]));
        if (!item) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

Ref closed_flag(const net::NodeHandle& node) { return Ref::borrow(node.is_closed() ? Py_True : Py_False); }

std::shared_ptr<EventStream> new_event_stream(net::NodeHandle& node) {
    return std::make_shared<EventStream>(node.subscribe());
}

}  // namespace corvane::py

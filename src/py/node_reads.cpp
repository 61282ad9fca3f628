#include "py/node_reads.hpp"

#include <cstddef>
#include <string>

#include "net/stats.hpp"
#include "proto/key.hpp"
#include "py/event_values.hpp"

namespace corvane::py {

namespace {

// What members() makes of one live entry of a published list and can use
// again while that list stays published: Python values that never change.
// The tuple and the metadata list are made anew on every call, since a
// caller may change its list.
struct MemberParts {
    Ref name, address, incarnation, generation;
    std::vector<Ref> meta;  // (key, value) tuples
    long state = 0;
};

// The parts of one published list, kept with the list itself so that its
// address cannot be reused by another list while they are kept. Never
// changed once built.
struct MembersEntry {
    std::shared_ptr<const std::vector<core::MemberInfo>> snapshot;
    std::vector<MemberParts> live;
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

Ref utf8_text(proto::ByteView bytes) {
    // Names and metadata arrive checked as UTF-8; a stray byte still must
    // not make the whole list unreadable.
    return Ref(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()),
                                    "replace"));
}

bool make_parts(const core::MemberInfo& info, MemberParts& out) {
    out.state = static_cast<long>(info.state);
    if (!(out.name = utf8_text(info.name))) return false;
    if (!(out.address = address_text(info.address))) return false;
    if (!(out.incarnation = Ref(PyLong_FromUnsignedLong(info.incarnation)))) return false;
    if (!info.meta.empty()) {
        // One pass over the validated pairs, no intermediate copy.
        Ref pairs = meta_list(meta_pairs(info.meta));
        if (!pairs) return false;
        const Py_ssize_t n = PyList_Size(pairs.get());
        out.meta.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.meta.push_back(Ref::borrow(PyList_GetItem(pairs.get(), i)));
    }
    return static_cast<bool>(out.generation = Ref(PyLong_FromUnsignedLongLong(info.generation)));
}

Ref member_tuple_of(const MemberParts& p) {
    Ref meta(PyList_New(static_cast<Py_ssize_t>(p.meta.size())));
    if (!meta) return {};
    for (std::size_t i = 0; i < p.meta.size(); ++i)
        PyList_SetItem(meta.get(), static_cast<Py_ssize_t>(i), Ref(p.meta[i]).release());
    Ref state(PyLong_FromLong(p.state));
    if (!state) return {};
    Ref tuple(PyTuple_New(6));
    if (!tuple) return {};
    PyObject* t = tuple.get();
    PyTuple_SetItem(t, 0, Ref(p.name).release());
    PyTuple_SetItem(t, 1, Ref(p.address).release());
    PyTuple_SetItem(t, 2, state.release());
    PyTuple_SetItem(t, 3, Ref(p.incarnation).release());
    PyTuple_SetItem(t, 4, meta.release());
    PyTuple_SetItem(t, 5, Ref(p.generation).release());
    return tuple;
}

Ref text(std::string_view s) { return Ref(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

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
            if (!make_parts(info, built->live.emplace_back())) return {};
        }
        built->snapshot = std::move(snapshot);
        entry = std::move(built);
        members_slot() = entry;
    }
    const std::vector<MemberParts>& live = entry->live;
    Ref list(PyList_New(static_cast<Py_ssize_t>(live.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < live.size(); ++i) {
        Ref item = member_tuple_of(live[i]);
        if (!item) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

Ref member_named(const net::NodeHandle& node, std::string_view name) {
    auto found = node.member(proto::as_bytes(name));
    if (!found) return Ref::borrow(Py_None);
    return member_tuple(member_view(std::move(*found)));
}

Ref local_member(const net::NodeHandle& node) { return member_tuple(member_view(node.local())); }

Ref local_addr_text(const net::NodeHandle& node) { return text(node.local_addr().to_string()); }

Ref stats_dict(const net::NodeHandle& node) {
    const auto values = net::stat_values(node.stats());
    Ref dict(PyDict_New());
    if (!dict) return {};
    for (std::size_t i = 0; i < net::kStatCount; ++i) {
        Ref key = text(net::kStatNames[i]);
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
        Ref item = text(proto::format_key_id(ids[i]));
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

#include "py/node_reads.hpp"

#include <atomic>
#include <cstddef>
#include <string>

#include "net/stats.hpp"
#include "proto/key.hpp"
#include "py/event_values.hpp"

namespace corvane::py {

namespace {

// Above this many members the copy of the list runs with the interpreter
// lock released; below it, giving the lock away costs more than the copy.
constexpr std::size_t kReleaseLockAbove = 256;
// How many members the last read found, as a guess for the next one.
std::atomic<std::size_t> last_member_count{0};

std::vector<core::MemberInfo> copy_members(const net::NodeHandle& node) {
    if (last_member_count.load(std::memory_order_relaxed) <= kReleaseLockAbove) return node.members();
    std::vector<core::MemberInfo> list;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        list = node.members();
    } catch (...) {
        PyEval_RestoreThread(saved);
        throw;
    }
    PyEval_RestoreThread(saved);
    return list;
}

Ref text(std::string_view s) { return Ref(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

}  // namespace

Ref members_list(const net::NodeHandle& node) {
    const std::vector<core::MemberInfo> members = copy_members(node);
    last_member_count.store(members.size(), std::memory_order_relaxed);
    Ref list(PyList_New(static_cast<Py_ssize_t>(members.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < members.size(); ++i) {
        Ref item = member_tuple(members[i]);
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

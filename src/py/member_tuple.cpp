// Builds the MemberTuple and its parts from a member's record.

#include "py/member_tuple.hpp"

#include <cstddef>
#include <string_view>

#include "proto/meta_tags.hpp"
#include "py/text.hpp"

namespace corvane::py {

namespace {

// Both texts are made before the tuple, so a failure drops whatever was made through the Refs;
// PyTuple_SetItem takes over each released reference.
Ref pair_tuple(std::string_view key, std::string_view value) {
    Ref k = replacing_text(key);
    if (!k) return {};
    Ref v = replacing_text(value);
    if (!v) return {};
    Ref tuple(PyTuple_New(2));
    if (!tuple) return {};
    PyTuple_SetItem(tuple.get(), 0, k.release());
    PyTuple_SetItem(tuple.get(), 1, v.release());
    return tuple;
}

// Appends the pairs straight from the encoded bytes, with no intermediate
// copy; false when a tuple cannot be made.
bool append_meta_pairs(proto::ByteView encoded, std::vector<Ref>& out) {
    if (encoded.empty()) return true;
    auto tags = proto::MetaTags::validate(encoded);
    // Bytes that fail validation add no pairs and still count as success, which is how malformed
    // metadata reads as none.
    if (!tags) return true;
    while (auto pair = tags->next()) {
        Ref item = pair_tuple(pair->first, pair->second);
        if (!item) return false;
        out.push_back(std::move(item));
    }
    return true;
}

// Each item goes in through a Ref copy of its own, released to the list, so the vector stays
// intact for later calls.
Ref list_of(const std::vector<Ref>& items) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Ref(items[i]).release());
    return list;
}

}  // namespace

std::optional<MemberValues> member_values(const core::MemberInfo& info) {
    MemberValues v;
    v.state = static_cast<long>(info.state);
    // Each step gives nothing at the first failure, leaving the Python exception its conversion
    // set; the values made so far are dropped with v.
    if (!(v.name = replacing_text(info.name))) return std::nullopt;
    if (!(v.address = address_text(info.address))) return std::nullopt;
    if (!(v.incarnation = Ref(PyLong_FromUnsignedLong(info.incarnation)))) return std::nullopt;
    if (!append_meta_pairs(info.meta, v.meta)) return std::nullopt;
    if (!(v.generation = Ref(PyLong_FromUnsignedLongLong(info.generation)))) return std::nullopt;
    return v;
}

Ref member_tuple(const MemberValues& v) {
    Ref meta = list_of(v.meta);
    if (!meta) return {};
    Ref state(PyLong_FromLong(v.state));
    if (!state) return {};
    Ref tuple(PyTuple_New(6));
    if (!tuple) return {};
    PyObject* t = tuple.get();
    // The kept values go in through copies, so the MemberValues keeps its own; meta and state are
    // fresh and are released outright.
    PyTuple_SetItem(t, 0, Ref(v.name).release());
    PyTuple_SetItem(t, 1, Ref(v.address).release());
    PyTuple_SetItem(t, 2, state.release());
    PyTuple_SetItem(t, 3, Ref(v.incarnation).release());
    PyTuple_SetItem(t, 4, meta.release());
    PyTuple_SetItem(t, 5, Ref(v.generation).release());
    return tuple;
}

Ref member_tuple(const core::MemberInfo& info) {
    auto values = member_values(info);
    if (!values) return {};
    return member_tuple(*values);
}

// Empty only when a pair tuple could not be made; empty or malformed bytes give an empty list.
Ref meta_list(proto::ByteView encoded) {
    std::vector<Ref> items;
    if (!append_meta_pairs(encoded, items)) return {};
    return list_of(items);
}

// "a.b.c.d:port" without the C library's formatted printing, which
// dominates the cost of a tuple; other families take the general form.
Ref address_text(const proto::SocketAddress& addr) {
    if (!addr.is_v4()) return strict_text(addr.to_string());
    char buf[24];
    char* p = buf;
    auto put = [&p](unsigned v) {
        // Five digits cover a port up to 65535; digits come lowest first and are written back
        // reversed, so 80 gives '0','8' and writes "80", and the do-while makes 0 write "0".
        char digits[5];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) *p++ = digits[--n];
    };
    for (int i = 0; i < 4; ++i) {
        put(addr.ip[static_cast<std::size_t>(i)]);
        *p++ = i < 3 ? '.' : ':';
    }
    put(addr.port);
    return strict_text(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

}  // namespace corvane::py

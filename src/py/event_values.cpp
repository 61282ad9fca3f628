/*
 * Turns node events and member records into Python tuples, lists and strings. event_tuple builds a
 * five-item tuple (kind, member, previous metadata, other address, lost count) straight from a
 * net::Event; event_to_python copies an event into an EventView that the other event_tuple
 * overload turns into the same shape. Members become six-item tuples: name, address, state,
 * incarnation, metadata list, generation. Each builder returns an empty Ref with the Python error
 * set when an object cannot be made.
 */
#include "py/event_values.hpp"

#include <type_traits>

#include "proto/meta_tags.hpp"

namespace corvane::py {

namespace {

// Names and metadata are checked as UTF-8 when they arrive; a stray byte
// still must not make a whole member list unreadable.
Ref text(std::string_view s) {
    // The "replace" handler turns each invalid UTF-8 sequence into U+FFFD, so a stray byte costs
    // one character rather than the whole tuple.
    return Ref(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

Ref text(proto::ByteView b) { return text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

// The items of a tuple made in order; nothing more is made after the first
// failure, whose Python error stays set.
template <std::size_t N>
class Items {
public:
    // After the first empty result no further make is called; n_ is the next slot to fill.
    template <class Make>
    Items& add(Make make) {
        if (ok_) {
            items_[n_] = make();
            ok_ = static_cast<bool>(items_[n_]);
            ++n_;
        }
        return *this;
    }
    // PyTuple_SetItem steals each released reference. If a make failed, the Refs already made free
    // their objects when Items goes: a pair whose second text fails makes only the first item and
    // returns empty.
    Ref tuple() {
        if (!ok_) return {};
        Ref tuple(PyTuple_New(N));
        if (!tuple) return {};
        for (std::size_t i = 0; i < N; ++i)
            PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), items_[i].release());
        return tuple;
    }

private:
    Ref items_[N];
    std::size_t n_ = 0;
    bool ok_ = true;
};

Ref pair_tuple(std::string_view key, std::string_view value) {
    return Items<2>().add([&] { return text(key); }).add([&] { return text(value); }).tuple();
}

// The metadata list straight from encoded bytes; malformed bytes read as
// none.
Ref meta_list_of(proto::ByteView encoded) {
    Ref list(PyList_New(0));
    // An empty encoding gives an empty list without being validated.
    if (!list || encoded.empty()) return list;
    auto tags = proto::MetaTags::validate(encoded);
    if (!tags) return list;
    while (auto pair = tags->next()) {
        Ref item = pair_tuple(pair->first, pair->second);
        // A failed pair or append drops the partial list and leaves the Python error set.
        if (!item || PyList_Append(list.get(), item.get()) != 0) return {};
    }
    return list;
}

}  // namespace

// "a.b.c.d:port" without the C library's formatted printing, which
// dominates the cost of a tuple; other families take the general form.
Ref address_text(const proto::SocketAddress& addr) {
    if (!addr.is_v4()) return text(addr.to_string());
    char buf[24];
    char* p = buf;
    // Digits come out lowest first and are written back reversed; the do-while makes 0 print as
    // "0". Port 80 gives digits "0","8", written as "80".
    auto put = [&p](unsigned v) {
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
    return Ref(PyUnicode_FromStringAndSize(buf, p - buf));
}

// Takes the event by value so its member can be moved into the view.
EventView event_to_python(net::Event event) {
    EventView view;
    view.kind = net::event_kind_name(event);
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            // A lost-events notice carries only its count; every other kind has a member, and
            // MemberUpdated and NameConflict add previous metadata or the other address.
            if constexpr (std::is_same_v<E, net::event::EventsLost>) {
                view.lost = e.count;
            } else {
                view.member = member_view(std::move(e.member));
                if constexpr (std::is_same_v<E, net::event::MemberUpdated>) view.previous = meta_pairs(e.previous);
                if constexpr (std::is_same_v<E, net::event::NameConflict>) view.other = e.other.to_string();
            }
        },
        event);
    return view;
}

Ref meta_list(const MetaPairs& pairs) {
    // PyList_SetItem steals each pair; a failed pair returns empty and the partly filled list is
    // released with its Ref.
    Ref list(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        Ref item = pair_tuple(pairs[i].first, pairs[i].second);
        if (!item) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

Ref member_tuple(const MemberView& v) {
    return Items<6>()
        .add([&] { return text(v.name); })
        .add([&] { return text(v.address); })
        .add([&] { return Ref(PyLong_FromLong(v.state)); })
        .add([&] { return Ref(PyLong_FromUnsignedLong(v.incarnation)); })
        .add([&] { return meta_list(v.meta); })
        .add([&] { return Ref(PyLong_FromUnsignedLongLong(v.generation)); })
        .tuple();
}

Ref member_tuple(const core::MemberInfo& info) {
    return Items<6>()
        .add([&] { return text(info.name); })
        .add([&] { return address_text(info.address); })
        .add([&] { return Ref(PyLong_FromLong(static_cast<long>(info.state))); })
        .add([&] { return Ref(PyLong_FromUnsignedLong(info.incarnation)); })
        .add([&] { return meta_list_of(info.meta); })
        .add([&] { return Ref(PyLong_FromUnsignedLongLong(info.generation)); })
        .tuple();
}

Ref event_tuple(const net::Event& event) {
    // The kind texts, made once and kept for the process.
    static PyObject* kinds[std::variant_size_v<net::Event>] = {};
    PyObject*& kind = kinds[event.index()];
    if (!kind && !(kind = PyUnicode_InternFromString(std::string(net::event_kind_name(event)).c_str()))) return {};
    // Borrowed None stands for each item the event kind lacks.
    const Ref none = Ref::borrow(Py_None);
    // Pointers into `event`, so nothing is copied before the Python objects are made.
    const core::MemberInfo* member = nullptr;
    const proto::Bytes* previous = nullptr;
    const proto::SocketAddress* other = nullptr;
    std::optional<std::uint64_t> lost;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, net::event::EventsLost>) {
                lost = e.count;
            } else {
                member = &e.member;
                if constexpr (std::is_same_v<E, net::event::MemberUpdated>) previous = &e.previous;
                if constexpr (std::is_same_v<E, net::event::NameConflict>) other = &e.other;
            }
        },
        event);
    // A lost-events notice with count 3 gives (kind, None, None, None, 3).
    return Items<5>()
        .add([&] { return Ref::borrow(kind); })
        .add([&] { return member ? member_tuple(*member) : none; })
        .add([&] { return previous ? meta_list_of(*previous) : none; })
        .add([&] { return other ? address_text(*other) : none; })
        .add([&] { return lost ? Ref(PyLong_FromUnsignedLongLong(*lost)) : none; })
        .tuple();
}

// Same tuple from a view; its kind text is made anew each call rather than interned.
Ref event_tuple(const EventView& v) {
    const Ref none = Ref::borrow(Py_None);
    return Items<5>()
        .add([&] { return text(v.kind); })
        .add([&] { return v.member ? member_tuple(*v.member) : none; })
        .add([&] { return v.previous ? meta_list(*v.previous) : none; })
        .add([&] { return v.other ? text(*v.other) : none; })
        .add([&] { return v.lost ? Ref(PyLong_FromUnsignedLongLong(*v.lost)) : none; })
        .tuple();
}

}  // namespace corvane::py

// Builds the EventTuple of one event.

#include "py/events/values.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "py/member_tuple.hpp"

namespace corvane::py {

namespace {

// The items of a tuple made in order; nothing more is made after the first
// failure, whose Python error stays set.
template <std::size_t N>
class Items {
public:
    // Each call runs `make` only while every earlier item succeeded, so after the first empty Ref
    // later lambdas are never run and that item's Python error stays the one set. The slot count
    // still advances, and `n_` indexes `items_` unchecked, so at most N calls may be made.
    template <class Make>
    Items& add(Make make) {
        if (ok_) {
            items_[n_] = make();
            ok_ = static_cast<bool>(items_[n_]);
            ++n_;
        }
        return *this;
    }
    // Empty when any item failed. Otherwise PyTuple_SetItem steals each reference, so every item
    // is released into the tuple. If PyTuple_New fails, the Refs still in `items_` drop their
    // objects when the builder goes.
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

}  // namespace

// The kind text is cached per variant index and interned. A failed intern leaves its slot null, so
// the next event of that kind tries again.
Ref event_tuple(const net::Event& event) {
    // The kind texts, made once and kept for the process.
    static PyObject* kinds[std::variant_size_v<net::Event>] = {};
    PyObject*& kind = kinds[event.index()];
    if (!kind && !(kind = PyUnicode_InternFromString(std::string(net::event_kind_name(event)).c_str()))) return {};
    const Ref none = Ref::borrow(Py_None);
    const core::MemberInfo* member = nullptr;
    const proto::Bytes* previous = nullptr;
    const proto::SocketAddress* other = nullptr;
    std::optional<std::uint64_t> lost;
    // EventsLost carries only a count. Every other kind has a member, MemberUpdated adds its
    // previous meta, and NameConflict adds the other address.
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
    // Fields a kind lacks become None. For example, EventsLost with count 3 gives (kind, None,
    // None, None, 3).
    return Items<5>()
        .add([&] { return Ref::borrow(kind); })
        .add([&] { return member ? member_tuple(*member) : none; })
        .add([&] { return previous ? meta_list(*previous) : none; })
        .add([&] { return other ? address_text(*other) : none; })
        .add([&] { return lost ? Ref(PyLong_FromUnsignedLongLong(*lost)) : none; })
        .tuple();
}

}  // namespace corvane::py

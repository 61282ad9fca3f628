// The reads of Node: what the node last published, never a request to its
// actor, so they answer at once and keep answering after leave and close.

#include <string_view>

#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/node_methods.hpp"
#include "py/node_object.hpp"
#include "py/node_reads.hpp"
#include "py/text.hpp"

namespace corvane::py {

namespace {

// A read of the node behind `self`, after the fork guard.
template <class Read>
PyObject* read_node(PyObject* self, Read read) {
    // entry wraps the body; an empty Ref with an exception set stands for failure. The fork
    // guard's new reference to the record is held until the read returns, so the handle stays
    // valid through the read.
    return entry([&]() -> Ref {
        auto inner = guard_node(self);
        if (!inner) return fail(std::move(inner.error()));
        return read(*(*inner)->node);
    });
}

}  // namespace

extern const char kNodeMembersDoc[] = "members($self)\n--\n\n";
extern const char kNodeMemberDoc[] = "member($self, name)\n--\n\n";
extern const char kNodeLocalDoc[] = "local($self)\n--\n\n";
// Only local_addr, events and key_ids add a sentence after the signature header.
extern const char kNodeLocalAddrDoc[] = "local_addr($self)\n--\n\nThe address UDP and TCP are bound to.";
extern const char kNodeStatsDoc[] = "stats($self)\n--\n\n";
extern const char kNodeEventsDoc[] = "events($self)\n--\n\nA new subscription, starting now.";
extern const char kNodeIsClosedDoc[] = "is_closed($self)\n--\n\n";
extern const char kNodeKeyIdsDoc[] =
    "key_ids($self)\n--\n\nIds of the installed keys, the one in use first, as 8 hex characters each.";

PyObject* node_members(PyObject* self, PyObject*) {
    return read_node(self, [](const net::NodeHandle& node) { return members_list(node); });
}

// The only read with an argument, so it does not use read_node. The argument is checked before the
// fork guard, so a wrong type is reported even on a forked Node.
PyObject* node_member(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"name", false}};
        PyObject* given[1] = {};
        if (!bind_args("Node.member", params, args, nargs, kwnames, given)) return {};
        // Only a str or a subclass is accepted. If PyType_GetName fails, its own exception stays
        // set, and note_argument still adds the argument's name.
        if (!PyUnicode_Check(given[0])) {
            Ref type_name(PyType_GetName(Py_TYPE(given[0])));
            if (type_name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'str'", type_name.get());
            note_argument("Node.member", "name");
            return {};
        }
        // A str that str_utf8 cannot convert leaves that conversion's exception, noted with the
        // argument name.
        const auto name = str_utf8(given[0]);
        if (!name) {
            note_argument("Node.member", "name");
            return {};
        }
        auto inner = guard_node(self);
        if (!inner) return fail(std::move(inner.error()));
        // member_named gives None when no member has that name, not an error.
        return member_named(*(*inner)->node, *name);
    });
}

PyObject* node_local(PyObject* self, PyObject*) {
    return read_node(self, [](const net::NodeHandle& node) { return local_member(node); });
}

PyObject* node_local_addr(PyObject* self, PyObject*) {
    return read_node(self, [](const net::NodeHandle& node) { return local_addr_text(node); });
}

PyObject* node_stats(PyObject* self, PyObject*) {
    return read_node(self, [](const net::NodeHandle& node) { return stats_dict(node); });
}

PyObject* node_is_closed(PyObject* self, PyObject*) {
    return read_node(self, [](const net::NodeHandle& node) { return closed_flag(node); });
}

PyObject* node_key_ids(PyObject* self, PyObject*) {
    return read_node(self, [](const net::NodeHandle& node) { return key_id_texts(node); });
}

// The only read taking a non-const handle, since subscribing changes the node. Each call makes a
// new stream and a new EventSub, starting from the moment of the call.
PyObject* node_events(PyObject* self, PyObject*) {
    return read_node(self, [](net::NodeHandle& node) { return new_event_sub_object(new_event_stream(node)); });
}

}  // namespace corvane::py

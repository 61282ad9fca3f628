// Stand-ins for the methods not built yet: each raises NotImplementedError.
// A method defined in its own file replaces its stand-in at link time.

#include "py/node_methods.hpp"

namespace corvane::py {

namespace {

// Raises NotImplementedError naming the method and returns null, which the interpreter reads as a
// call that failed with that exception set.
PyObject* not_built(const char* name) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build", name);
    return nullptr;
}

}  // namespace

// With [[gnu::weak]], any strong definition of the same name linked into the module wins.
// node_leave, node_close, node_shutdown and their blocking forms therefore come from
// node_stop_methods.cpp, while names with no strong definition keep this body.
[[gnu::weak]] PyObject* node_join(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_built("Node.join"); }
// Each doc string is weak too, so a file that defines a method can also give its full doc; without
// one, this bare text signature stays. It is extern because a namespace-scope const would
// otherwise have internal linkage and node_type.cpp could not see it.
[[gnu::weak]] extern const char kNodeJoinDoc[] = "join($self, seeds=None)\n--\n\n";
// This four-argument form is the METH_FASTCALL | METH_KEYWORDS shape (self, args, nargs, kwnames).
// node_type.cpp casts it with fast(), so the parameters must keep exactly this order and these
// types.
[[gnu::weak]] PyObject* node_join_blocking(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.join_blocking");
}
[[gnu::weak]] extern const char kNodeJoinBlockingDoc[] = "join_blocking($self, seeds=None, timeout=None)\n--\n\n";
// The two-argument form pairs with METH_NOARGS, where the interpreter passes self and a null
// second argument.
[[gnu::weak]] PyObject* node_members(PyObject*, PyObject*) { return not_built("Node.members"); }
[[gnu::weak]] extern const char kNodeMembersDoc[] = "members($self)\n--\n\n";
[[gnu::weak]] PyObject* node_member(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.member");
}
// member takes one argument but is a fast call with keywords, since METH_O would not let name be
// passed by keyword.
[[gnu::weak]] extern const char kNodeMemberDoc[] = "member($self, name)\n--\n\n";
[[gnu::weak]] PyObject* node_local(PyObject*, PyObject*) { return not_built("Node.local"); }
[[gnu::weak]] extern const char kNodeLocalDoc[] = "local($self)\n--\n\n";
[[gnu::weak]] PyObject* node_local_addr(PyObject*, PyObject*) { return not_built("Node.local_addr"); }
[[gnu::weak]] extern const char kNodeLocalAddrDoc[] = "local_addr($self)\n--\n\n";
[[gnu::weak]] PyObject* node_stats(PyObject*, PyObject*) { return not_built("Node.stats"); }
[[gnu::weak]] extern const char kNodeStatsDoc[] = "stats($self)\n--\n\n";
[[gnu::weak]] PyObject* node_events(PyObject*, PyObject*) { return not_built("Node.events"); }
[[gnu::weak]] extern const char kNodeEventsDoc[] = "events($self)\n--\n\n";
[[gnu::weak]] PyObject* node_set_meta(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.set_meta");
}
[[gnu::weak]] extern const char kNodeSetMetaDoc[] = "set_meta($self, meta)\n--\n\n";
[[gnu::weak]] PyObject* node_set_meta_blocking(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.set_meta_blocking");
}
// Each blocking variant takes an optional timeout after its own arguments, shown as timeout=None.
[[gnu::weak]] extern const char kNodeSetMetaBlockingDoc[] = "set_meta_blocking($self, meta, timeout=None)\n--\n\n";
[[gnu::weak]] PyObject* node_update_meta(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.update_meta");
}
[[gnu::weak]] extern const char kNodeUpdateMetaDoc[] = "update_meta($self, changes)\n--\n\n";
[[gnu::weak]] PyObject* node_update_meta_blocking(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.update_meta_blocking");
}
[[gnu::weak]] extern const char kNodeUpdateMetaBlockingDoc[] =
    "update_meta_blocking($self, changes, timeout=None)\n--\n\n";
// $self marks the first parameter as the bound instance, so introspection leaves it out of a bound
// method's signature.
[[gnu::weak]] PyObject* node_leave(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.leave");
}
// Same name as the strong doc string in node_stop_methods.cpp; when both are linked, the strong
// one is used.
[[gnu::weak]] extern const char kNodeLeaveDoc[] = "leave($self, timeout)\n--\n\n";
[[gnu::weak]] PyObject* node_leave_blocking(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.leave_blocking");
}
[[gnu::weak]] extern const char kNodeLeaveBlockingDoc[] = "leave_blocking($self, timeout)\n--\n\n";
[[gnu::weak]] PyObject* node_close(PyObject*, PyObject*) { return not_built("Node.close"); }
[[gnu::weak]] extern const char kNodeCloseDoc[] = "close($self)\n--\n\n";
[[gnu::weak]] PyObject* node_close_blocking(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.close_blocking");
}
[[gnu::weak]] extern const char kNodeCloseBlockingDoc[] = "close_blocking($self, timeout=None)\n--\n\n";
[[gnu::weak]] PyObject* node_shutdown(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.shutdown");
}
[[gnu::weak]] extern const char kNodeShutdownDoc[] = "shutdown($self, timeout)\n--\n\n";
[[gnu::weak]] PyObject* node_shutdown_blocking(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.shutdown_blocking");
}
[[gnu::weak]] extern const char kNodeShutdownBlockingDoc[] = "shutdown_blocking($self, timeout)\n--\n\n";
[[gnu::weak]] PyObject* node_is_closed(PyObject*, PyObject*) { return not_built("Node.is_closed"); }
[[gnu::weak]] extern const char kNodeIsClosedDoc[] = "is_closed($self)\n--\n\n";
[[gnu::weak]] PyObject* node_key_install(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.key_install");
}
// The key methods take the key as their one argument, and each has a blocking form with an added
// timeout.
[[gnu::weak]] extern const char kNodeKeyInstallDoc[] = "key_install($self, key)\n--\n\n";
[[gnu::weak]] PyObject* node_key_use(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.key_use");
}
[[gnu::weak]] extern const char kNodeKeyUseDoc[] = "key_use($self, key)\n--\n\n";
[[gnu::weak]] PyObject* node_key_remove(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.key_remove");
}
[[gnu::weak]] extern const char kNodeKeyRemoveDoc[] = "key_remove($self, key)\n--\n\n";
[[gnu::weak]] PyObject* node_key_install_blocking(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.key_install_blocking");
}
[[gnu::weak]] extern const char kNodeKeyInstallBlockingDoc[] = "key_install_blocking($self, key, timeout=None)\n--\n\n";
[[gnu::weak]] PyObject* node_key_use_blocking(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.key_use_blocking");
}
[[gnu::weak]] extern const char kNodeKeyUseBlockingDoc[] = "key_use_blocking($self, key, timeout=None)\n--\n\n";
[[gnu::weak]] PyObject* node_key_remove_blocking(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("Node.key_remove_blocking");
}
[[gnu::weak]] extern const char kNodeKeyRemoveBlockingDoc[] = "key_remove_blocking($self, key, timeout=None)\n--\n\n";
// key_ids, like the other reads, takes no arguments and pairs with a METH_NOARGS entry.
[[gnu::weak]] PyObject* node_key_ids(PyObject*, PyObject*) { return not_built("Node.key_ids"); }
[[gnu::weak]] extern const char kNodeKeyIdsDoc[] = "key_ids($self)\n--\n\n";
// The event_sub_ names fill the EventSub table in node_type.cpp in the same way.
[[gnu::weak]] PyObject* event_sub_try_next(PyObject*, PyObject*) { return not_built("EventSub.try_next"); }
[[gnu::weak]] extern const char kEventSubTryNextDoc[] = "try_next($self)\n--\n\n";
[[gnu::weak]] PyObject* event_sub_next(PyObject*, PyObject*) { return not_built("EventSub.next"); }
[[gnu::weak]] extern const char kEventSubNextDoc[] = "next($self)\n--\n\n";
// next_blocking is the only EventSub method with arguments, matching its METH_FASTCALL |
// METH_KEYWORDS entry.
[[gnu::weak]] PyObject* event_sub_next_blocking(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return not_built("EventSub.next_blocking");
}
[[gnu::weak]] extern const char kEventSubNextBlockingDoc[] = "next_blocking($self, timeout=None)\n--\n\n";

}  // namespace corvane::py

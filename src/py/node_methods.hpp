/*
 * Declares each Python-visible method of Node and EventSub as a C function paired with an extern
 * docstring array, so the method tables and the topic files that define them agree on one name per
 * method. The two signatures follow CPython's calling conventions: (self, args, nargs, kwnames) is
 * the fastcall-with-keywords form for methods that take arguments, and (self, unused) is the
 * no-argument form, whose second parameter is always null. Most node operations come as a pair, an
 * awaitable form and a `_blocking` form taking an optional timeout, and the table order must stay
 * fixed.
 */
#pragma once

// The methods of Node and EventSub, one function and one docstring each.
// The method tables (node_type.cpp) list them in their fixed order; each
// method is defined in the file of its own topic. A docstring starts with
// the text signature line, then "--" and an empty line.

#include "py/python.hpp"

namespace corvane::py {

// Node (static: start, start_blocking; self is null there)
PyObject* node_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Declared without a bound; the defining file's initialiser gives the array its size, so any text
// can be put there without changing this header.
extern const char kNodeStartDoc[];
// The other static method: like node_start it gets a null self, so its body must not run the fork
// guard on it.
PyObject* node_start_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeStartBlockingDoc[];
// Join, metadata, leave, shutdown and key changes each come as an awaitable form and a blocking
// form; only the blocking form takes a timeout.
PyObject* node_join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeJoinDoc[];
PyObject* node_join_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeJoinBlockingDoc[];
// A no-argument read: it answers from what the node last published, so it keeps working after
// leave and close.
PyObject* node_members(PyObject* self, PyObject* unused);
extern const char kNodeMembersDoc[];
PyObject* node_member(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeMemberDoc[];
PyObject* node_local(PyObject* self, PyObject* unused);
extern const char kNodeLocalDoc[];
PyObject* node_local_addr(PyObject* self, PyObject* unused);
extern const char kNodeLocalAddrDoc[];
PyObject* node_stats(PyObject* self, PyObject* unused);
extern const char kNodeStatsDoc[];
PyObject* node_events(PyObject* self, PyObject* unused);
extern const char kNodeEventsDoc[];
// Defined in node_meta.cpp, where a per-node lock allows only one metadata change at a time.
PyObject* node_set_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeSetMetaDoc[];
PyObject* node_set_meta_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeSetMetaBlockingDoc[];
PyObject* node_update_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeUpdateMetaDoc[];
PyObject* node_update_meta_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeUpdateMetaBlockingDoc[];
PyObject* node_leave(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeLeaveDoc[];
PyObject* node_leave_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeLeaveBlockingDoc[];
// close takes no arguments, while close_blocking uses the keyword-taking signature.
PyObject* node_close(PyObject* self, PyObject* unused);
extern const char kNodeCloseDoc[];
PyObject* node_close_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeCloseBlockingDoc[];
PyObject* node_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeShutdownDoc[];
PyObject* node_shutdown_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeShutdownBlockingDoc[];
PyObject* node_is_closed(PyObject* self, PyObject* unused);
extern const char kNodeIsClosedDoc[];
// The six keyring methods are defined in node_keys.cpp and differ only in the operation they pass
// to two shared bodies.
PyObject* node_key_install(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeKeyInstallDoc[];
PyObject* node_key_use(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeKeyUseDoc[];
PyObject* node_key_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeKeyRemoveDoc[];
PyObject* node_key_install_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeKeyInstallBlockingDoc[];
PyObject* node_key_use_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeKeyUseBlockingDoc[];
PyObject* node_key_remove_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kNodeKeyRemoveBlockingDoc[];
// Read like members, without a request to the node.
PyObject* node_key_ids(PyObject* self, PyObject* unused);
extern const char kNodeKeyIdsDoc[];

// EventSub
PyObject* event_sub_try_next(PyObject* self, PyObject* unused);
// Of the three EventSub methods, only next_blocking takes arguments; try_next and next use the
// no-argument form.
extern const char kEventSubTryNextDoc[];
PyObject* event_sub_next(PyObject* self, PyObject* unused);
extern const char kEventSubNextDoc[];
PyObject* event_sub_next_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kEventSubNextBlockingDoc[];

}  // namespace corvane::py

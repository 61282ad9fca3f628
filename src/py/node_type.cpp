// The Node and EventSub classes: their type objects, method tables,
// objects and the fork guard.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "py/node_methods.hpp"
#include "py/node_object.hpp"

namespace corvane::py {

namespace {

// The interpreter allocates the raw memory and runs no C++ constructor, so the shared_ptr lives on
// the heap behind a plain pointer; the pid records which process made the object.
struct NodeObject {
    PyObject_HEAD
        // Owned in the creating process; forgotten (never released) in any
        // other, whose copy of the node is not its own to tear down.
        std::shared_ptr<NodeInner>* inner;
    pid_t pid;
};

// Same layout for a subscription, but its stream is deleted in any process, unlike a node's
// record.
struct EventSubObject {
    PyObject_HEAD std::shared_ptr<EventStream>* stream;
    pid_t pid;
};

// Casts a fast call with keywords to the generic slot type.
template <class F>
PyCFunction fast(F* f) {
    // Casting through a plain function pointer type avoids a direct cast between unrelated
    // function types; the interpreter calls the real signature chosen by the METH_ flags.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// start and start_blocking are METH_STATIC, so they are called without an instance and get null as
// their first argument; the all-null entry ends the table.
PyMethodDef node_methods[] = {
    {"start", fast(node_start), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kNodeStartDoc},
    {"start_blocking", fast(node_start_blocking), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kNodeStartBlockingDoc},
    {"join", fast(node_join), METH_FASTCALL | METH_KEYWORDS, kNodeJoinDoc},
    {"join_blocking", fast(node_join_blocking), METH_FASTCALL | METH_KEYWORDS, kNodeJoinBlockingDoc},
    {"members", node_members, METH_NOARGS, kNodeMembersDoc},
    {"member", fast(node_member), METH_FASTCALL | METH_KEYWORDS, kNodeMemberDoc},
    {"local", node_local, METH_NOARGS, kNodeLocalDoc},
    {"local_addr", node_local_addr, METH_NOARGS, kNodeLocalAddrDoc},
    {"stats", node_stats, METH_NOARGS, kNodeStatsDoc},
    {"events", node_events, METH_NOARGS, kNodeEventsDoc},
    {"set_meta", fast(node_set_meta), METH_FASTCALL | METH_KEYWORDS, kNodeSetMetaDoc},
    {"set_meta_blocking", fast(node_set_meta_blocking), METH_FASTCALL | METH_KEYWORDS, kNodeSetMetaBlockingDoc},
    {"update_meta", fast(node_update_meta), METH_FASTCALL | METH_KEYWORDS, kNodeUpdateMetaDoc},
    {"update_meta_blocking", fast(node_update_meta_blocking), METH_FASTCALL | METH_KEYWORDS,
     kNodeUpdateMetaBlockingDoc},
    {"leave", fast(node_leave), METH_FASTCALL | METH_KEYWORDS, kNodeLeaveDoc},
    {"leave_blocking", fast(node_leave_blocking), METH_FASTCALL | METH_KEYWORDS, kNodeLeaveBlockingDoc},
    {"close", node_close, METH_NOARGS, kNodeCloseDoc},
    {"close_blocking", fast(node_close_blocking), METH_FASTCALL | METH_KEYWORDS, kNodeCloseBlockingDoc},
    {"shutdown", fast(node_shutdown), METH_FASTCALL | METH_KEYWORDS, kNodeShutdownDoc},
    {"shutdown_blocking", fast(node_shutdown_blocking), METH_FASTCALL | METH_KEYWORDS, kNodeShutdownBlockingDoc},
    {"is_closed", node_is_closed, METH_NOARGS, kNodeIsClosedDoc},
    {"key_install", fast(node_key_install), METH_FASTCALL | METH_KEYWORDS, kNodeKeyInstallDoc},
    {"key_use", fast(node_key_use), METH_FASTCALL | METH_KEYWORDS, kNodeKeyUseDoc},
    {"key_remove", fast(node_key_remove), METH_FASTCALL | METH_KEYWORDS, kNodeKeyRemoveDoc},
    {"key_install_blocking", fast(node_key_install_blocking), METH_FASTCALL | METH_KEYWORDS,
     kNodeKeyInstallBlockingDoc},
    {"key_use_blocking", fast(node_key_use_blocking), METH_FASTCALL | METH_KEYWORDS, kNodeKeyUseBlockingDoc},
    {"key_remove_blocking", fast(node_key_remove_blocking), METH_FASTCALL | METH_KEYWORDS, kNodeKeyRemoveBlockingDoc},
    {"key_ids", node_key_ids, METH_NOARGS, kNodeKeyIdsDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef event_sub_methods[] = {
    {"try_next", event_sub_try_next, METH_NOARGS, kEventSubTryNextDoc},
    {"next", event_sub_next, METH_NOARGS, kEventSubNextDoc},
    {"next_blocking", fast(event_sub_next_blocking), METH_FASTCALL | METH_KEYWORDS, kEventSubNextBlockingDoc},
    {nullptr, nullptr, 0, nullptr},
};
// Releases the record by the pid rule: only in the process that made it.
void drop_node_ref(std::shared_ptr<NodeInner>* inner, pid_t pid) noexcept {
    if (!inner) return;
    if (pid == current_pid()) delete inner;
    // Elsewhere the pointer is let go of without touching the count.
}

void node_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<NodeObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // std::exchange clears the field before the release, so the object never holds a pointer that
    // is already deleted.
    drop_node_ref(std::exchange(o->inner, nullptr), o->pid);
    // Frees through the type's own tp_free slot, as a heap type made by PyType_FromSpec requires,
    // then drops the reference each instance of a heap type holds on its type.
    auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

void event_sub_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<EventSubObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // No pid check here: a subscription inherited across fork is released in the child too.
    delete std::exchange(o->stream, nullptr);
    auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// There is no tp_new slot and instantiation is disallowed, so objects come only from
// new_node_object and new_event_sub_object.
PyType_Slot node_slots[] = {
    {Py_tp_doc, const_cast<char*>("A running node. Created by `Node.start` or `Node.start_blocking`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(node_dealloc)},
    {Py_tp_methods, node_methods},
    {0, nullptr},
};

PyType_Slot event_sub_slots[] = {
    {Py_tp_doc, const_cast<char*>("One subscription to a node's events.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_sub_dealloc)},
    {Py_tp_methods, event_sub_methods},
    {0, nullptr},
};

// Both are immutable, as the interpreter's own classes are: their methods
// are shared by every node in the process.
constexpr unsigned kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

PyType_Spec node_spec = {
    "corvane._corvane.Node", sizeof(NodeObject), 0, kClassFlags, node_slots,
};

PyType_Spec event_sub_spec = {
    "corvane._corvane.EventSub", sizeof(EventSubObject), 0, kClassFlags, event_sub_slots,
};

PyObject* g_node_type = nullptr;
PyObject* g_event_sub_type = nullptr;

// Builds the type once per cell; a failed PyType_FromSpec leaves the cell null with the Python
// exception set, so the caller sees the failure and the next call tries again.
PyObject* type_object(PyObject*& cell, PyType_Spec& spec) noexcept try {
    if (!cell) cell = PyType_FromSpec(&spec);
    return cell;
} catch (...) {
    // Any C++ exception stops the process; on a thread that is ending, it first waits for the
    // process to end.
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

bool is_instance(PyObject* self, PyObject* type) noexcept {
    // A null type counts as no instance. PyObject_TypeCheck also accepts subclasses, but without
    // Py_TPFLAGS_BASETYPE in kClassFlags there can be none.
    return self && type && PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type));
}

}  // namespace

namespace {

// Zero until asked, and again in a child made by fork().
std::atomic<pid_t> g_pid{0};

// Runs in the child after fork(), through pthread_atfork, so that the next current_pid() call
// reads the child's pid afresh.
void forget_pid() noexcept { g_pid.store(0, std::memory_order_relaxed); }

}  // namespace

// Asked on every call into a node or subscription: a system call each time
// would be a sizeable part of an event read.
pid_t current_pid() noexcept {
    // Registered once, on the first call; if registration fails, every call asks getpid(), so a
    // stale cached pid is never used.
    static const bool forgotten_in_children = ::pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    if (!forgotten_in_children) return ::getpid();
    // Relaxed order is enough: each thread would store the same pid, and a race only costs an
    // extra getpid().
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

PyObject* node_type_object() noexcept { return type_object(g_node_type, node_spec); }
PyObject* event_sub_type_object() noexcept { return type_object(g_event_sub_type, event_sub_spec); }

// The record is boxed first, so a failed allocation of the object can release it by the same pid
// rule that node_dealloc uses.
Ref new_node_object(std::shared_ptr<NodeInner> inner, pid_t pid) noexcept try {
    std::shared_ptr<NodeInner>* held = nullptr;
    try {
        held = new std::shared_ptr<NodeInner>(std::move(inner));
    } catch (const std::bad_alloc&) {
        // Only bad_alloc becomes MemoryError here; any other exception reaches the outer handler.
        PyErr_NoMemory();
        return {};
    }
    PyObject* type = node_type_object();
    auto* alloc = type ? reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc))
                       : nullptr;
    PyObject* self = alloc ? alloc(reinterpret_cast<PyTypeObject*>(type), 0) : nullptr;
    // Each failure path releases the boxed record before returning empty.
    if (!self) {
        drop_node_ref(held, pid);
        return {};
    }
    auto* o = reinterpret_cast<NodeObject*>(self);
    o->inner = held;
    // The pid comes from the caller, which read it when the start finished, not when the object
    // was wrapped.
    o->pid = pid;
    return Ref(self);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Ref new_event_sub_object(std::shared_ptr<EventStream> stream) noexcept try {
    std::shared_ptr<EventStream>* held = nullptr;
    try {
        held = new std::shared_ptr<EventStream>(std::move(stream));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return {};
    }
    PyObject* type = event_sub_type_object();
    auto* alloc = type ? reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc))
                       : nullptr;
    PyObject* self = alloc ? alloc(reinterpret_cast<PyTypeObject*>(type), 0) : nullptr;
    if (!self) {
        delete held;
        return {};
    }
    auto* o = reinterpret_cast<EventSubObject*>(self);
    o->stream = held;
    o->pid = current_pid();
    return Ref(self);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Result<std::shared_ptr<NodeInner>, ApiError> guard_node(PyObject* self) noexcept {
    // A wrong type is reported as closed, not as a type error.
    if (!is_instance(self, g_node_type)) return err(ApiError::closed());
    auto* o = reinterpret_cast<NodeObject*>(self);
    // The pid check comes before the null check, so in a child every call reports forked whatever
    // the state of the record.
    if (o->pid != current_pid()) return err(ApiError::forked());
    if (!o->inner || !*o->inner) return err(ApiError::closed());
    // Returns a copy of the shared_ptr, so the caller's work keeps the record alive even if the
    // Python object is deallocated meanwhile.
    return *o->inner;
}

Result<std::shared_ptr<EventStream>, ApiError> guard_event_sub(PyObject* self) noexcept {
    if (!is_instance(self, g_event_sub_type)) return err(ApiError::closed());
    auto* o = reinterpret_cast<EventSubObject*>(self);
    if (o->pid != current_pid()) return err(ApiError::forked());
    if (!o->stream || !*o->stream) return err(ApiError::closed());
    return *o->stream;
}

}  // namespace corvane::py

// Changing a running node's keyring: Node.key_install, key_use, key_remove
// and their blocking forms. The six methods share two bodies that differ
// only in the operation byte. The key travels by move from the argument to
// the node's request; every owner on the way wipes it when it lets go.

#include <variant>

#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/node_methods.hpp"
#include "py/node_object.hpp"
#include "py/op_result.hpp"

namespace corvane::py {

namespace {

// Set as the ValueError whenever extract_key yields no key, whatever the argument's type, so one
// message covers every rejected input.
constexpr const char* kKeyText = "a key must be 32 bytes, or base64 text of 32 bytes";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The coroutine both bodies run. It holds its own reference to the node record, so the node stays
// alive until change_keyring answers even if the Node object is released first. A refusal from the
// node becomes the matching ApiError; success is Unit.
Op<Unit> key_op(std::shared_ptr<NodeInner> inner, net::KeyringOp op, proto::Key key) {
    auto done = co_await inner->node->change_keyring(op, std::move(key));
    if (!done) co_return err(api_error_of(done.error()));
    co_return Unit{};
}

#pragma GCC diagnostic pop

// The key argument, or none with the ValueError set.
std::optional<proto::Key> key_argument(PyObject* value) {
    auto key = extract_key(value);
    if (!key) PyErr_SetString(PyExc_ValueError, kKeyText);
    return key;
}

// Checks run in a fixed order: binding, key conversion, fork guard, runtime. The first failure
// returns an empty Ref with a Python exception set, so no operation starts. That is why a bad key
// is reported even on a forked or closed node.
Ref key_op_async(PyObject* self, net::KeyringOp op, const char* qualname, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
    // One required parameter; bind_args fills given[0] from either a positional or a `key=`
    // keyword argument.
    static constexpr Param params[] = {{"key", false}};
    PyObject* given[1] = {};
    if (!bind_args(qualname, params, args, nargs, kwnames, given)) return {};
    auto key = key_argument(given[0]);
    if (!key) return {};
    auto inner = guard_node(self);
    if (!inner) return fail(std::move(inner.error()));
    auto runtime = get_runtime();
    if (!runtime) return fail(std::move(runtime.error()));
    // The key is moved into the coroutine, so the local optional holds nothing afterwards.
    // unit_to_python converts the Unit result when the awaitable completes.
    return to_awaitable(key_op(std::move(*inner), op, std::move(*key)), unit_to_python);
}

// Unlike the async body, the timeout argument is converted before the key. A bad timeout is
// therefore reported even when the key is also bad, and no runtime check is made here.
Ref key_op_blocking(PyObject* self, net::KeyringOp op, const char* qualname, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    // The timeout is optional, so given[1] stays null when the caller omits it; extract_timeout is
    // still called with that null.
    static constexpr Param params[] = {{"key", false}, {"timeout", true}};
    PyObject* given[2] = {};
    if (!bind_args(qualname, params, args, nargs, kwnames, given)) return {};
    std::optional<double> seconds;
    if (!extract_timeout(qualname, given[1], seconds)) return {};
    auto key = key_argument(given[0]);
    if (!key) return {};
    auto inner = guard_node(self);
    if (!inner) return fail(std::move(inner.error()));
    // Converted only after the fork guard passes, so a forked or closed node is reported ahead of
    // any timeout_duration failure.
    auto timeout = timeout_duration(seconds);
    if (!timeout) return fail(std::move(timeout.error()));
    // Blocks the calling thread until the operation ends or the timeout runs out; the failure from
    // either is raised through fail.
    auto done = run_blocking(key_op(std::move(*inner), op, std::move(*key)), *timeout);
    if (!done) return fail(std::move(done.error()));
    // The blocking form returns None on success, where the async form resolves to whatever
    // unit_to_python makes.
    return Ref::borrow(Py_None);
}

}  // namespace

// Each docstring is only the text signature, then "--" and an empty line; CPython reads that
// header as the method's signature and leaves an empty docstring.
extern const char kNodeKeyInstallDoc[] = "key_install($self, key)\n--\n\n";
extern const char kNodeKeyUseDoc[] = "key_use($self, key)\n--\n\n";
extern const char kNodeKeyRemoveDoc[] = "key_remove($self, key)\n--\n\n";
extern const char kNodeKeyInstallBlockingDoc[] = "key_install_blocking($self, key, timeout=None)\n--\n\n";
extern const char kNodeKeyUseBlockingDoc[] = "key_use_blocking($self, key, timeout=None)\n--\n\n";
extern const char kNodeKeyRemoveBlockingDoc[] = "key_remove_blocking($self, key, timeout=None)\n--\n\n";

// Each of the six entry points passes its own KeyringOp and qualified name; the name is what
// argument errors report to the caller.
PyObject* node_key_install(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] { return key_op_async(self, net::KeyringOp::Install, "Node.key_install", args, nargs, kwnames); });
}

PyObject* node_key_use(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] { return key_op_async(self, net::KeyringOp::Use, "Node.key_use", args, nargs, kwnames); });
}

PyObject* node_key_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] { return key_op_async(self, net::KeyringOp::Remove, "Node.key_remove", args, nargs, kwnames); });
}

PyObject* node_key_install_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        return key_op_blocking(self, net::KeyringOp::Install, "Node.key_install_blocking", args, nargs, kwnames);
    });
}

PyObject* node_key_use_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry(
        [&] { return key_op_blocking(self, net::KeyringOp::Use, "Node.key_use_blocking", args, nargs, kwnames); });
}

PyObject* node_key_remove_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        return key_op_blocking(self, net::KeyringOp::Remove, "Node.key_remove_blocking", args, nargs, kwnames);
    });
}

}  // namespace corvane::py

// A node's metadata from Python: Node.set_meta(meta) replaces the list,
// Node.update_meta(changes) edits it key by key, each also blocking. The
// node's metadata lock makes one change at a time: an update reads, edits
// and sends the list while holding it, and the lock stays held until the
// node has answered, even when the caller stopped waiting, so two updates
// never lose each other's changes.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/oneshot.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/meta_edit.hpp"
#include "py/node_methods.hpp"
#include "py/node_object.hpp"
#include "py/op_result.hpp"
#include "py/values.hpp"

namespace corvane::py {

namespace {

using Pairs = std::vector<net::MetaPair>;
using Changes = std::vector<MetaChange>;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The node's answer to a metadata request, or the failure that ended its
// delivery.
using Delivered = std::variant<net::Done, std::exception_ptr>;

// Hands the metadata to the node and keeps the lock until the node has
// applied or refused it, or is gone. It runs apart from the operation that
// started it: once a request may be on its way, whoever takes the lock next
// must read the list after it, whatever became of the caller's wait.
asio::awaitable<void> deliver_meta(std::shared_ptr<NodeInner> inner, AsyncMutex::Guard held, proto::Bytes bytes,
                                   net::OneshotSender<Delivered> reply) {
    Delivered answer;
    {
        // A local, so the lock goes before the reference to the node
        // holding it, and before the answer is out.
        auto guard = std::move(held);
        try {
            answer = co_await inner->node->set_meta(std::move(bytes));
        } catch (...) {
            answer = std::current_exception();
        }
    }
    reply.send(std::move(answer));
}

// Sends the metadata under the lock `held` and waits for the node's answer.
Op<Unit> send_meta(std::shared_ptr<NodeInner> inner, AsyncMutex::Guard held, proto::Bytes bytes) {
    // Named locals throughout: GCC 12 mishandles temporaries in a call
    // that also holds a co_await.
    auto executor = co_await asio::this_coro::executor;
    auto ends = net::make_oneshot<Delivered>();
    auto tx = std::move(ends.first);
    auto rx = std::move(ends.second);
    // Spawned on this operation's own executor, the delivery runs at once up
    // to its first wait: the request is queued (or refused by a closed node)
    // before this operation waits.
    auto delivery = deliver_meta(std::move(inner), std::move(held), std::move(bytes), std::move(tx));
    asio::co_spawn(executor, std::move(delivery), asio::detached);
    auto answer = co_await rx.receive();
    // No answer: the runtime dropped the delivery unfinished.
    if (!answer) co_return err(ApiError::closed());
    if (auto* failure = std::get_if<std::exception_ptr>(&*answer)) std::rethrow_exception(*failure);
    auto& done = std::get<net::Done>(*answer);
    if (!done) co_return err(api_error_of(done.error()));
    co_return Unit{};
}

Op<Unit> set_meta_op(std::shared_ptr<NodeInner> inner, Pairs pairs) {
    // A list that cannot be metadata never waits for the lock.
    auto bytes = encode_node_meta(pairs, inner->max_meta_bytes);
    if (!bytes) co_return err(std::move(bytes.error()));
    // Dropped while waiting here, the operation never holds the lock.
    auto held = co_await inner->meta_lock.lock();
    co_return co_await send_meta(std::move(inner), std::move(held), std::move(*bytes));
}

Op<Unit> update_meta_op(std::shared_ptr<NodeInner> inner, Changes changes) {
    auto held = co_await inner->meta_lock.lock();
    Pairs pairs = meta_pairs(inner->node->local().meta);
    apply_meta_changes(pairs, changes);
    auto bytes = encode_node_meta(pairs, inner->max_meta_bytes);
    if (!bytes) co_return err(std::move(bytes.error()));
    co_return co_await send_meta(std::move(inner), std::move(held), std::move(*bytes));
}

#pragma GCC diagnostic pop

// `meta` as pairs in the order its items() gives them, or none with the
// ValueError set.
std::optional<Pairs> meta_argument(PyObject* value) {
    auto pairs = extract_str_mapping(value);
    if (!pairs) PyErr_SetString(PyExc_ValueError, "meta must be a mapping of str to str");
    return pairs;
}

// `changes` as metadata changes, or none with the conversion's error set.
// A value that is not a str is the ValueError about that key, as it is; a
// changes list of the wrong shape is the binding layer's TypeError, noted
// with the argument's name.
std::optional<Changes> meta_changes_argument(const char* qualname, PyObject* value) {
    auto changes = extract_meta_changes(value);
    if (!changes && PyErr_ExceptionMatches(PyExc_TypeError)) note_argument(qualname, "changes");
    return changes;
}

// `changes` must be a dict (or subclass); the binding layer's TypeError
// naming it otherwise.
bool changes_is_dict(const char* qualname, PyObject* value) {
    if (PyDict_Check(value)) return true;
    Ref type_name(PyType_GetName(Py_TYPE(value)));
    if (type_name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'dict'", type_name.get());
    note_argument(qualname, "changes");
    return false;
}

}  // namespace

extern const char kNodeSetMetaDoc[] = "set_meta($self, meta)\n--\n\n";
extern const char kNodeSetMetaBlockingDoc[] = "set_meta_blocking($self, meta, timeout=None)\n--\n\n";
extern const char kNodeUpdateMetaDoc[] = "update_meta($self, changes)\n--\n\n";
extern const char kNodeUpdateMetaBlockingDoc[] = "update_meta_blocking($self, changes, timeout=None)\n--\n\n";

PyObject* node_set_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"meta", false}};
        PyObject* given[1] = {};
        if (!bind_args("Node.set_meta", params, args, nargs, kwnames, given)) return {};
        auto pairs = meta_argument(given[0]);
        if (!pairs) return {};
        auto inner = guard_node(self);
        if (!inner) return fail(std::move(inner.error()));
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        return to_awaitable(set_meta_op(std::move(*inner), std::move(*pairs)), unit_to_python);
    });
}

PyObject* node_set_meta_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"meta", false}, {"timeout", true}};
        PyObject* given[2] = {};
        if (!bind_args("Node.set_meta_blocking", params, args, nargs, kwnames, given)) return {};
        std::optional<double> seconds;
        if (!extract_timeout("Node.set_meta_blocking", given[1], seconds)) return {};
        auto pairs = meta_argument(given[0]);
        if (!pairs) return {};
        auto inner = guard_node(self);
        if (!inner) return fail(std::move(inner.error()));
        auto timeout = timeout_duration(seconds);
        if (!timeout) return fail(std::move(timeout.error()));
        auto done = run_blocking(set_meta_op(std::move(*inner), std::move(*pairs)), *timeout);
        if (!done) return fail(std::move(done.error()));
        return Ref::borrow(Py_None);
    });
}

PyObject* node_update_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"changes", false}};
        PyObject* given[1] = {};
        if (!bind_args("Node.update_meta", params, args, nargs, kwnames, given)) return {};
        if (!changes_is_dict("Node.update_meta", given[0])) return {};
        auto changes = meta_changes_argument("Node.update_meta", given[0]);
        if (!changes) return {};
        auto inner = guard_node(self);
        if (!inner) return fail(std::move(inner.error()));
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        return to_awaitable(update_meta_op(std::move(*inner), std::move(*changes)), unit_to_python);
    });
}

PyObject* node_update_meta_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"changes", false}, {"timeout", true}};
        PyObject* given[2] = {};
        if (!bind_args("Node.update_meta_blocking", params, args, nargs, kwnames, given)) return {};
        if (!changes_is_dict("Node.update_meta_blocking", given[0])) return {};
        std::optional<double> seconds;
        if (!extract_timeout("Node.update_meta_blocking", given[1], seconds)) return {};
        auto changes = meta_changes_argument("Node.update_meta_blocking", given[0]);
        if (!changes) return {};
        auto inner = guard_node(self);
        if (!inner) return fail(std::move(inner.error()));
        auto timeout = timeout_duration(seconds);
        if (!timeout) return fail(std::move(timeout.error()));
        auto done = run_blocking(update_meta_op(std::move(*inner), std::move(*changes)), *timeout);
        if (!done) return fail(std::move(done.error()));
        return Ref::borrow(Py_None);
    });
}

}  // namespace corvane::py

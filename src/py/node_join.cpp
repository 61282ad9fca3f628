// Joining seeds on request: Node.join(seeds=None) and
// Node.join_blocking(seeds=None, timeout=None). Both run the same
// operation; with no seeds given it joins the node's configured ones.

#include <optional>
#include <string>
#include <vector>

#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/node_methods.hpp"
#include "py/node_object.hpp"
#include "py/op_result.hpp"

namespace corvane::py {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The count of seed addresses that answered. Once the request is queued the
// node carries the join through even if this wait is dropped.
Op<std::uint64_t> join_op(std::shared_ptr<NodeInner> inner, std::optional<std::vector<net::Seed>> given) {
    std::vector<net::Seed> seeds = given ? std::move(*given) : inner->seeds;
    auto answered = co_await inner->node->join(std::move(seeds));
    if (!answered) co_return err(api_error_of(answered.error()));
    co_return *answered;
}

#pragma GCC diagnostic pop

Ref count_to_python(std::uint64_t& n) { return Ref(PyLong_FromUnsignedLongLong(n)); }

// The `seeds` argument as a list of texts: absent stays absent; false with
// the binding layer's TypeError (naming `seeds`) otherwise.
bool seed_texts(const char* qualname, PyObject* value, std::optional<std::vector<std::string>>& out) {
    bool failed = false;
    out = extract_seeds_argument(value, &failed);
    if (failed) note_argument(qualname, "seeds");
    return !failed;
}

// The texts as seeds; false with the ValueError quoting the first bad one.
bool seed_values(std::optional<std::vector<std::string>> texts, std::optional<std::vector<net::Seed>>& out) {
    const bool given = texts.has_value();
    ApiError error = ApiError::failed();
    out = extract_seeds(std::move(texts), &error);
    if (given && !out) {
        set_pyerr(std::move(error));
        return false;
    }
    return true;
}

}  // namespace

extern const char kNodeJoinDoc[] = "join($self, seeds=None)\n--\n\n";
extern const char kNodeJoinBlockingDoc[] = "join_blocking($self, seeds=None, timeout=None)\n--\n\n";

PyObject* node_join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"seeds", true}};
        PyObject* given[1] = {};
        if (!bind_args("Node.join", params, args, nargs, kwnames, given)) return {};
        std::optional<std::vector<std::string>> texts;
        if (!seed_texts("Node.join", given[0], texts)) return {};
        std::optional<std::vector<net::Seed>> seeds;
        if (!seed_values(std::move(texts), seeds)) return {};
        auto inner = guard_node(self);
        if (!inner) return fail(std::move(inner.error()));
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        return to_awaitable(join_op(std::move(*inner), std::move(seeds)), count_to_python);
    });
}

PyObject* node_join_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"seeds", true}, {"timeout", true}};
        PyObject* given[2] = {};
        if (!bind_args("Node.join_blocking", params, args, nargs, kwnames, given)) return {};
        std::optional<std::vector<std::string>> texts;
        if (!seed_texts("Node.join_blocking", given[0], texts)) return {};
        std::optional<double> seconds;
        if (!extract_timeout("Node.join_blocking", given[1], seconds)) return {};
        std::optional<std::vector<net::Seed>> seeds;
        if (!seed_values(std::move(texts), seeds)) return {};
        auto inner = guard_node(self);
        if (!inner) return fail(std::move(inner.error()));
        auto timeout = timeout_duration(seconds);
        if (!timeout) return fail(std::move(timeout.error()));
        auto answered = run_blocking(join_op(std::move(*inner), std::move(seeds)), *timeout);
        if (!answered) return fail(std::move(answered.error()));
        return count_to_python(*answered);
    });
}

}  // namespace corvane::py

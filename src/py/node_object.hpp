#pragma once

// The Python objects behind a running node (`Node`) and one subscription to
// its events (`EventSub`): a shared reference to the record that does the
// work, and the id of the process that made the object. The fork guard
// keeps a child made by os.fork() away from its parent's node.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "net/api.hpp"
#include "proto/result.hpp"
#include "py/api_error.hpp"
#include "py/async_mutex.hpp"
#include "py/events/stream.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// The shared record behind a Node. Each running call holds its own
// reference, so the node outlives its Node object while a call is pending.
// Released with its last reference: the node handle's own teardown runs
// then (a warning and an abort for a node still running).
struct NodeInner {
    NodeInner(std::shared_ptr<net::NodeHandle> n, std::vector<net::Seed> s, std::uint64_t max_meta) noexcept
        : node(std::move(n)), seeds(std::move(s)), max_meta_bytes(max_meta) {}
    std::shared_ptr<net::NodeHandle> node;
    // The configured seeds, for a join given none.
    std::vector<net::Seed> seeds;
    std::uint64_t max_meta_bytes;
    // Serialises the metadata changes.
    AsyncMutex meta_lock;
};

pid_t current_pid() noexcept;

// The type objects, built on first use and kept for the life of the
// process. Null with an exception set on failure.
PyObject* node_type_object() noexcept;
PyObject* event_sub_type_object() noexcept;

// A new Node owning `inner`, made in process `pid`. On failure the record
// is released by the pid rule of node_dealloc.
Ref new_node_object(std::shared_ptr<NodeInner> inner, pid_t pid) noexcept;

// A new EventSub owning `stream`, made in the calling process.
Ref new_event_sub_object(std::shared_ptr<EventStream> stream) noexcept;

// The fork guard, at the start of every method body after its arguments
// are converted: Forked when `self` was made in another process; for a
// Node without its record, Closed. Otherwise a new reference for the call.
Result<std::shared_ptr<NodeInner>, ApiError> guard_node(PyObject* self) noexcept;
Result<std::shared_ptr<EventStream>, ApiError> guard_event_sub(PyObject* self) noexcept;

}  // namespace corvane::py

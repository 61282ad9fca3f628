// The methods of EventSub: the next event at once, awaited, or waited for
// on the calling thread with an optional time limit.

#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/event_values.hpp"
#include "py/node_methods.hpp"
#include "py/node_object.hpp"

namespace corvane::py {

extern const char kEventSubTryNextDoc[] =
    "try_next($self)\n--\n\nThe next queued event, or `None` if none is queued or another reader is waiting.";
extern const char kEventSubNextDoc[] =
    "next($self)\n--\n\nResolves to the next event, or `None` once the node has closed. Raises `CorvaneClosed`\n"
    "if the node stopped on an internal error.";
extern const char kEventSubNextBlockingDoc[] =
    "next_blocking($self, timeout=None)\n--\n\nThe next event, `None` once the node has closed, or `False` after "
    "`timeout` seconds\nwith no event.";

PyObject* event_sub_try_next(PyObject* self, PyObject*) {
    return entry([&]() -> Ref {
        auto stream = guard_event_sub(self);
        if (!stream) return fail(std::move(stream.error()));
        auto event = (*stream)->try_next();
        if (!event) return Ref::borrow(Py_None);
        return event_tuple(event_to_python(std::move(*event)));
    });
}

PyObject* event_sub_next(PyObject* self, PyObject*) {
    return entry([&]() -> Ref {
        auto stream = guard_event_sub(self);
        if (!stream) return fail(std::move(stream.error()));
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        std::shared_ptr<EventStream> held = *stream;
        std::optional<core::Duration> no_limit;
        return to_awaitable(
            EventStream::next(std::move(*stream), no_limit),
            [](StreamItem& item) { return stream_item_to_python(std::move(item)); },
            [held](StreamItem& item) noexcept { held->give_back(std::move(item)); });
    });
}

PyObject* event_sub_next_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"timeout", true}};
        PyObject* given[1] = {};
        if (!bind_args("EventSub.next_blocking", params, args, nargs, kwnames, given)) return {};
        std::optional<double> seconds;
        if (!extract_timeout("EventSub.next_blocking", given[0], seconds)) return {};
        auto stream = guard_event_sub(self);
        if (!stream) return fail(std::move(stream.error()));
        auto timeout = timeout_duration(seconds);
        if (!timeout) return fail(std::move(timeout.error()));
        // The caller's timeout bounds the read itself; the bridge has no
        // limit of its own, so this never raises the bridge's TimeoutError.
        auto item = run_blocking(EventStream::next(std::move(*stream), *timeout));
        if (!item) return fail(std::move(item.error()));
        return stream_item_to_python(std::move(*item));
    });
}

}  // namespace corvane::py

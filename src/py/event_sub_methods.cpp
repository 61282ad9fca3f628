// The methods of EventSub: the next event at once, awaited, or waited for
// on the calling thread with an optional time limit.

#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/event_values.hpp"
#include "py/node_methods.hpp"
#include "py/node_object.hpp"
#include "py/ready_future.hpp"

namespace corvane::py {

namespace {

// What a read took but its caller did not (a cancelled future, a closed
// loop, a Ctrl-C as the read finished) goes back to the front of the queue.
void give_read_back(StreamRead& read) noexcept { read.stream->give_back(std::move(read.item)); }

// asyncio.get_running_loop, looked up once and kept for the process.
PyObject* get_running_loop_function() {
    static PyObject* fn = nullptr;
    if (!fn) {
        Ref asyncio(PyImport_ImportModule("asyncio"));
        if (!asyncio) return nullptr;
        fn = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    }
    return fn;
}

// An event taken at once for a ready future; when the future does not take
// it (cancelled first, or its loop closed), it goes back to the front of
// the queue.
class ReadyEvent final : public Delivery {
public:
    ReadyEvent(std::shared_ptr<EventStream> stream, net::Event event) noexcept
        : stream_(std::move(stream)), event_(std::move(event)) {}
    Ref to_python() override { return event_tuple(event_); }
    void give_back() noexcept override { stream_->give_back(std::move(event_)); }

private:
    std::shared_ptr<EventStream> stream_;
    net::Event event_;
};

// A future of the running loop for the next queued event, when one is
// queued and no other reader holds or awaits the turn: the read then needs
// no trip through the runtime. The event is taken at once; the future is
// still pending at return, like every other, and cancelling it before it
// has taken the event gives the event back. Empty with nothing set when
// the read must wait; empty with an exception set on failure (no running
// loop, say), with nothing taken from the queue.
Ref ready_event_future(const std::shared_ptr<EventStream>& stream, bool& failed) {
    failed = true;
    PyObject* get_loop = get_running_loop_function();
    if (!get_loop) return {};
    Ref loop(PyObject_CallNoArgs(get_loop));
    if (!loop) return {};
    failed = false;
    auto event = stream->try_next();
    if (!event) return {};
    failed = true;
    auto ready = std::make_unique<ReadyEvent>(stream, std::move(*event));
    Ref value = ready->to_python();
    if (!value) {
        ready->give_back();
        return {};
    }
    Ref future = ready_future(loop.get(), value.get(), std::move(ready));
    failed = !future;
    return future;
}

}  // namespace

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
        return event_tuple(*event);
    });
}

PyObject* event_sub_next(PyObject* self, PyObject*) {
    return entry([&]() -> Ref {
        auto stream = guard_event_sub(self);
        if (!stream) return fail(std::move(stream.error()));
        // An EventSub lives in the process whose runtime runs its node, so
        // the runtime is there already when an event is ready.
        bool failed = false;
        if (Ref ready = ready_event_future(*stream, failed)) return ready;
        if (failed) return {};
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        std::optional<core::Duration> no_limit;
        return to_awaitable(EventStream::next(std::move(*stream), no_limit), stream_read_to_python, give_read_back);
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
        auto item = run_blocking(EventStream::next(std::move(*stream), *timeout), std::nullopt, give_read_back);
        if (!item) return fail(std::move(item.error()));
        return stream_read_to_python(*item);
    });
}

}  // namespace corvane::py

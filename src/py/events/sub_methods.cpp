// The methods of EventSub: the next event at once, awaited, or waited for
// on the calling thread with an optional time limit.

#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/events/future.hpp"
#include "py/events/ready_future.hpp"
#include "py/events/values.hpp"
#include "py/node_methods.hpp"
#include "py/node_object.hpp"

namespace corvane::py {

namespace {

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

// The outcome of a read that had to wait; its event stays in the claim
// until the future has it, so that giving up finds it there.
class ClaimedRead final : public Delivery {
public:
    explicit ClaimedRead(std::shared_ptr<EventClaim> claim) noexcept : claim_(std::move(claim)) {}
    void set(StreamOutcome outcome) noexcept { outcome_ = outcome; }
    Ref to_python() override { return stream_outcome_to_python(outcome_, *claim_); }
    void give_back() noexcept override { claim_->give_up(); }
    void delivered() noexcept override { claim_->handed_over(); }

private:
    std::shared_ptr<EventClaim> claim_;
    StreamOutcome outcome_;
};

// GCC 12 sees a coroutine frame's own sized delete as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::unique_ptr<Delivery>, ApiError>> read_for_future(std::shared_ptr<EventClaim> claim) {
    // Made before the read takes anything: nothing may fail between the
    // take and the hand-over to the bridge.
    auto read = std::make_unique<ClaimedRead>(claim);
    auto outcome = co_await EventStream::next(std::move(claim), std::nullopt);
    if (!outcome) co_return err(std::move(outcome.error()));
    read->set(*outcome);
    std::unique_ptr<Delivery> delivery = std::move(read);
    co_return delivery;
}
#pragma GCC diagnostic pop

// {"loop": loop}, to make a future of that loop with.
Ref loop_kwargs(PyObject* loop) {
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "loop", loop) < 0) return {};
    return kwargs;
}

// A future of `loop` for the next queued event, when one is queued and no
// other reader holds or awaits the turn: the read then needs no trip
// through the runtime. The event is taken at once into `claim`; the future
// is still pending at return, like every other, and cancelling it before
// it has taken the event gives the event back. Empty with nothing set when
// the read must wait; empty with an exception set on failure, with nothing
// taken from the queue.
Ref ready_read(PyObject* loop, EventStream& stream, std::shared_ptr<EventClaim> claim, bool& failed) {
    failed = false;
    auto taken = stream.try_take();
    if (!taken) return {};
    failed = true;
    Ref value = event_tuple(taken->event);
    claim->keep(std::move(*taken));
    if (!value) {
        claim->give_up();
        return {};
    }
    Ref future = ready_event_future(loop, value.get(), std::move(claim));
    failed = !future;
    return future;
}

// The value of an event taken for a caller on its own thread; the event
// goes back when its value cannot be made.
Ref taken_to_python(EventStream& stream, net::Taken taken) {
    Ref value = event_tuple(taken.event);
    if (!value) stream.give_back(std::move(taken));
    return value;
}

}  // namespace

extern const char kEventSubTryNextDoc[] =
    "try_next($self)\n--\n\nThe next queued event, or `None` if none is queued or another reader is waiting.";
extern const char kEventSubNextDoc[] =
    "next($self)\n--\n\nResolves to the next event, or `None` once the node has closed. Raises `CorvaneClosed`\n"
    "if the node stopped on an internal error.\n\n"
    "Each reader gets events in the order they happened, and each event reaches one reader. An event\n"
    "stays the subscription's until code reads it from the future: a read that ends otherwise\n"
    "(cancelled, timed out, also as its event arrives, or dropped unread) puts it back first in line,\n"
    "and a future whose event went back reads as cancelled. With several readers, such an event, or one\n"
    "held by a read whose event loop is stalled or closed, may reach another reader after later events;\n"
    "so may the event of a read dropped while it still waits, which returns when its future is freed.\n"
    "An event handed on to a wrapper such as `asyncio.gather` or `asyncio.shield` is the wrapper's.";
extern const char kEventSubNextBlockingDoc[] =
    "next_blocking($self, timeout=None)\n--\n\nThe next event, `None` once the node has closed, or `False` after "
    "`timeout` seconds\nwith no event.";

PyObject* event_sub_try_next(PyObject* self, PyObject*) {
    return entry([&]() -> Ref {
        auto stream = guard_event_sub(self);
        if (!stream) return fail(std::move(stream.error()));
        auto taken = (*stream)->try_take();
        if (!taken) return Ref::borrow(Py_None);
        return taken_to_python(**stream, std::move(*taken));
    });
}

PyObject* event_sub_next(PyObject* self, PyObject*) {
    return entry([&]() -> Ref {
        auto stream = guard_event_sub(self);
        if (!stream) return fail(std::move(stream.error()));
        PyObject* get_loop = get_running_loop_function();
        if (!get_loop) return {};
        Ref loop(PyObject_CallNoArgs(get_loop));
        if (!loop) return {};
        // An EventSub lives in the process whose runtime runs its node, so
        // the runtime is there already when an event is ready.
        // Made before anything is taken: nothing may fail between the take
        // and the claim.
        bool failed = false;
        if (Ref ready = ready_read(loop.get(), **stream, std::make_shared<EventClaim>(*stream), failed)) return ready;
        if (failed) return {};
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        auto claim = std::make_shared<EventClaim>(std::move(*stream), watch_loop_close(loop.get()));
        auto make_future = [&claim](PyObject* loop) -> Ref {
            Ref kwargs = loop_kwargs(loop);
            Ref future = kwargs ? new_event_future(kwargs.get()) : Ref();
            if (!future || !tie_to_read(future.get(), claim)) return {};
            return future;
        };
        return detail::start_awaitable(read_for_future(claim), make_future);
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
        auto claim = std::make_shared<EventClaim>(std::move(*stream));
        auto outcome = run_blocking(EventStream::next(claim, *timeout));
        if (!outcome) {
            // Ctrl-C, say: an event the read took, or takes from now on,
            // goes back before this caller can read again.
            claim->give_up();
            return fail(std::move(outcome.error()));
        }
        // A signal that came as the wait ended is handled here, while the
        // event can still go back: raised once the call has returned, it
        // would reach the caller before its code could keep the event.
        if (PyErr_CheckSignals() < 0) {
            claim->give_up();
            return {};
        }
        if (std::holds_alternative<StreamEvent>(*outcome)) {
            auto taken = claim->take();
            if (!taken) return Ref::borrow(Py_None);
            return taken_to_python(claim->stream(), std::move(*taken));
        }
        return stream_outcome_to_python(*outcome, *claim);
    });
}

}  // namespace corvane::py

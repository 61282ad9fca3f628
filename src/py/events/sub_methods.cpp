// The methods of EventSub: the next event at once, awaited, or waited for
// on the calling thread with an optional time limit.

#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/events/future.hpp"
#include "py/events/loop_watch.hpp"
#include "py/events/ready_future.hpp"
#include "py/events/values.hpp"
#include "py/node_methods.hpp"
#include "py/node_object.hpp"

namespace corvane::py {

namespace {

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
    // Reads of this loop served before this one join the step first: this
    // read was made after them. Code the loop ran meanwhile may have
    // raised (a signal handler): that comes out of this call, and the
    // event goes back.
    if (auto lane = existing_lane(loop); lane && !lane->hand_on(true)) {
        claim->give_up();
        return {};
    }
    Ref future = ready_event_future(loop, value.get(), std::move(claim));
    failed = !future;
    return future;
}

// A future of `loop` for a read that waits. It takes its place among the
// waiting reads before it returns, so that reads made in order get events
// in order; the future holds the read, which the stream and the lane hold
// only weakly.
Ref waiting_read(PyObject* loop, std::shared_ptr<EventStream> stream) {
    if (!awaitables_can_complete()) return {};
    auto runtime = get_runtime();
    if (!runtime) return fail(std::move(runtime.error()));
    auto lane = lane_of(loop, *runtime);
    if (!lane) return {};
    auto claim = std::make_shared<EventClaim>(stream);
    Ref kwargs = loop_kwargs(loop);
    Ref future = kwargs ? new_event_future(kwargs.get()) : Ref();
    if (!future || !tie_to_read(future.get(), claim)) return {};
    if (!lane->add(future.get(), claim)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
        return {};
    }
    try {
        stream->wait(claim, lane);
    } catch (const std::bad_alloc&) {
        claim->give_up();
        PyErr_NoMemory();
        return {};
    }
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
    "next($self)\n--\n\n"
    "Resolves to the next event, or `None` once the node has closed. Raises `CorvaneClosed`\n"
    "if the node stopped on an internal error.\n\n"
    "Reads get events one each, in the order the events happened and the reads were made, and the reads\n"
    "of one event loop complete in that order, but for one awaited directly, which may complete as its\n"
    "await begins. An event stays the subscription's until code reads it from the future: a read that\n"
    "ends otherwise (cancelled, timed out, also as its event arrives, or dropped unread) puts it back\n"
    "first in line, and a future whose event went back reads as cancelled. A finished read that is kept\n"
    "unread holds its event until code reads it or lets go of it, and reads made meanwhile get the\n"
    "later events first: read a finished read, or let go of it, before reading again. asyncio itself\n"
    "may hold a finished read until its loop's next step (one that `asyncio.wait` found done, say), and so\n"
    "does the `done` set that `asyncio.wait` returned: after dropping such a read unread, and that set, yield\n"
    "once (`await asyncio.sleep(0)`) before reading again. With several readers, an event that went back, or\n"
    "one held by a read whose event loop is stalled, may reach another reader after later events; so may the\n"
    "event of a read dropped while it still waits, which returns when its future is freed. An event handed on\n"
    "to a wrapper such as `asyncio.gather` or `asyncio.shield` is the wrapper's.";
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
        Ref loop = running_loop();
        if (!loop) return {};
        // An EventSub lives in the process whose runtime runs its node, so
        // the runtime is there already when an event is ready.
        // Made before anything is taken: nothing may fail between the take
        // and the claim.
        bool failed = false;
        if (Ref ready = ready_read(loop.get(), **stream, std::make_shared<EventClaim>(*stream), failed)) return ready;
        if (failed) return {};
        return waiting_read(loop.get(), std::move(*stream));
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

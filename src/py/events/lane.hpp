#pragma once

// The reads of one asyncio event loop that wait for events. The stream
// serves them in the order they were made and tells the lane under its
// lock, so the lane hears of one subscription's reads in that order; it
// hands them on in that order to the loop's next step, where they are
// completed by the same batch as the reads that were ready at once. One
// blocking-pool job takes the interpreter lock for every read served
// meanwhile, not one job for each.
//
// The lane holds its reads' futures, and its loop, only weakly: a future
// holds its read, and nothing here keeps a future or its loop alive longer
// than a plain asyncio future would. When the loop closes or is collected,
// its reads step aside at once and the events of those already served go
// back first in line.
//
// However many reads were served at once (a node closing under 100,000 of
// them, say), they are handed on a bounded number at a time, and other
// threads may have the interpreter lock between one lot and the next.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/doubling_sweep.hpp"
#include "net/process_runtime.hpp"
#include "py/events/claim.hpp"
#include "py/events/outcome.hpp"
#include "py/ref.hpp"
#include "py/shared_ref.hpp"

namespace corvane::py {

// A read the stream served, with its future if that is still alive.
struct ServedRead {
    Ref future;  // empty when the caller let go of it
    std::shared_ptr<EventClaim> claim;
    StreamResult end;
};

class LoopLane final : public ReadSink, public std::enable_shared_from_this<LoopLane> {
public:
    // The lane of `loop`, whose served reads are handed on by jobs of
    // `runtime`. Needs the interpreter lock; null with the Python error set
    // on failure.
    static std::shared_ptr<LoopLane> make(PyObject* loop, net::ProcessRuntime* runtime) noexcept;
    LoopLane(const LoopLane&) = delete;
    LoopLane& operator=(const LoopLane&) = delete;

    // The read of `claim`, whose future is `future`, waits for this loop
    // from now on. False once the loop has closed, or with the Python error
    // set when it cannot be kept. Needs the interpreter lock.
    bool add(PyObject* future, const std::shared_ptr<EventClaim>& claim) noexcept;

    // From the stream, under its lock: goes to the loop's next step after
    // the reads served before it.
    void served(const std::shared_ptr<EventClaim>& claim, StreamResult result) noexcept override;
    // From the stream, once it let go of what it served: one job hands on
    // every read served meanwhile.
    void flush() noexcept override;

    // Hands the reads served so far to the loop's next step. Called on the
    // loop's own thread before a read that is ready at once joins that
    // step, so that it cannot overtake them, and from the lane's job
    // elsewhere. False with the Python error set when code the loop ran
    // raised on the loop's own thread (a signal handler, say): the reads
    // are handed on all the same, or their events went back. Needs the
    // interpreter lock, which it lets go of between lots.
    bool hand_on(bool on_loop_thread) noexcept;

    // The loop closed or is gone: every read steps aside and the events of
    // those served go back. Needs the interpreter lock.
    void close() noexcept;

    // The loop, or empty once it is gone. Needs the interpreter lock.
    Ref loop() const noexcept;

    // False in a child made by os.fork(), where the lane's locks and
    // reads are the parent's and must not be touched.
    bool made_in_this_process() const noexcept;

private:
    struct Waiting {
        Waiting(std::weak_ptr<EventClaim> c, Ref f) noexcept : claim(std::move(c)), future(std::move(f)) {}
        std::weak_ptr<EventClaim> claim;
        SharedRef future;  // a weak reference to it
    };
    // Held weakly: a read whose caller lets go of its future while it
    // waits here gives its event back at once.
    struct Served {
        std::weak_ptr<EventClaim> claim;
        StreamResult end;
    };

    LoopLane(Ref weak_loop, net::ProcessRuntime* runtime, pid_t pid) noexcept
        : weak_loop_(std::move(weak_loop)), runtime_(runtime), pid_(pid) {}
    void post_job() noexcept;
    void hand_on_job() noexcept;
    // The reads served first, in order, out of the lane: at most `most`
    // of them; no job is posted for them any more.
    std::vector<Served> take_served_entries(std::size_t most) noexcept;
    // The next lot of those reads with their futures. Runs no Python code.
    // Needs the interpreter lock.
    std::vector<ServedRead> take_served() noexcept;
    // Hands on one lot; whether the caller is done (Python error set when
    // returned false). Needs the interpreter lock.
    enum class Lot { More, Done, Raised };
    Lot hand_on_lot(bool on_loop_thread) noexcept;
    // Reads that step aside: what they took goes back.
    static void give_up(std::vector<Served>& reads) noexcept;

    SharedRef weak_loop_;
    net::ProcessRuntime* const runtime_;
    const pid_t pid_;
    // Guarded by the interpreter lock.
    std::unordered_map<const EventClaim*, Waiting> waiting_;
    // Reads gone or given up are swept out as reads are added.
    net::DoublingSweep sweep_{16};
    std::mutex mutex_;
    bool closed_ = false;
    bool job_posted_ = false;
    std::deque<Served> served_;       // in the order they were served
    std::uint64_t taken_so_far_ = 0;  // out of served_, ever
};

}  // namespace corvane::py

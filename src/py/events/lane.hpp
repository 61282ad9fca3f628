#pragma once

// The reads of one asyncio event loop that wait on the runtime. Each read
// settles on a runtime thread while it still holds its turn, so the lane
// hears of its reads in the order they were made (for one subscription);
// it hands them on in that order to the loop's next step, where they are
// completed by the same batch as the reads that were ready at once. One
// blocking-pool job takes the interpreter lock for every read that settled
// meanwhile, not one job for each. When the loop closes, its waiting reads
// step aside at once and their futures are let go of: nothing of a closed
// loop waits for an event that may never come.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/process_runtime.hpp"
#include "py/events/claim.hpp"
#include "py/events/stream.hpp"
#include "py/ref.hpp"
#include "py/shared_ref.hpp"

namespace corvane::py {

// How a read ended, for its future: its outcome, or nothing when the read
// ended abnormally.
using ReadEnd = std::optional<StreamResult>;

// One read that waits on the runtime for a future of the lane's loop.
struct WaitingRead {
    WaitingRead(std::shared_ptr<EventClaim> c, Ref f) noexcept : claim(std::move(c)), future(std::move(f)) {}
    std::shared_ptr<EventClaim> claim;
    SharedRef future;  // until the loop's step takes it, or the loop closes
    ReadEnd end;       // set as it settles
};

class LoopLane : public std::enable_shared_from_this<LoopLane> {
public:
    // The lane's own reference to `loop` is weak (the futures of its
    // waiting reads hold the loop, as any future does). Needs the
    // interpreter lock.
    static std::shared_ptr<LoopLane> make(PyObject* loop) noexcept;
    ~LoopLane();
    LoopLane(const LoopLane&) = delete;
    LoopLane& operator=(const LoopLane&) = delete;

    // A read now waits for this loop. False once the loop has closed.
    bool add(std::shared_ptr<WaitingRead> read);

    // From the read's task, still holding its turn: the read is over. A
    // read that took nothing for anyone (it was given up) is let go of;
    // any other goes to the loop's next step, after the reads that settled
    // before it.
    void settle(const std::shared_ptr<WaitingRead>& read, ReadEnd end, net::ProcessRuntime* runtime) noexcept;

    // Hands the reads settled so far to the loop's next step. Called on
    // the loop's own thread before a read that is ready at once joins that
    // step, so that it cannot overtake them. Needs the interpreter lock.
    void hand_on(bool on_loop_thread) noexcept;

    // The loop closed or is gone: every read steps aside, the events of
    // those that settled go back, and their futures are let go of now.
    // Needs the interpreter lock.
    void close() noexcept;

    // The loop, or empty once it is gone. Needs the interpreter lock.
    Ref loop() const noexcept;

    // False in a child made by os.fork(), where the lane's locks and
    // reads are the parent's and must not be touched.
    bool made_in_this_process() const noexcept;

private:
    LoopLane(Ref weak_loop, pid_t pid) noexcept : weak_loop_(std::move(weak_loop)), pid_(pid) {}
    void hand_on_job() noexcept;
    std::vector<std::shared_ptr<WaitingRead>> take_settled() noexcept;
    // The reads step aside and their futures are let go of. Needs the
    // interpreter lock.
    static void let_go(std::vector<std::shared_ptr<WaitingRead>> reads) noexcept;

    SharedRef weak_loop_;
    const pid_t pid_;
    std::mutex mutex_;
    bool closed_ = false;
    bool job_posted_ = false;
    std::vector<std::shared_ptr<WaitingRead>> waiting_;
    std::vector<std::shared_ptr<WaitingRead>> settled_;  // in the order they settled
};

// Whether `loop` is closed; an error counts as open: taking an open loop
// for closed would end its reads. Needs the interpreter lock; leaves no
// Python error set.
bool loop_is_closed(PyObject* loop) noexcept;

}  // namespace corvane::py

#pragma once

#include <asio/execution_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "net/doubling_sweep.hpp"

namespace corvane::net {

// Something that parks completion handlers where Asio cannot see them (our
// wake-ups do).
class WaitHolder {
public:
    // Destroys, without running them, the handlers it holds right now that
    // would complete on `context`; waits from other contexts stay.
    virtual void drop_waiters(const asio::execution_context& context) noexcept = 0;

protected:
    ~WaitHolder() = default;
};

// Asio destroys the operations it keeps when their context shuts down; this
// service does the same for handlers parked on our own wake-ups. Without it
// a task waiting on a wake-up its own frame owns (a connection task and its
// frame queue) is a cycle that outlives the context, sockets included.
// A context shuts its newest services down first, and this one is made at
// the first parked wait, after the scheduler: the unwinding that dropping a
// coroutine's handler posts is destroyed later in the same shutdown (by the
// strand service, or the scheduler), as Asio's own is.
class PendingWaits final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit PendingWaits(asio::execution_context& context);

    // The holders registered with one context. It lives as long as the
    // service, so a weak reference to it tells whether the context is
    // still there.
    struct Registry {
        std::mutex mutex;
        bool closed = false;  // the context has shut down
        std::vector<std::weak_ptr<WaitHolder>> holders;
        // Holders come and go with every channel and reply: the list is
        // swept of expired ones whenever it doubles.
        DoublingSweep sweep{64};
        bool add(std::weak_ptr<WaitHolder> holder);
    };

    // What a holder remembers of the contexts it is registered with, used
    // under the holder's own lock. Parking a wait on a known context costs
    // a comparison and one atomic load; a wake-up is waited on from one
    // context, rarely two.
    class Known {
    public:
        template <class Holder>
        void ensure(asio::execution_context& context, const std::shared_ptr<Holder>& holder) {
            if (first_.context == &context && !first_.registry.expired()) return;
            ensure_slow(context, holder);
        }

    private:
        struct Entry {
            const asio::execution_context* context = nullptr;
            std::weak_ptr<Registry> registry;
        };
        void ensure_slow(asio::execution_context& context, std::weak_ptr<WaitHolder> holder);
        Entry first_;
        std::vector<Entry> more_;
    };

private:
    void shutdown() override;
    static std::shared_ptr<Registry> registry_of(asio::execution_context& context);

    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace corvane::net

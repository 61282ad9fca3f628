#pragma once

#include <asio/execution_context.hpp>
#include <memory>
#include <mutex>
#include <vector>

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
// Handlers are dropped before the scheduler shuts down (a context shuts its
// newest services down first), so the unwinding they post is destroyed with
// the scheduler's queue, as Asio's own is.
class PendingWaits final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit PendingWaits(asio::execution_context& context);

    // What a holder remembers of the contexts it is registered with: whether
    // it is known here, without touching a service that may be gone. Used
    // under the holder's own lock.
    class Known {
    public:
        void ensure(asio::execution_context& context, const std::shared_ptr<WaitHolder>& holder);

    private:
        struct Entry {
            const asio::execution_context* context;
            std::weak_ptr<void> registry;
        };
        // A wake-up is waited on from one context, rarely two.
        std::vector<Entry> entries_;
    };

private:
    struct Registry {
        std::mutex mutex;
        std::vector<std::weak_ptr<WaitHolder>> holders;
        // Holders come and go with every channel and reply: the list is
        // swept of expired ones whenever it doubles.
        std::size_t sweep_at = 64;
    };

    void add(std::weak_ptr<WaitHolder> holder);
    void shutdown() override;

    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace corvane::net

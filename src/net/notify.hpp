#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/context_as.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/system_executor.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "net/pending_waits.hpp"
#include "net/unique_function.hpp"

namespace corvane::net {

// A wake-up for tasks. notify_one wakes one waiter, or keeps one pending
// signal for the next wait when nobody waits; notify_all wakes every task
// waiting at that moment. A wait honours the cancellation slot of the
// operation that awaits it, so aborts and timeouts reach through it. A
// wait still parked when its executor's context shuts down is dropped with
// the context's own operations (PendingWaits).
class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    ~Notify();

    void notify_one();
    void notify_all();
    // Wakes every waiter and lets every later wait complete at once: a
    // latch for "this has ended", which no waiter can miss.
    void open_forever();

    // Completes with no error when signalled, or operation_aborted when the
    // awaiting operation is cancelled. Completion is posted to the waiter's
    // own executor, never run inside notify_*.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this](auto handler) { start_wait(std::move(handler), static_cast<bool (*)()>(nullptr)); }, token);
    }

    // Like async_wait, but completes at once when `ready()` holds. The test
    // runs under the wake-up's own lock, so a notify_all that follows a
    // change `ready()` would see is never missed between test and wait.
    template <class Ready, class Token>
    auto async_wait_unless(Ready ready, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this, ready = std::move(ready)](auto handler) mutable { start_wait(std::move(handler), &ready); }, token);
    }

private:
    using Completion = UniqueFunction<void(std::error_code)>;
    struct Waiter {
        std::uint64_t id;
        Completion complete;
        // Where it completes; only that context's end may drop it.
        const asio::execution_context* context;
    };
    // Shared with the cancellation handlers, which may outlive a wait's
    // completion by a moment and must never touch a destroyed wake-up.
    struct State final : WaitHolder {
        std::mutex mutex;
        bool permit = false;
        bool open = false;
        std::deque<Waiter> waiters;
        std::uint64_t next_id = 0;
        PendingWaits::Known known;
        // Completions taken off the list that have not yet run and been
        // destroyed. A thread outside the runtime (a host lookup) may be
        // posting one to its context, or still hold its executor, while the
        // context ends: the end waits for them.
        std::size_t running = 0;
        std::condition_variable none_running;
        void cancel(std::uint64_t id);
        void drop_waiters(const asio::execution_context& context) noexcept override;
    };

    // Counts completions taken under the state's lock as running, until it
    // goes: declared before them, it outlives them. A completion only posts
    // and never blocks, so a context's end never waits long for the count.
    // Given the owner's reference, it keeps the state alive once something
    // is taken: a handler destroyed in a failed post may own the wake-up.
    class RunningCount {
    public:
        explicit RunningCount(State& state, const std::shared_ptr<State>* owner = nullptr) noexcept
            : state_(state), owner_(owner) {}
        RunningCount(const RunningCount&) = delete;
        RunningCount& operator=(const RunningCount&) = delete;
        ~RunningCount();
        // Under the state's lock.
        void add(std::size_t n) noexcept {
            if (n == 0) return;
            if (owner_ && !kept_) kept_ = *owner_;
            state_.running += n;
            n_ += n;
        }

    private:
        State& state_;
        const std::shared_ptr<State>* owner_;
        std::shared_ptr<State> kept_;
        std::size_t n_ = 0;
    };

    template <class Executor>
    struct IsSystemExecutor : std::false_type {};
    template <class Blocking, class Relationship, class Allocator>
    struct IsSystemExecutor<asio::basic_system_executor<Blocking, Relationship, Allocator>> : std::true_type {};

    // The context a waiter completes on. None for a handler without an
    // executor of its own: asking would start Asio's system thread pool,
    // which never shuts down before the program ends anyway.
    template <class Executor>
    static asio::execution_context* context_of(const Executor& executor) {
        using AsContext = asio::execution::context_as_t<asio::execution_context&>;
        if constexpr (IsSystemExecutor<Executor>::value)
            return nullptr;
        else if constexpr (asio::can_query<const Executor&, AsContext>::value)
            return &asio::query(executor, asio::execution::context_as<asio::execution_context&>);
        else
            return &executor.context();
    }

    template <class Handler, class Ready>
    void start_wait(Handler handler, Ready* ready) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        Completion complete = [h = std::move(handler), slot, executor](std::error_code ec) mutable {
            asio::post(executor, [h = std::move(h), slot, ec]() mutable {
                // Cleared on the waiter's own executor, where its owner
                // also emits cancellations.
                if (slot.is_connected()) slot.clear();
                std::move(h)(ec);
            });
        };
        std::unique_lock lock(state_->mutex);
        bool ready_now = false;
        if constexpr (!std::is_function_v<Ready>) ready_now = ready && (*ready)();
        if (state_->permit || state_->open || ready_now) {
            if (!state_->open && !ready_now) state_->permit = false;
            lock.unlock();
            complete(std::error_code{});
            return;
        }
        const std::uint64_t id = ++state_->next_id;
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state_), id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto state = weak.lock()) state->cancel(id);
            });
        }
        asio::execution_context* context = context_of(executor);
        if (context) state_->known.ensure(*context, state_);
        state_->waiters.push_back(Waiter{id, std::move(complete), context});
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvane::net

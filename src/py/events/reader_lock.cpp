#include "py/events/reader_lock.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace corvane::py {

ReaderLock::Ticket::Ticket(Ticket&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), number_(other.number_) {}

ReaderLock::Ticket& ReaderLock::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        if (lock_) lock_->give_up(number_);
        lock_ = std::exchange(other.lock_, nullptr);
        number_ = other.number_;
    }
    return *this;
}

ReaderLock::Ticket::~Ticket() {
    if (lock_) lock_->give_up(number_);
}

ReaderLock::Ticket ReaderLock::try_lock() {
    std::lock_guard lock(mutex_);
    // Free only when nobody holds the turn and nobody waits for it.
    if (next_ != serving_) return {};
    return Ticket(this, next_++);
}

bool ReaderLock::is_turn(std::uint64_t number) const {
    std::lock_guard lock(mutex_);
    return serving_ == number;
}

bool ReaderLock::held() const {
    std::lock_guard lock(mutex_);
    return next_ != serving_;
}

void ReaderLock::give_up(std::uint64_t number) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (number != serving_) {
            // Still waiting: its turn is skipped when it comes.
            abandoned_.insert(number);
            return;
        }
        ++serving_;
        for (auto it = abandoned_.begin(); it != abandoned_.end() && *it == serving_; it = abandoned_.erase(it))
            ++serving_;
    }
    // Every waiter looks whether the turn is now its own; readers are few.
    turn_changed_.notify_all();
}

ReaderLock::Ticket ReaderLock::join() {
    std::lock_guard lock(mutex_);
    return Ticket(this, next_++);
}

asio::awaitable<bool> ReaderLock::wait_turn(std::uint64_t number, std::optional<net::Instant> deadline) {
    using namespace asio::experimental::awaitable_operators;
    // The waits below only look at the turn and take nothing, so a timer
    // that wins a race never leaves a turn handed to nobody: the place
    // releases it.
    std::optional<asio::steady_timer> timer;
    if (deadline) timer.emplace(co_await asio::this_coro::executor, *deadline);
    for (;;) {
        if (is_turn(number)) co_return true;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return false;
        auto turn = turn_changed_.async_wait_unless([this, number] { return is_turn(number); }, asio::use_awaitable);
        if (timer)
            co_await (std::move(turn) || timer->async_wait(asio::use_awaitable));
        else
            co_await std::move(turn);
    }
}

asio::awaitable<ReaderLock::Ticket> ReaderLock::lock(std::optional<net::Instant> deadline) {
    Ticket place = join();
    if (!co_await wait_turn(place.number(), deadline)) co_return Ticket{};
    co_return place;
}

}  // namespace corvane::py

#pragma once

// The right to read one subscription: one holder at a time, waiting readers
// served in the order they started waiting. A wait honours cancellation and
// an optional deadline; a reader that gives up, whether still waiting or
// just handed the turn, never blocks the readers behind it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "net/clock.hpp"
#include "net/notify.hpp"

namespace corvane::py {

class ReaderLock {
public:
    // One place in the queue: the turn, once it comes, is released when the
    // ticket goes (whether it was ever used or not).
    class Ticket {
    public:
        Ticket() noexcept = default;
        Ticket(Ticket&& other) noexcept;
        // Gives up the place held so far, then takes over the other's.
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        explicit operator bool() const noexcept { return lock_ != nullptr; }
        std::uint64_t number() const noexcept { return number_; }

    private:
        friend class ReaderLock;
        Ticket(ReaderLock* lock, std::uint64_t number) noexcept : lock_(lock), number_(number) {}
        ReaderLock* lock_ = nullptr;
        std::uint64_t number_ = 0;
    };

    ReaderLock() = default;
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

    // The turn at once, or an empty ticket when anyone holds or awaits it.
    Ticket try_lock();
    // A place at the back of the queue, taken at once: a reader that joins
    // before it first waits is served in the order it joined, however late
    // its wait begins.
    Ticket join();
    // Waits until the place numbered `place` (from join) has the turn;
    // false when `deadline` passes first. A turn that comes exactly at the
    // deadline is still taken. The place stays its holder's either way; one
    // given up meanwhile never gets the turn.
    asio::awaitable<bool> wait_turn(std::uint64_t place, std::optional<net::Instant> deadline);
    // join, then wait_turn; an empty ticket when `deadline` passes first.
    asio::awaitable<Ticket> lock(std::optional<net::Instant> deadline);

    bool held() const;

private:
    bool is_turn(std::uint64_t number) const;
    void give_up(std::uint64_t number) noexcept;

    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;             // the next ticket handed out
    std::uint64_t serving_ = 0;          // the ticket whose turn it is
    std::set<std::uint64_t> abandoned_;  // waiting tickets given up before their turn
    net::Notify turn_changed_;
};

}  // namespace corvane::py

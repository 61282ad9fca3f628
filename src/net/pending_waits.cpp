// Releases the handlers parked on our wake-ups when their context shuts
// down, so nothing waiting there outlives the runtime.
#include "net/pending_waits.hpp"

#include <algorithm>

namespace corvane::net {

PendingWaits::PendingWaits(asio::execution_context& context) : service(context) {}

void PendingWaits::add(std::weak_ptr<WaitHolder> holder) {
    std::lock_guard lock(registry_->mutex);
    auto& holders = registry_->holders;
    if (holders.size() >= registry_->sweep_at) {
        std::erase_if(holders, [](const auto& h) { return h.expired(); });
        registry_->sweep_at = std::max<std::size_t>(64, 2 * holders.size());
    }
    holders.push_back(std::move(holder));
}

void PendingWaits::shutdown() {
    std::vector<std::weak_ptr<WaitHolder>> holders;
    {
        std::lock_guard lock(registry_->mutex);
        holders.swap(registry_->holders);
    }
    // Holders register later only through a wait on this context, and none
    // runs once it shuts down. The registry goes now, so holders that
    // outlive the context never mistake another one at its address for it.
    registry_.reset();
    for (const auto& weak : holders)
        if (const auto holder = weak.lock()) holder->drop_waiters(context());
}

void PendingWaits::Known::ensure(asio::execution_context& context, const std::shared_ptr<WaitHolder>& holder) {
    for (const auto& e : entries_)
        if (e.context == &context && !e.registry.expired()) return;
    std::erase_if(entries_, [](const Entry& e) { return e.registry.expired(); });
    auto& service = asio::use_service<PendingWaits>(context);
    if (!service.registry_) return;
    service.add(holder);
    entries_.push_back(Entry{&context, service.registry_});
}

}  // namespace corvane::net

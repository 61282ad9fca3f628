// Releases the handlers parked on our wake-ups when their context shuts
// down, so nothing waiting there outlives the runtime.
#include "net/pending_waits.hpp"

#include <algorithm>

namespace corvane::net {

PendingWaits::PendingWaits(asio::execution_context& context) : service(context) {}

bool PendingWaits::Registry::add(std::weak_ptr<WaitHolder> holder) {
    std::lock_guard lock(mutex);
    // A wait parked on a context that has shut down would never be run
    // anyway; nothing is kept for it.
    if (closed) return false;
    sweep.before_add(holders, [](const auto& h) { return h.expired(); });
    holders.push_back(std::move(holder));
    return true;
}

// Through a per-thread cache: the service lookup takes Asio's registry
// lock, and a fresh wake-up (every reply has one) registers at its first
// parked wait. A cached registry that expired belonged to a context since
// destroyed, perhaps rebuilt at the same address, and is looked up again.
std::shared_ptr<PendingWaits::Registry> PendingWaits::registry_of(asio::execution_context& context) {
    thread_local const asio::execution_context* cached_context = nullptr;
    thread_local std::weak_ptr<Registry> cached;
    if (cached_context == &context)
        if (auto registry = cached.lock()) return registry;
    auto registry = asio::use_service<PendingWaits>(context).registry_;
    cached_context = &context;
    cached = registry;
    return registry;
}

void PendingWaits::shutdown() {
    std::vector<std::weak_ptr<WaitHolder>> holders;
    {
        std::lock_guard lock(registry_->mutex);
        registry_->closed = true;
        holders.swap(registry_->holders);
    }
    for (const auto& weak : holders)
        if (const auto holder = weak.lock()) holder->drop_waiters(context());
}

void PendingWaits::Known::ensure_slow(asio::execution_context& context, std::weak_ptr<WaitHolder> holder) {
    for (const auto& e : more_)
        if (e.context == &context && !e.registry.expired()) return;
    std::erase_if(more_, [](const Entry& e) { return e.registry.expired(); });
    const auto registry = registry_of(context);
    if (!registry->add(std::move(holder))) return;
    Entry entry{&context, registry};
    if (!first_.context || first_.registry.expired())
        first_ = std::move(entry);
    else
        more_.push_back(std::move(entry));
}

}  // namespace corvane::net

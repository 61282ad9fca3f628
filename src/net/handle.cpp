/*
 * Each request becomes a Command sent over the channel shared with the node's actor, and the
 * handle waits on a oneshot for the answer. A closed channel or an unanswered reply maps to a
 * Closed error. Member, key and stats reads never reach the actor: they load what the actor last
 * published in the shared state. stop() and the destructor coordinate through task_mutex, so
 * whichever finds the task handle owns its teardown.
 */
#include "net/handle.hpp"

#include "net/node_internals.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "net/clock.hpp"
#include "net/log.hpp"

namespace corvane::net {

namespace {

constexpr const char* kTarget = "corvane_net";
// About thirty years: the furthest a leave waits when its timeout does not
// fit the clock.
constexpr std::uint64_t kLongestLeaveSecs = 946'080'000;

// The answer to any request whose channel or reply was closed.
Done closed() { return err(NodeError(NodeErrorKind::Closed)); }

}  // namespace

NodeHandle::NodeHandle(SocketAddress local_addr, TaskHandle task, std::shared_ptr<Channel<Command>> commands,
                       std::shared_ptr<NodeShared> shared, Duration resolve_timeout)
    : local_addr_(local_addr),
      resolve_timeout_(resolve_timeout),
      links_(std::make_unique<Links>(task, std::move(commands), std::move(shared))) {}

// If stop() already took the task, only the senders are closed. Otherwise an open channel means
// the actor may still run, so it is aborted, with a warning unless the local member already shows
// Left.
NodeHandle::~NodeHandle() {
    {
        std::lock_guard lock(links_->task_mutex);
        if (!links_->task) {
            links_->commands->close_senders();
            return;
        }
    }
    if (!links_->commands->is_closed()) {
        if (local().state != proto::MemberState::Left)
            log::emit(log::Level::Warn, kTarget, "node dropped without leave() or close(); peers will see a crash");
        links_->abort.abort();
    }
    links_->commands->close_senders();
}

asio::awaitable<Done> NodeHandle::set_meta(proto::Bytes meta) {
    auto r = co_await request<Done>([&](OneshotSender<Done> tx) {
        return Command(command::SetMeta{std::move(meta), std::move(tx)});
    });
    co_return r ? std::move(*r) : closed();
}

asio::awaitable<Done> NodeHandle::change_keyring(KeyringOp op, proto::Key key) {
    auto r = co_await request<Done>([&](OneshotSender<Done> tx) {
        return Command(command::Keyring{op, std::move(key), std::move(tx)});
    });
    co_return r ? std::move(*r) : closed();
}

asio::awaitable<Done> NodeHandle::leave(Duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    // Built as named locals: a braced temporary in the arguments of a coroutine
    // call is destroyed twice by GCC 12.
    auto ends = make_oneshot<Done>();
    auto tx = std::move(ends.first);
    auto rx = std::move(ends.second);
    Command leave_command{command::Leave{std::move(tx)}};
    // A true result from send means the channel is closed, so no reply can ever come.
    if (co_await links_->commands->send(std::move(leave_command))) co_return closed();

    // The deadline counts from the moment the request is queued.
    const auto now = std::chrono::steady_clock::now();
    Instant deadline = saturating_deadline(now, timeout.as_nanos());
    // A timeout too large to add saturates to Instant::max(), which is replaced here by a fixed
    // cap past now.
    if (deadline == Instant::max()) deadline = now + std::chrono::seconds(kLongestLeaveSecs);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    for (;;) {
        // The reply is looked at first at every wake-up.
        if (auto answer = rx.try_receive()) co_return *answer ? std::move(**answer) : closed();
        if (std::chrono::steady_clock::now() >= deadline) co_return err(NodeError(NodeErrorKind::Timeout));
        // Either the reply becoming ready or the timer firing ends this wait, and the loop then
        // checks both again.
        co_await (rx.wait_ready() || timer.async_wait(asio::use_awaitable));
    }
}

asio::awaitable<void> NodeHandle::stop() {
    auto ends = make_oneshot<std::monostate>();
    auto tx = std::move(ends.first);
    auto rx = std::move(ends.second);
    Command stop_command{command::Stop{std::move(tx)}};
    // The actor's acknowledgement is awaited only when the send went through. On a closed channel,
    // stop goes straight to the task.
    if (!co_await links_->commands->send(std::move(stop_command))) co_await rx.receive();
    std::optional<TaskHandle> task;
    {
        std::lock_guard lock(links_->task_mutex);
        // Swapping the handle out under the lock lets only one caller join the task. Later stop()
        // calls and the destructor find none.
        task.swap(links_->task);
    }
    if (!task) co_return;
    if (co_await task->join() == TaskOutcome::Panicked)
        log::emit(log::Level::Error, kTarget, "the node's actor panicked");
}

std::shared_ptr<Subscription> NodeHandle::subscribe() { return links_->shared->subscribers.subscribe(); }

bool NodeHandle::is_closed() const { return links_->commands->is_closed(); }

// The published list starts with the local member, so front() is it.
MemberInfo NodeHandle::local() const { return links_->shared->members.load()->front(); }

std::optional<MemberInfo> NodeHandle::member(proto::ByteView name) const {
    const auto list = links_->shared->members.load();
    for (const auto& m : *list)
        if (proto::bytes_equal(m.name, name)) return m;
    return std::nullopt;
}

std::vector<MemberInfo> NodeHandle::members() const {
    const auto list = links_->shared->members.load();
    std::vector<MemberInfo> live;
    for (const auto& m : *list)
        if (core::is_live(m.state)) live.push_back(m);
    return live;
}

std::shared_ptr<const std::vector<MemberInfo>> NodeHandle::member_snapshot() const {
    return links_->shared->members.load();
}

std::vector<proto::KeyId> NodeHandle::key_ids() const { return *links_->shared->key_ids.load(); }

NodeStats NodeHandle::stats() const {
    std::lock_guard lock(links_->shared->stats_mutex);
    return links_->shared->stats;
}

}  // namespace corvane::net

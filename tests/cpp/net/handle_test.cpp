// The node handle against a stand-in actor: a task that takes Commands
// from the channel and answers, fails, drops, holds or ends on them as a
// test asks. Requests whose order matters run on a context the test
// thread drives, so "queued" and "still waiting" are facts; the stand-in
// runs on a Runtime.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/node_internals.hpp"
#include "net/runtime.hpp"
#include "net_test_support.hpp"
#include "support/keys.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using proto::MemberState;
using testing::block_on;
using testing::drive_until;
using testing::Ended;
using testing::eventually;
using testing::kDeadline;
using testing::log_capture;
using testing::spawn_into;

// Exact log text the dropping tests count: one Warn record when a handle is reset while its actor
// still runs, and none after leave(), stop() or the actor ending by itself.
constexpr const char* kDroppedWarning = "node dropped without leave() or close(); peers will see a crash";
// Error text the stop tests count: exactly one record after the actor throws, however many stops
// follow, and none after an abort or a normal stop.
constexpr const char* kPanicked = "the node's actor panicked";

// How the stand-in treats one kind of request.
enum class Mode { Answer, Fail, Drop, Hold, Panic, End };

MemberInfo member(const std::string& name, MemberState state, std::uint8_t last) {
    MemberInfo m;
    m.name.assign(name.begin(), name.end());
    m.address = SocketAddress::v4({10, 0, 0, last}, 7946);
    m.generation = 1000 + last;
    m.state = state;
    return m;
}

proto::Bytes bytes(const std::string& s) { return proto::Bytes(s.begin(), s.end()); }

using test_keys::filled_key;

// Turns a reply into "ok" or its error text so assertions compare plain strings; the optional
// overload gives "no end" when block_on produced no value, which keeps that case apart from any
// error text.
std::string show(const Done& d) { return d.ok() ? "ok" : d.error().text(); }
std::string show(const std::optional<Done>& d) { return d ? show(*d) : "no end"; }

// The script the stand-in follows, and what it saw. Read and changed from
// the test thread and the actor's strand.
struct Script {
    // A mode is loaded each time a command arrives, so a test may switch it between requests; the
    // fields are atomic because the actor's strand reads them on a runtime thread.
    std::atomic<Mode> meta{Mode::Answer};
    std::atomic<Mode> leave{Mode::Answer};
    std::atomic<Mode> keyring{Mode::Answer};
    // The kind sent back for every request whose mode is Fail.
    std::atomic<NodeErrorKind> failure{NodeErrorKind::MetaTooLarge};

    // Closed: the actor stops after taking its next command until opened.
    std::atomic<bool> gate_closed{false};
    // The actor waits on this after taking a command while gate_closed is set; open_forever
    // releases that wait and every later one.
    Notify gate;
    // Fulfilled once, by the first command that meets the closed gate; park_actor_on waits on it
    // to know the actor now holds that command outside the channel.
    std::promise<void> at_gate;
    // The actor's exchange lets only one command set at_gate, since a promise's value can be set
    // just once.
    std::atomic<bool> reached{false};

    // Guards seen and held, which both the test thread and the actor's strand touch.
    std::mutex mutex;
    std::vector<std::string> seen;
    // Replies kept unanswered in Hold mode; while one lives, its request neither succeeds nor
    // fails.
    std::vector<OneshotSender<Done>> held;

    void record(std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
    }
    // Returns a copy, so assertions read a fixed list while the actor may go on recording.
    std::vector<std::string> seen_now() {
        std::lock_guard lock(mutex);
        return seen;
    }
    // Moves the held replies to the caller, who may answer them; TearDown discards them so the
    // waiting requests end.
    std::vector<OneshotSender<Done>> take_held() {
        std::lock_guard lock(mutex);
        return std::move(held);
    }
    std::size_t held_count() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    // Clearing the flag makes later commands skip the wait, and opening the gate for good releases
    // a command already waiting; TearDown calls this so a parked actor can still take the Stop.
    void open_gate() {
        gate_closed.store(false);
        gate.open_forever();
    }
};

// Copies the current snapshot, changes the front entry (the local member, "self" in the fixture)
// and stores a new list, so readers that still hold the old list keep it unchanged. A null meta or
// an empty state leaves that field as it was, and the list must not be empty.
void publish_local(NodeShared& shared, const proto::Bytes* meta, std::optional<MemberState> state) {
    auto list = std::make_shared<std::vector<MemberInfo>>(*shared.members.load());
    if (meta) list->front().meta = *meta;
    if (state) list->front().state = *state;
    shared.members.store(std::move(list));
}

// Carries out `mode` on a request's reply; false when the actor is to end.
template <class Effect>
bool apply(Script& script, Mode mode, OneshotSender<Done>& reply, Effect effect) {
    // Answer publishes the effect before replying, so a caller that sees "ok" already reads the
    // new state; AnsweredRequestsShowTheirEffectAtOnce depends on this order.
    switch (mode) {
        case Mode::Answer:
            effect();  // published before the answer, as the actor does
            reply.send(Done{});
            return true;
        case Mode::Fail:
            // The scripted kind goes back as is; the handle must pass it on unchanged.
            reply.send(err(NodeError(script.failure.load())));
            return true;
        case Mode::Drop: {
            // The reply is moved into a local that dies at the end of this block, so the sender
            // goes away unanswered and the caller sees Closed.
            auto gone = std::move(reply);
            return true;
        }
        case Mode::Hold: {
            // The reply is kept under the same mutex that take_held and held_count use.
            std::lock_guard lock(script.mutex);
            script.held.push_back(std::move(reply));
            return true;
        }
        case Mode::Panic:
            // The exception leaves the actor coroutine, which ends the task as Panicked;
            // CloseOnExit still closes the channel.
            throw std::runtime_error("the stand-in actor panics");
        case Mode::End:
            // Returning false ends the actor with this reply still unsent; it is destroyed along
            // with the command, and the caller gets "the node is closed".
            return false;
    }
    // Reached only for a value outside the enumerators.
    return true;
}

// Each command kind is recorded before its mode is applied, so seen shows the arrival order even
// for failed, dropped or held requests. Join ignores the script and is always answered. Commands
// of any kind not tested here get no reply, and the loop continues.
bool handle_command(Script& script, NodeShared& shared, Command& cmd) {
    if (auto* c = std::get_if<command::SetMeta>(&cmd)) {
        // The meta bytes are appended, giving "SetMeta:zone=a" for example; this is how tests
        // check the order of queued requests.
        script.record("SetMeta:" + std::string(c->meta.begin(), c->meta.end()));
        return apply(script, script.meta.load(), c->reply, [&] { publish_local(shared, &c->meta, std::nullopt); });
    }
    if (auto* c = std::get_if<command::Leave>(&cmd)) {
        script.record("Leave");
        return apply(script, script.leave.load(), c->reply, [&] { publish_local(shared, nullptr, MemberState::Left); });
    }
    if (auto* c = std::get_if<command::Keyring>(&cmd)) {
        script.record("Keyring");
        return apply(script, script.keyring.load(), c->reply, [&] {
            // Whatever the op, key_ids becomes the single id of the command's key; after Install
            // of filled_key(7), key_ids holds exactly that id.
            shared.key_ids.store(std::make_shared<const std::vector<proto::KeyId>>(1, proto::key_id(c->key)));
        });
    }
    if (auto* c = std::get_if<command::Join>(&cmd)) {
        script.record("Join");
        // Answers with the number of seeds; for example, three seeds give 3.
        c->reply.send(Result<std::uint64_t, NodeError>(c->seeds.size()));
    }
    return true;
}

// The actor's receiving end goes away however its task ends: return,
// abort, panic, or an abort before it first ran (the frame is destroyed
// unrun, so the guard is a parameter rather than a local of the body).
class CloseOnExit {
public:
    // Holding the shared_ptr keeps the channel alive until the coroutine frame is destroyed.
    explicit CloseOnExit(std::shared_ptr<Channel<Command>> commands) : commands_(std::move(commands)) {}
    // A move is needed to pass the guard by value into the coroutine frame. A moved-from
    // shared_ptr is empty, so the source's destructor closes nothing.
    CloseOnExit(CloseOnExit&& other) noexcept = default;
    CloseOnExit& operator=(CloseOnExit&&) = delete;
    // Closing the channel is how waiting requests and stop() learn the actor has ended, whatever
    // way the frame is torn down.
    ~CloseOnExit() {
        if (commands_) commands_->close();
    }
    // These let the body use the guard as if it were the channel.
    Channel<Command>& operator*() const { return *commands_; }
    Channel<Command>* operator->() const { return commands_.get(); }

private:
    std::shared_ptr<Channel<Command>> commands_;
};

// Drains every command ready now, then waits on readable() unless all senders are gone. The gate
// check comes after a command is taken but before it is handled, so a parked command is already
// out of the channel and all kCommandCapacity slots are free to fill behind it.
asio::awaitable<void> stand_in_actor(CloseOnExit commands, std::shared_ptr<NodeShared> shared,
                                     std::shared_ptr<Script> script) {
    for (;;) {
        while (auto cmd = commands->try_receive()) {
            if (script->gate_closed.load()) {
                // Only the first command that meets the closed gate fulfils the promise.
                if (!script->reached.exchange(true)) script->at_gate.set_value();
                co_await script->gate.async_wait(asio::use_awaitable);
            }
            // The channel is closed before Stop is answered, so no new send can get in once stop()
            // returns. Commands still queued are not handled here; the tests expect their callers
            // to get Closed.
            if (auto* stop = std::get_if<command::Stop>(&*cmd)) {
                script->record("Stop");
                commands->close();
                stop->done.send({});
                co_return;
            }
            // A false result (mode End) ends the task as completed, leaving any queued commands
            // unhandled.
            if (!handle_command(*script, *shared, *cmd)) co_return;
        }
        // With no sender left, readable() might never fire again, so the actor ends instead of
        // waiting.
        if (commands->senders_gone()) co_return;
        // After waking, the loop drains with try_receive again; a wake with nothing queued just
        // leads to another wait.
        co_await commands->readable().async_wait(asio::use_awaitable);
    }
}

// The actor runs on rt's two threads. The requests are spawned on client, an io_context that the
// test thread drives by hand, so it can say exactly when a request has queued or is still waiting.
class NodeHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test counts only the log records it causes.
        log_capture().clear();
        // The first entry is the local member. Between them the five members cover all four
        // states, so the filtering in members() and the lookup in member() can both be checked.
        shared->members.store(std::make_shared<const std::vector<MemberInfo>>(std::vector<MemberInfo>{
            member("self", MemberState::Alive, 1),
            member("peer-b", MemberState::Alive, 2),
            member("peer-c", MemberState::Suspect, 3),
            member("peer-d", MemberState::Dead, 4),
            member("peer-e", MemberState::Left, 5),
        }));
        // Starts with no key ids, so key_ids() is empty until a keyring request is answered.
        shared->key_ids.store(std::make_shared<const std::vector<proto::KeyId>>());
        // The same channel goes to the actor's guard and to the handle; the actor starts on rt at
        // once.
        task = spawn(rt.executor(), stand_in_actor(CloseOnExit(commands), shared, script));
        // The 5 s resolve timeout is what ReadsComeFromThePublishedSnapshot reads back.
        handle = std::make_shared<NodeHandle>(kLocalAddr, task, commands, shared, Duration::from_secs(5));
    }

    void TearDown() override {
        // Releasing a parked actor and dropping held replies first lets every pending request end
        // and lets the Stop through.
        script->open_gate();
        (void)script->take_held();
        // Tests that reset the handle skip the stop, but the actor must still have ended for the
        // join below.
        if (handle) {
            EXPECT_TRUE(block_on(rt.executor(), handle->stop()));
            handle.reset();
        }
        // The join must give a value, so the actor has to end in every test.
        EXPECT_TRUE(block_on(rt.executor(), task.join()).has_value());
    }

    // Closes the gate and sends `first`; returns once the actor holds it.
    void park_actor_on(Ended<Done>& first) {
        // The flag is set before sending, so the actor's next command, this "first" set_meta, is
        // the one that waits at the gate. Driving client makes the spawned request actually send.
        // Afterwards the channel is empty and the actor is stuck, so every later send simply
        // queues.
        script->gate_closed.store(true);
        spawn_into(client, handle->set_meta(bytes("first")), first);
        auto reached = script->at_gate.get_future();
        ASSERT_TRUE(drive_until(client, [&] { return reached.wait_for(0s) == std::future_status::ready; }));
    }

    // Empty when block_on gives no value.
    std::optional<TaskOutcome> outcome_of_actor() { return block_on(rt.executor(), task.join()); }

    const SocketAddress kLocalAddr = SocketAddress::v4({127, 0, 0, 1}, 7946);
    Runtime rt{2};
    asio::io_context client;
    // Without the guard, polling an io_context that has run out of work stops it, and later polls
    // would run nothing until a restart.
    asio::executor_work_guard<asio::io_context::executor_type> client_work = asio::make_work_guard(client);
    // Its capacity is kCommandCapacity, the 256 that the full-channel test checks.
    std::shared_ptr<Channel<Command>> commands = std::make_shared<Channel<Command>>(kCommandCapacity);
    std::shared_ptr<NodeShared> shared = std::make_shared<NodeShared>(16);
    std::shared_ptr<Script> script = std::make_shared<Script>();
    // Both are set in SetUp; a test may reset the handle early.
    TaskHandle task;
    std::shared_ptr<NodeHandle> handle;
};

// ------------------------------------------------------------------ reads

std::vector<std::string> names(const std::vector<MemberInfo>& list) {
    // Keeps list order, so tests compare whole sequences.
    std::vector<std::string> out;
    for (const auto& m : list) out.emplace_back(m.name.begin(), m.name.end());
    return out;
}

// stats() must reflect fields written under stats_mutex; for example, 2, 17 and 3 come back
// unchanged.
TEST_F(NodeHandleTest, ReadsComeFromThePublishedSnapshot) {
    // local() is the front entry of the snapshot.
    EXPECT_EQ(names({handle->local()}), std::vector<std::string>{"self"});
    EXPECT_EQ(names(handle->members()), (std::vector<std::string>{"self", "peer-b", "peer-c"}))
        << "only Alive and Suspect members, in list order";
    EXPECT_EQ(handle->local_addr(), kLocalAddr);
    EXPECT_EQ(handle->resolve_timeout(), Duration::from_secs(5));
    EXPECT_TRUE(handle->key_ids().empty());
    EXPECT_FALSE(handle->is_closed());

    {
        std::lock_guard lock(shared->stats_mutex);
        shared->stats.local_health = 2;
        shared->stats.stats.probes_sent = 17;
        shared->stats.stats.tcp_ping_acks = 3;
    }
    const NodeStats stats = handle->stats();
    EXPECT_EQ(stats.local_health, 2u);
    EXPECT_EQ(stats.stats.probes_sent, 17u);
    EXPECT_EQ(stats.stats.tcp_ping_acks, 3u);
}

TEST_F(NodeHandleTest, MemberMatchesTheExactNameInAnyState) {
    // Names must match exactly: differing case, a prefix, a trailing space or an empty name all
    // miss, while Dead and Left members are still found.
    const std::pair<const char*, std::optional<MemberState>> cases[] = {
        {"self", MemberState::Alive}, {"peer-d", MemberState::Dead}, {"peer-e", MemberState::Left},
        {"Peer-b", std::nullopt},     {"peer-", std::nullopt},       {"peer-b ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, state] : cases) {
        SCOPED_TRACE(name);
        const auto found = handle->member(proto::as_bytes(name));
        // ASSERT ends the test on a mismatch before *state is read.
        ASSERT_EQ(found.has_value(), state.has_value());
        if (found) {
            EXPECT_EQ(found->state, *state);
            EXPECT_EQ(std::string(found->name.begin(), found->name.end()), name);
        }
    }
}

TEST_F(NodeHandleTest, ALocalMemberThatLeftIsStillLocalButNotAMember) {
    // Once the local member is Left, local() still returns it and member() finds it, but members()
    // drops it.
    publish_local(*shared, nullptr, MemberState::Left);
    EXPECT_EQ(handle->local().state, MemberState::Left);
    EXPECT_EQ(names(handle->members()), (std::vector<std::string>{"peer-b", "peer-c"}));
    EXPECT_TRUE(handle->member(proto::as_bytes("self")).has_value());
}

// --------------------------------------------------------------- requests

TEST_F(NodeHandleTest, AnsweredRequestsShowTheirEffectAtOnce) {
    // The meta read right after "ok" is already new, because the actor publishes before it
    // replies.
    EXPECT_EQ(show(block_on(rt.executor(), handle->set_meta(bytes("zone=a")))), "ok");
    EXPECT_EQ(handle->local().meta, bytes("zone=a"));

    EXPECT_EQ(show(block_on(rt.executor(), handle->change_keyring(KeyringOp::Install, filled_key(7)))), "ok");
    // key_ids holds exactly one id after the install.
    EXPECT_EQ(handle->key_ids(), std::vector<proto::KeyId>{proto::key_id(filled_key(7))});

    EXPECT_EQ(show(block_on(rt.executor(), handle->leave(Duration::from_secs(60)))), "ok");
    EXPECT_EQ(handle->local().state, MemberState::Left);
    // Each request reached the actor once, in the order it was sent.
    EXPECT_EQ(script->seen_now(), (std::vector<std::string>{"SetMeta:zone=a", "Keyring", "Leave"}));
}

TEST_F(NodeHandleTest, ErrorsTheActorAnswersComeBackUnchanged) {
    script->meta = Mode::Fail;
    script->keyring = Mode::Fail;
    script->leave = Mode::Fail;
    // Each kind goes through all three request types.
    for (const NodeErrorKind kind : {NodeErrorKind::MetaTooLarge, NodeErrorKind::Left, NodeErrorKind::KeyInUse,
                                     NodeErrorKind::LastKey, NodeErrorKind::NotEncrypted}) {
        script->failure = kind;
        // The expected text comes from NodeError itself rather than fixed wording.
        const std::string text = NodeError(kind).text();
        EXPECT_EQ(show(block_on(rt.executor(), handle->set_meta(bytes("m")))), text);
        EXPECT_EQ(show(block_on(rt.executor(), handle->change_keyring(KeyringOp::Remove, filled_key(1)))), text);
        EXPECT_EQ(show(block_on(rt.executor(), handle->leave(Duration::from_secs(60)))), text);
    }
}

TEST_F(NodeHandleTest, AReplyDroppedUnansweredIsClosed) {
    script->meta = Mode::Drop;
    script->keyring = Mode::Drop;
    script->leave = Mode::Drop;
    const std::string closed = NodeError(NodeErrorKind::Closed).text();
    EXPECT_EQ(show(block_on(rt.executor(), handle->set_meta(bytes("m")))), closed);
    EXPECT_EQ(show(block_on(rt.executor(), handle->change_keyring(KeyringOp::Use, filled_key(2)))), closed);
    // The hour-long timeout makes sure the result here is Closed rather than a timeout.
    EXPECT_EQ(show(block_on(rt.executor(), handle->leave(Duration::from_secs(3600)))), closed)
        << "a dropped leave reply is Closed, not a timeout";
    // Dropped replies do not close the node.
    EXPECT_FALSE(handle->is_closed()) << "the actor still runs";
}

TEST_F(NodeHandleTest, RequestsOnAStoppedNodeFailClosedWithoutWaiting) {
    // After stop(), is_closed() is true.
    ASSERT_TRUE(block_on(rt.executor(), handle->stop()));
    EXPECT_TRUE(handle->is_closed());
    const std::string closed = NodeError(NodeErrorKind::Closed).text();
    EXPECT_EQ(show(block_on(rt.executor(), handle->set_meta(bytes("late")))), closed);
    EXPECT_EQ(show(block_on(rt.executor(), handle->change_keyring(KeyringOp::Install, filled_key(3)))), closed);
    EXPECT_EQ(show(block_on(rt.executor(), handle->leave(Duration::from_secs(3600)))), closed);
    // A second stop returns at once.
    EXPECT_TRUE(block_on(rt.executor(), handle->stop())) << "a second stop returns at once";
    // Requests after the stop never reached the actor; only Stop was seen.
    EXPECT_EQ(script->seen_now(), std::vector<std::string>{"Stop"});
    EXPECT_EQ(outcome_of_actor(), TaskOutcome::Completed);
    // Reads keep the last published lists.
    EXPECT_EQ(names(handle->members()), (std::vector<std::string>{"self", "peer-b", "peer-c"}));
}

// Stop taken while more requests wait behind it: the actor closes its end,
// and every request still queued is answered Closed.
TEST_F(NodeHandleTest, RequestsQueuedBehindAStopAreAnsweredClosed) {
    Ended<Done> first;
    park_actor_on(first);

    // The Stop goes straight into the channel behind the parked "first", and the five set_meta
    // calls and the leave queue behind it. stop_rx shows the Stop's own answer without going
    // through the handle.
    auto [stop_tx, stop_rx] = make_oneshot<std::monostate>();
    Command stop = command::Stop{std::move(stop_tx)};
    ASSERT_TRUE(commands->try_send(stop));
    std::vector<Ended<Done>> behind(5);
    for (std::size_t i = 0; i < behind.size(); ++i)
        spawn_into(client, handle->set_meta(bytes("behind-" + std::to_string(i))), behind[i]);
    Ended<Done> leave;
    spawn_into(client, handle->leave(Duration::from_secs(3600)), leave);
    // One poll lets every spawned request put its command into the channel.
    client.poll();

    // Opening the gate lets the actor answer "first" with ok, then take the Stop and close the
    // channel.
    script->open_gate();
    // The stop's answer may come after the queued requests' answers: wait for it too.
    std::optional<std::optional<std::monostate>> stopped;
    ASSERT_TRUE(drive_until(client, [&] {
        if (!stopped) stopped = stop_rx.try_receive();
        if (!stopped || !leave.done) return false;
        for (const auto& b : behind)
            if (!b.done) return false;
        return first.done;
    }));
    EXPECT_EQ(show(first.value), "ok");
    for (const auto& b : behind) EXPECT_EQ(show(b.value), "the node is closed");
    EXPECT_EQ(show(leave.value), "the node is closed");
    EXPECT_EQ(stopped, std::optional<std::optional<std::monostate>>(std::monostate{}));
    // The set_meta calls queued behind the Stop were never handled.
    EXPECT_EQ(script->seen_now(), (std::vector<std::string>{"SetMeta:first", "Stop"}));
}

// 256 requests queued, more waiting for room (a stop among them), and the
// actor ends: the queued ones and the waiting ones all end Closed, and the
// stop returns.
TEST_F(NodeHandleTest, AFullChannelAtTheEndFailsQueuedAndWaitingRequests) {
    Ended<Done> first;
    park_actor_on(first);
    // After the gate opens, the parked "first" command ends the actor, so "first" itself is
    // answered Closed.
    script->meta = Mode::End;

    // 256 requests fill the channel, 4 more wait for room, and the stop waits for room too.
    std::vector<Ended<Done>> queued(kCommandCapacity + 4);
    for (std::size_t i = 0; i < queued.size(); ++i)
        spawn_into(client, handle->set_meta(bytes(std::to_string(i))), queued[i]);
    Ended<bool> stopped;
    spawn_into(
        client,
        [](std::shared_ptr<NodeHandle> h) -> asio::awaitable<bool> {
            co_await h->stop();
            co_return true;
        }(handle),
        stopped);
    client.poll();
    // try_send must fail, which proves the channel is full.
    Command probe = command::Leave{};
    ASSERT_FALSE(commands->try_send(probe)) << "the channel should hold 256 commands";
    // Nothing may end while the actor is parked.
    for (const auto& q : queued) ASSERT_FALSE(q.done);
    ASSERT_FALSE(stopped.done);

    script->open_gate();
    // Once the actor ends, the queued requests, the waiting requests and the stop must all finish.
    ASSERT_TRUE(drive_until(client, [&] {
        for (const auto& q : queued)
            if (!q.done) return false;
        return first.done && stopped.done;
    })) << "a request is still waiting on a node that has ended";
    EXPECT_EQ(show(first.value), "the node is closed");
    for (const auto& q : queued) EXPECT_EQ(show(q.value), "the node is closed");
    EXPECT_TRUE(handle->is_closed());
    EXPECT_EQ(outcome_of_actor(), TaskOutcome::Completed);
}

TEST_F(NodeHandleTest, RequestsWaitForRoomThenAllAreAnswered) {
    Ended<Done> first;
    park_actor_on(first);
    // The 44 requests beyond capacity must wait for room and still be answered ok.
    std::vector<Ended<Done>> requests(kCommandCapacity + 44);
    for (std::size_t i = 0; i < requests.size(); ++i)
        spawn_into(client, handle->set_meta(bytes(std::to_string(i))), requests[i]);
    client.poll();
    script->open_gate();
    ASSERT_TRUE(drive_until(client, [&] {
        for (const auto& r : requests)
            if (!r.done) return false;
        return first.done;
    }));
    for (const auto& r : requests) EXPECT_EQ(show(r.value), "ok");
    const auto seen = script->seen_now();
    // seen holds one extra entry, "SetMeta:first" at index 0. Only the first kCommandCapacity
    // requests are checked for order; the ones that waited for room may go in any order.
    ASSERT_EQ(seen.size(), requests.size() + 1);
    // The ones that found room went in the order they were sent.
    for (std::size_t i = 0; i < kCommandCapacity; ++i) EXPECT_EQ(seen[i + 1], "SetMeta:" + std::to_string(i));
}

TEST_F(NodeHandleTest, ManyCallersAtOnceAreAllAnswered) {
    // 4 threads × 50 requests gives 200 set_meta calls; the reads in between run alongside the
    // actor's publishes.
    constexpr int kCallers = 4;
    constexpr int kEach = 50;
    std::vector<std::future<int>> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.push_back(std::async(std::launch::async, [this, c] {
            int ok = 0;
            for (int i = 0; i < kEach; ++i) {
                const auto r = block_on(rt.executor(), handle->set_meta(bytes(std::to_string(c))));
                if (r && r->ok()) ++ok;
                (void)handle->local();
                (void)handle->members();
            }
            return ok;
        }));
    }
    for (auto& c : callers) {
        // Each caller gets at most four deadlines to finish all of its requests.
        ASSERT_EQ(c.wait_for(4 * kDeadline), std::future_status::ready);
        EXPECT_EQ(c.get(), kEach);
    }
    // Every one of the 200 requests reached the actor.
    EXPECT_EQ(script->seen_now().size(), static_cast<std::size_t>(kCallers * kEach));
}

// ------------------------------------------------------------------ leave

TEST_F(NodeHandleTest, LeaveWithZeroTimeoutSendsTheRequestAndTimesOut) {
    // With the reply held, even a zero timeout still sends the leave and only then gives up.
    script->leave = Mode::Hold;
    EXPECT_EQ(show(block_on(rt.executor(), handle->leave(Duration{}))), "timed out");
    ASSERT_TRUE(eventually([&] { return script->held_count() == 1; })) << "the leave never reached the actor";
    auto held = script->take_held();
    // The late send fails because the leave's receiver was dropped when it timed out.
    EXPECT_FALSE(held[0].send(Done{})) << "the late answer should find no receiver";
}

TEST_F(NodeHandleTest, LeaveTimesOutNoEarlierThanItsDeadline) {
    script->leave = Mode::Hold;
    // Only a lower bound is checked, measured on the steady clock.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(show(block_on(rt.executor(), handle->leave(Duration::from_millis(50)))), "timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// However long the timeout, the deadline must land in the future, so the
// answer still decides.
TEST_F(NodeHandleTest, LeaveWaitsForTheAnswerUpToHugeTimeouts) {
    script->leave = Mode::Hold;
    // The deadline must not overflow into the past. The last value is the largest that fits:
    // 9,223,372,036 s plus 854,775,807 ns is 2^63 − 1 ns.
    const Duration timeouts[] = {
        Duration::from_secs(3600), Duration::from_nanos(UINT64_MAX), Duration{UINT64_MAX, 999'999'999},
        Duration{9'223'372'036, 854'775'807},  // just fits a signed count of nanoseconds
    };
    for (const Duration& timeout : timeouts) {
        SCOPED_TRACE(std::to_string(timeout.secs) + " s " + std::to_string(timeout.nanos) + " ns");
        Ended<Done> left;
        spawn_into(client, handle->leave(timeout), left);
        // Waits until the reply is held or the leave has ended; the extra poll lets an early end
        // show up.
        ASSERT_TRUE(drive_until(client, [&] { return left.done || script->held_count() == 1; }));
        client.poll();
        ASSERT_FALSE(left.done) << "ended before any answer: " << show(left.value);
        auto held = script->take_held();
        ASSERT_EQ(held.size(), 1u);
        // The send succeeds because the caller is still waiting.
        EXPECT_TRUE(held[0].send(Done{}));
        ASSERT_TRUE(drive_until(client, [&] { return left.done; }));
        EXPECT_EQ(show(left.value), "ok");
    }
}

TEST_F(NodeHandleTest, AWaitingLeaveCanBeAborted) {
    script->leave = Mode::Hold;
    // The caller runs on rt, so it can be aborted while awaiting the held reply.
    TaskHandle caller = spawn(rt.executor(), [](std::shared_ptr<NodeHandle> h) -> asio::awaitable<void> {
        (void)co_await h->leave(Duration::from_secs(3600));
    }(handle));
    ASSERT_TRUE(eventually([&] { return script->held_count() == 1; }));
    // Aborting mid-wait must make join report Aborted.
    caller.abort();
    EXPECT_EQ(block_on(rt.executor(), caller.join()), TaskOutcome::Aborted);
}

// ------------------------------------------------------------------- stop

TEST_F(NodeHandleTest, TwoStopsAtOnceBothReturn) {
    Ended<bool> a, b;
    auto stop = [](std::shared_ptr<NodeHandle> h) -> asio::awaitable<bool> {
        co_await h->stop();
        co_return true;
    };
    // Both stops run on client at once.
    spawn_into(client, stop(handle), a);
    spawn_into(client, stop(handle), b);
    ASSERT_TRUE(drive_until(client, [&] { return a.done && b.done; }));
    EXPECT_FALSE(a.error);
    EXPECT_FALSE(b.error);
    // By the time both stops have returned, the actor has finished.
    EXPECT_TRUE(task.finished()) << "one of the stops waits for the actor to end";
    EXPECT_EQ(outcome_of_actor(), TaskOutcome::Completed);
    // A third stop also returns.
    EXPECT_TRUE(block_on(rt.executor(), handle->stop()));
    EXPECT_TRUE(log_capture().matching(kPanicked).empty());
}

TEST_F(NodeHandleTest, StopAfterAPanicLogsOneError) {
    script->meta = Mode::Panic;
    // The throw destroys the reply, so the caller sees Closed.
    EXPECT_EQ(show(block_on(rt.executor(), handle->set_meta(bytes("boom")))), "the node is closed");
    EXPECT_TRUE(block_on(rt.executor(), handle->stop()));
    EXPECT_TRUE(block_on(rt.executor(), handle->stop()));
    // Two stops still give exactly one record.
    const auto records = log_capture().matching(kPanicked);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "corvane_net");
    EXPECT_TRUE(records[0].fields.empty());
    EXPECT_EQ(outcome_of_actor(), TaskOutcome::Panicked);
}

TEST_F(NodeHandleTest, StopAfterAnAbortLogsNothing) {
    // The answered request shows the actor has run, so the abort lands inside its loop.
    ASSERT_EQ(show(block_on(rt.executor(), handle->set_meta(bytes("up")))), "ok");  // the actor runs
    // The abort closes the channel through CloseOnExit, so is_closed() turns true.
    task.abort();
    EXPECT_EQ(outcome_of_actor(), TaskOutcome::Aborted);
    EXPECT_TRUE(handle->is_closed());
    EXPECT_TRUE(block_on(rt.executor(), handle->stop()));
    EXPECT_TRUE(log_capture().matching(kPanicked).empty());
}

// An actor aborted before it first ran never runs its body; its receiving
// end must go all the same, or stop() would wait for ever.
TEST_F(NodeHandleTest, StopAfterAnAbortBeforeTheFirstRunReturns) {
    // Aborts straight after SetUp with no request proving the actor ran; because the guard is a
    // parameter, the channel closes either way.
    task.abort();
    EXPECT_EQ(outcome_of_actor(), TaskOutcome::Aborted);
    EXPECT_TRUE(handle->is_closed());
    EXPECT_TRUE(block_on(rt.executor(), handle->stop()));
}

// --------------------------------------------------------------- teardown

TEST_F(NodeHandleTest, DroppingARunningHandleWarnsOnceAndAbortsTheActor) {
    ASSERT_EQ(show(block_on(rt.executor(), handle->set_meta(bytes("up")))), "ok");  // the actor runs
    // Dropping the handle while the actor runs aborts the actor, closes the channel and logs one
    // warning.
    handle.reset();
    EXPECT_EQ(outcome_of_actor(), TaskOutcome::Aborted);
    EXPECT_TRUE(commands->is_closed());
    const auto records = log_capture().matching(kDroppedWarning);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "corvane_net");
    EXPECT_TRUE(records[0].fields.empty());
}

TEST_F(NodeHandleTest, DroppingAHandleThatLeftAbortsWithoutAWord) {
    // After a leave, dropping the handle still aborts the actor but logs nothing.
    ASSERT_EQ(show(block_on(rt.executor(), handle->leave(Duration::from_secs(60)))), "ok");
    handle.reset();
    EXPECT_EQ(outcome_of_actor(), TaskOutcome::Aborted);
    EXPECT_TRUE(log_capture().matching(kDroppedWarning).empty());
}

TEST_F(NodeHandleTest, DroppingAStoppedHandleDoesNothing) {
    // A stopped actor has already completed, so dropping the handle changes nothing.
    ASSERT_TRUE(block_on(rt.executor(), handle->stop()));
    handle.reset();
    EXPECT_EQ(outcome_of_actor(), TaskOutcome::Completed);
    EXPECT_TRUE(log_capture().matching(kDroppedWarning).empty());
}

TEST_F(NodeHandleTest, DroppingAHandleWhoseActorEndedByItselfDoesNothing) {
    // Mode End makes the actor complete by itself, so the later reset logs nothing.
    script->meta = Mode::End;
    EXPECT_EQ(show(block_on(rt.executor(), handle->set_meta(bytes("bye")))), "the node is closed");
    EXPECT_EQ(outcome_of_actor(), TaskOutcome::Completed);
    handle.reset();
    EXPECT_TRUE(log_capture().matching(kDroppedWarning).empty());
}

}  // namespace
}  // namespace corvane::net

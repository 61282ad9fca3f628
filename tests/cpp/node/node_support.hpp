// Shared pieces of the tests that run whole nodes on 127.0.0.1, beyond those
// of every test binary (tests/cpp/support): settings that make a cluster
// react within a fraction of a second, and a fixture that stops every node
// it started.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../support/runtime_support.hpp"
#include "core/presets.hpp"
#include "net/handle.hpp"
#include "net/log.hpp"
#include "net/runtime.hpp"
#include "net/start.hpp"
#include "proto/meta_tags.hpp"
#include "support/keys.hpp"

namespace corvane::node_testing {

using namespace std::chrono_literals;
using core::Duration;
using net::NetConfig;
using net::NodeHandle;
using proto::SocketAddress;

using test_support::block_on;
using test_support::CapturedRecord;
using test_support::CapturingSubscriber;
using test_support::eventually;
using test_support::kDeadline;

inline CapturingSubscriber& logs() { return test_support::log_capture(); }

// TRACE is left out: every unsent datagram would be kept. Errors show on
// stderr as they come.
inline const bool kNodeLogSettings = [] {
    logs().set_min_level(log::Level::Debug);
    logs().set_echo_errors(true);
    return true;
}();

inline SocketAddress loopback(std::uint16_t port = 0) { return SocketAddress::v4({127, 0, 0, 1}, port); }

inline proto::Bytes name_bytes(std::string_view name) {
    const auto b = proto::as_bytes(name);
    return proto::Bytes(b.begin(), b.end());
}

inline proto::Bytes meta_of(std::string_view key, std::string_view value) {
    proto::Bytes out;
    proto::encode_meta_pair(out, key, value);
    return out;
}

using test_keys::filled_key;

// A node on 127.0.0.1 that probes five times a second and decides within a
// second or two; the rest of the lan preset. No seeds, no background rejoin.
inline NetConfig fast_config(std::string name) {
    NetConfig c;
    c.core = core::preset_config(core::Preset::Lan);
    c.core.cluster = "node-tests";
    c.core.probe_interval = Duration::from_millis(200);
    c.core.probe_timeout = Duration::from_millis(100);
    c.core.gossip_interval = Duration::from_millis(50);
    c.core.suspicion_mult = 2;
    c.core.suspicion_max_mult = 3;
    c.core.push_pull_interval = Duration::from_secs(2);
    c.core.reconnect_interval = Duration::from_secs(2);
    c.core.rejoin_interval = Duration{};
    c.core.tcp_timeout = Duration::from_secs(2);
    c.core.join_retries = 2;
    c.core.gossip_to_the_dead = Duration::from_secs(5);
    c.name = std::move(name);
    c.resolve_timeout = Duration::from_secs(2);
    c.bind = loopback();
    c.max_inbound_streams = 256;
    c.max_inbound_streams_per_ip = 256;
    c.tcp_header_timeout = Duration::from_secs(2);
    c.event_buffer = 4096;
    return c;
}

inline std::size_t live_count(const NodeHandle& node) { return node.members().size(); }

inline std::optional<proto::MemberState> state_of(const NodeHandle& node, std::string_view name) {
    const auto m = node.member(proto::as_bytes(name));
    if (!m) return std::nullopt;
    return m->state;
}

// Everything a subscription holds right now, without waiting.
inline std::vector<net::Event> drain(net::Subscription& sub) {
    std::vector<net::Event> out;
    for (;;) {
        auto next = sub.try_next();
        auto* e = std::get_if<net::Event>(&next);
        if (!e) return out;
        out.push_back(std::move(*e));
    }
}

// What a subscription reports once everything it held is taken.
inline net::TryNext drain_to_end(net::Subscription& sub) {
    for (;;) {
        auto next = sub.try_next();
        if (!std::holds_alternative<net::Event>(next)) return next;
    }
}

// Collects a subscription's events as they come, so a test can wait for one
// kind about one member.
class EventLog {
public:
    explicit EventLog(std::shared_ptr<net::Subscription> sub) : sub_(std::move(sub)) {}

    template <class Kind>
    bool saw(std::string_view name) {
        for (auto& e : drain(*sub_)) seen_.push_back(std::move(e));
        for (const auto& e : seen_) {
            if (const auto* k = std::get_if<Kind>(&e); k && proto::as_text(k->member.name) == name) return true;
        }
        return false;
    }
    template <class Kind>
    bool wait_for(std::string_view name) {
        return eventually([&] { return saw<Kind>(name); });
    }
    const std::vector<net::Event>& seen() {
        for (auto& e : drain(*sub_)) seen_.push_back(std::move(e));
        return seen_;
    }

private:
    std::shared_ptr<net::Subscription> sub_;
    std::vector<net::Event> seen_;
};

// Owns a runtime and every node a test starts; stops them all at the end so
// nothing outlives the runtime.
class NodeTest : public ::testing::Test {
protected:
    asio::io_context::executor_type ex() { return runtime_.executor(); }

    Result<std::shared_ptr<NodeHandle>, net::NodeError> try_start(NetConfig config) {
        auto started = block_on(ex(), net::start_node(std::move(config), ex()));
        if (!started) return err(net::NodeError(net::NodeErrorKind::Closed));
        if (*started) nodes_.push_back(**started);
        return std::move(*started);
    }

    std::shared_ptr<NodeHandle> start(NetConfig config) {
        const std::string name = config.name;
        auto started = try_start(std::move(config));
        if (!started) {
            ADD_FAILURE() << "node " << name << " did not start: " << started.error().text();
            return nullptr;
        }
        return *started;
    }

    // Stops a node now; it stays in the list, where stopping again is cheap.
    bool stop(const std::shared_ptr<NodeHandle>& node) { return block_on(ex(), node->stop()); }

    // Forgets a node without stopping it: with the last reference gone its
    // actor is aborted, as when a program drops a node without closing it.
    void forget(std::shared_ptr<NodeHandle>& node) {
        std::erase(nodes_, node);
        node.reset();
    }

    void TearDown() override {
        for (auto& node : nodes_) EXPECT_TRUE(stop(node)) << "a node did not stop";
        nodes_.clear();
    }

    net::Runtime runtime_{4};
    std::vector<std::shared_ptr<NodeHandle>> nodes_;
};

}  // namespace corvane::node_testing

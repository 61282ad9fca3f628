// Key rotation across an encrypted cluster: install everywhere, switch
// everywhere, remove the old key everywhere, and traffic keeps flowing at
// every step; refusals are answered and logged; a node left with only the
// old key can no longer join.
#include <gtest/gtest.h>

#include "cluster_support.hpp"
#include "proto/key.hpp"

namespace corvane::node_testing {
namespace {

using net::KeyringOp;
using net::NodeErrorKind;

// Fixture adding two helpers to ClusterTest: one drives a single keyring change to its answer, the
// other checks that a metadata update from one node is seen by every node.
class KeyringTest : public ClusterTest {
protected:
    // Changes a clone, so the caller's key stays usable for later steps. If `block_on` yields no
    // result, the call is reported as a Timeout error rather than as a success.
    net::Done change(const std::shared_ptr<NodeHandle>& node, KeyringOp op, const proto::Key& key) {
        proto::Key copy = key.clone();
        auto done = block_on(ex(), node->change_keyring(op, std::move(copy)));
        if (!done) return err(net::NodeError(NodeErrorKind::Timeout));
        return std::move(*done);
    }

    // A metadata change of `from` reaches every node: the cluster still
    // reads what it sends.
    void expect_traffic(const std::vector<std::shared_ptr<NodeHandle>>& cluster, std::size_t from,
                        std::string_view value) {
        // Each call passes a different `value`, so a match can only come from this step's update,
        // never from an earlier step's.
        const auto meta = meta_of("step", value);
        auto done = block_on(ex(), cluster[from]->set_meta(meta));
        ASSERT_TRUE(done && done->ok());
        for (const auto& node : cluster)
            EXPECT_TRUE(eventually([&] {
                // The sender is found under the name `node_name` gives its index, and it is
                // checked on the sender itself too.
                const auto m = node->member(proto::as_bytes(node_name(from)));
                return m && m->meta == meta;
            })) << "metadata of step "
                << value << " did not reach " << proto::as_text(node->local().name);
    }
};

TEST_F(KeyringTest, RotationReachesEveryNodeAndTrafficKeepsFlowing) {
    const proto::Key old_key = filled_key(0x11);
    const proto::Key new_key = filled_key(0x22);
    const proto::KeyId old_id = proto::key_id(old_key);
    const proto::KeyId new_id = proto::key_id(new_key);
    // Every node starts with the old key as its only key.
    auto cluster = start_cluster(3, [&](NetConfig& c) {
        c.core.security.emplace();
        c.core.security->push_back(old_key.clone());
    });
    ASSERT_EQ(cluster.size(), 3u);
    // Cleared so that each count below covers only the rotation, one log line per node, three in
    // all.
    logs().clear();

    // Install appends the new key and leaves the old one first, still in use.
    for (const auto& node : cluster) {
        ASSERT_TRUE(change(node, KeyringOp::Install, new_key).ok());
        // Published before the answer.
        EXPECT_EQ(node->key_ids(), (std::vector<proto::KeyId>{old_id, new_id}));
    }
    EXPECT_EQ(logs().count("keyring: installed key", {{"key", proto::format_key_id(new_id)}}), 3u);
    // At this point every node holds both keys and still seals with the old one.
    expect_traffic(cluster, 0, "installed");

    // Nodes switch one at a time, so for a while some seal with the new key and some with the old.
    // Each still opens both kinds, because both keys are installed everywhere.
    for (const auto& node : cluster) {
        ASSERT_TRUE(change(node, KeyringOp::Use, new_key).ok());
        EXPECT_EQ(node->key_ids().front(), new_id);
    }
    EXPECT_EQ(logs().count("keyring: now encrypting with key", {{"key", proto::format_key_id(new_id)}}), 3u);
    expect_traffic(cluster, 1, "switched");

    for (const auto& node : cluster) {
        // The old key is removed only after every node has switched. Removing the key in use is
        // refused with KeyInUse, as the next test shows.
        ASSERT_TRUE(change(node, KeyringOp::Remove, old_key).ok());
        EXPECT_EQ(node->key_ids(), (std::vector<proto::KeyId>{new_id}));
    }
    EXPECT_EQ(logs().count("keyring: removed key", {{"key", proto::format_key_id(old_id)}}), 3u);
    // Only the new key is left anywhere, so this proves everyone seals with it.
    expect_traffic(cluster, 2, "removed");
    EXPECT_TRUE(converged(cluster, 3));

    // A node that still holds only the old key is refused at every stream
    // header and cannot join; it keeps running alone.
    NetConfig stale = fast_config("stale");
    stale.core.security.emplace();
    stale.core.security->push_back(old_key.clone());
    stale.seed_addrs.push_back(cluster[0]->local_addr());
    // Taken before the outsider starts, so the later check counts only its failed attempts.
    const auto failures_before = cluster[0]->stats().stats.decrypt_failures;
    auto outsider = start(std::move(stale));
    ASSERT_TRUE(outsider);
    EXPECT_EQ(logs().count("startup join failed; retrying in the background", {{"error", "no seed answered"}}), 1u);
    // A count of one means the outsider sees only itself.
    EXPECT_EQ(live_count(*outsider), 1u);
    EXPECT_TRUE(eventually([&] { return cluster[0]->stats().stats.decrypt_failures > failures_before; }));
    EXPECT_GE(logs().count("not a frame for this node; dropping connection"), 1u);
}

TEST_F(KeyringTest, RefusedChangesAreAnsweredLoggedAndChangeNothing) {
    const proto::Key first = filled_key(0x31);
    const proto::Key second = filled_key(0x32);
    const proto::Key stranger = filled_key(0x33);
    NetConfig config = fast_config("keys");
    config.core.security.emplace();
    config.core.security->push_back(first.clone());
    auto node = start(std::move(config));
    ASSERT_TRUE(node);
    logs().clear();

    // Each case pairs a refused change with the error kind expected and the error text expected in
    // the log.
    struct Case {
        KeyringOp op;
        const proto::Key* key;
        NodeErrorKind expected;
        const char* text;
    };
    // Removing the only key gives LastKey; using a key that was never installed gives
    // KeyNotInstalled.
    const Case cases[] = {
        {KeyringOp::Remove, &first, NodeErrorKind::LastKey, "key is the last one installed"},
        {KeyringOp::Use, &stranger, NodeErrorKind::KeyNotInstalled, "key is not installed"},
    };
    for (const auto& c : cases) {
        auto done = change(node, c.op, *c.key);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().kind(), c.expected);
        EXPECT_EQ(logs().count("keyring: change refused",
                               {{"key", proto::format_key_id(proto::key_id(*c.key))}, {"error", c.text}}),
                  1u);
        // A refusal leaves the keyring as it was, with `first` as its only key.
        EXPECT_EQ(node->key_ids(), (std::vector<proto::KeyId>{proto::key_id(first)}));
    }

    // Install does not switch keys, so `first` is still in use. Removing it is then refused even
    // though it is no longer the last key.
    ASSERT_TRUE(change(node, KeyringOp::Install, second).ok());
    auto in_use = change(node, KeyringOp::Remove, first);
    ASSERT_FALSE(in_use.ok());
    EXPECT_EQ(in_use.error().kind(), NodeErrorKind::KeyInUse);
    // Counted by error text alone; the earlier refusals logged other texts.
    EXPECT_EQ(logs().count("keyring: change refused", {{"error", "key is the one in use"}}), 1u);
    EXPECT_EQ(node->key_ids(), (std::vector<proto::KeyId>{proto::key_id(first), proto::key_id(second)}));

    // A plaintext node has no keys to change.
    auto plain = start(fast_config("plain"));
    ASSERT_TRUE(plain);
    // Started with no security settings, so any keyring change is refused with NotEncrypted.
    auto refused = change(plain, KeyringOp::Install, second);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), NodeErrorKind::NotEncrypted);
    EXPECT_TRUE(plain->key_ids().empty());
}

}  // namespace
}  // namespace corvane::node_testing

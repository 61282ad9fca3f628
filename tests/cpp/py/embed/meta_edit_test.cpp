// The key-by-key edit of update_meta, including change lists far longer
// than any metadata that fits a node. Needs no interpreter.
#include "py/meta_edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::py {
namespace {

using Pairs = std::vector<net::MetaPair>;

// The two helpers build one change each: set gives key k the value v, and del carries no value,
// which apply_meta_changes treats as removing k.
MetaChange set(std::string k, std::string v) { return {std::move(k), std::move(v)}; }
MetaChange del(std::string k) { return {std::move(k), std::nullopt}; }

// The cases apply their changes in order to one list. In the first case, deleting b closes its
// gap, d is new and goes last, and a keeps its first place with the value 9.
TEST(ApplyMetaChanges, EachChangeSeesTheListAsTheEarlierOnesLeftIt) {
    struct Case {
        const char* what;
        Pairs start;
        std::vector<MetaChange> changes;
        Pairs expected;
    };
    const Case cases[] = {
        {"replace keeps the place, delete closes the gap, a new key goes last",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}},
         {del("b"), set("d", "4"), set("a", "9")},
         {{"a", "9"}, {"c", "3"}, {"d", "4"}}},
        {"deleting an absent key does nothing", {{"a", "1"}}, {del("zz"), del("")}, {{"a", "1"}}},
        {"a key deleted and set again goes last",
         {{"a", "1"}, {"b", "2"}},
         {del("a"), set("a", "7")},
         {{"b", "2"}, {"a", "7"}}},
        {"a repeated key takes its last value in its first place",
         {{"x", "0"}},
         {set("k", "1"), set("m", "2"), set("k", "3")},
         {{"x", "0"}, {"k", "3"}, {"m", "2"}}},
        {"a key added then deleted leaves nothing", {}, {set("k", "1"), del("k")}, {}},
        {"no changes", {{"a", "1"}}, {}, {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        // Each case edits its own copy of start, so no case sees what an earlier one did.
        Pairs pairs = c.start;
        apply_meta_changes(pairs, c.changes);
        // c.what is streamed with the check, so a failure names the case that broke.
        EXPECT_EQ(pairs, c.expected) << c.what;
    }
}

TEST(ApplyMetaChanges, ALongChangeListKeepsOrderAcrossItsHoles) {
    // 50,000 sets, then 25,000 deletes of the even keys, make a change list far longer than any
    // metadata a node could carry.
    constexpr int kCount = 50'000;
    std::vector<MetaChange> changes;
    changes.reserve(kCount + 2);
    for (int i = 0; i < kCount; ++i) changes.push_back(set("k" + std::to_string(i), "v"));
    for (int i = 0; i < kCount; i += 2) changes.push_back(del("k" + std::to_string(i)));
    Pairs pairs{{"first", "1"}};
    apply_meta_changes(pairs, changes);
    // Trace: k0 to k49999 are added, and every even key is deleted again. That leaves the 25,000
    // odd keys behind "first", so the size is 25,001.
    ASSERT_EQ(pairs.size(), 1u + kCount / 2);
    EXPECT_EQ(pairs.front(), net::MetaPair("first", "1"));
    // k0 was deleted, so the first key after "first" is k1, and the last is k49999 because 49999
    // is odd.
    EXPECT_EQ(pairs[1].first, "k1");
    EXPECT_EQ(pairs.back().first, "k" + std::to_string(kCount - 1));
}

}  // namespace
}  // namespace corvane::py

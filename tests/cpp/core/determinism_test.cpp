// Two cores built alike and fed the same inputs behave alike, byte for
// byte: the simulator and every replayed failure rely on it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.hpp"

namespace corvane::core {
namespace {

using testing::addr;
using testing::CoreHarness;

// Each byte becomes two lowercase hex digits, high nibble first, so 0x3c gives "3c" and an empty
// view gives an empty string; this keeps raw bytes comparable as plain strings.
std::string hex(ByteView b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (const auto x : b) {
        s += kDigits[x >> 4];
        s += kDigits[x & 15];
    }
    return s;
}

std::string describe(const MemberInfo& i) {
    std::ostringstream o;
    // The state is cast to int so the enum prints as a number, and '/' keeps neighbouring fields
    // from running together.
    o << testing::text(i.name) << '/' << hex(i.meta) << '/' << i.address.to_string() << '/' << i.generation << '/'
      << i.incarnation << '/' << static_cast<int>(i.state);
    return o.str();
}

std::string describe(const Effect& e) {
    std::ostringstream o;
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // The last else takes every alternative not matched above and prints it as a close
            // with its id.
            if constexpr (std::is_same_v<T, effect::SendDatagram>)
                o << "datagram " << x.to.to_string() << ' ' << hex(x.bytes);
            else if constexpr (std::is_same_v<T, effect::OpenStream>)
                o << "open " << x.to.to_string() << ' ' << x.id;
            else if constexpr (std::is_same_v<T, effect::SendOnStream>)
                o << "frame " << x.id << ' ' << hex(x.frame);
            else
                o << "close " << x.id;
        },
        e);
    return o.str();
}

std::string describe(const CoreOutput& out) {
    std::ostringstream o;
    // The alternative's position comes first, so two outputs of different kinds whose fields print
    // alike still give different lines.
    o << out.index() << ' ';
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, output::Reply>)
                o << x.seq << ' ' << static_cast<int>(x.result) << ' ' << x.value;
            else if constexpr (std::is_same_v<T, output::MemberUpdated>)
                o << describe(x.info) << ' ' << hex(x.previous_meta);
            else if constexpr (std::is_same_v<T, output::NameConflict>)
                o << describe(x.info) << ' ' << x.other.to_string();
            else
                o << describe(x.info);
        },
        out);
    return o.str();
}

// A scripted minute in the life of a node with four peers: m0 and m1
// answer probes, m2 and m3 never do; every stream fails; a metadata change
// and a join come along on the way. Returns everything the core did.
std::vector<std::string> run_script(std::uint64_t seed, bool keyed) {
    CoreHarness h(testing::lan(keyed), testing::local_identity(), testing::kStart, seed);
    std::vector<std::string> log;
    // Each OpenStream is answered at once with Failed, so every push-pull stream fails. Stats and
    // the next deadline are logged after every step, so counters or timers that drift apart show
    // even when no effect differs.
    auto record = [&] {
        for (const auto& e : h.drain_effects()) {
            log.push_back(describe(e));
            if (const auto* open = std::get_if<effect::OpenStream>(&e))
                h->on_stream_reply(h.now(), open->id, StreamReply{stream_reply::Failed{}});
        }
        for (const auto& out : h.drain_outputs()) log.push_back(describe(out));
        const Stats& s = h->stats();
        log.push_back("stats " + std::to_string(s.probes_sent) + ' ' + std::to_string(s.probes_failed) + ' ' +
                      std::to_string(s.suspicions) + ' ' + std::to_string(s.push_pull_failures));
        log.push_back("next " + std::to_string(h->next_deadline()));
    };
    // The four peers m0 to m3 sit at addresses 10 to 13.
    for (int i = 0; i < 4; ++i) h.add_member("m" + std::to_string(i), addr(static_cast<std::uint8_t>(10 + i)));
    record();

    const Nanos end = testing::kStart + 60 * kNanosPerSecond;
    bool meta_sent = false, join_sent = false;
    // The step cap bounds the loop if the deadline ever stops moving forward.
    for (int step = 0; step < 10'000 && h.now() < end; ++step) {
        // This jumps to the next deadline, or advances by zero when that deadline is already past;
        // the max keeps the advance from going negative.
        h.advance(std::max(h->next_deadline(), h.now()) - h.now());
        h.tick();
        record();
        const ProbeState& p = h->probe();
        // Only an unacked probe in flight to m0 or m1 gets an Ack, so probes of m2 and m3 run out
        // and lead to suspicions.
        if (p.in_flight() && !p.acked && (p.target == testing::bytes_of("m0") || p.target == testing::bytes_of("m1"))) {
            h.deliver(p.address, proto::Message{proto::Ack{p.seq}});
            record();
        }
        // Each flag lets its command go out once: the metadata change after 10 s, and the join (to
        // addresses 50 and 51) after 20 s.
        if (!meta_sent && h.now() > testing::kStart + 10 * kNanosPerSecond) {
            meta_sent = true;
            h->on_command(h.now(), command::SetMeta{Bytes{}});
            record();
        }
        if (!join_sent && h.now() > testing::kStart + 20 * kNanosPerSecond) {
            join_sent = true;
            h->on_command(h.now(), command::Join{{addr(50), addr(51)}});
            record();
        }
    }
    // Fails if the step cap, not the minute, ended the loop.
    EXPECT_GE(h.now(), end);
    return log;
}

TEST(DeterminismTest, SameSeedAndInputsGiveTheSameEffectsAndOutputs) {
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed);
        const auto first = run_script(testing::kSeed, keyed);
        const auto second = run_script(testing::kSeed, keyed);
        // Sizes are compared first so the loop below never indexes past the shorter log; the
        // ASSERT stops at the first differing line and reports its index.
        ASSERT_EQ(first.size(), second.size());
        for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], second[i]) << "line " << i;
        // The script reaches the random choices: another seed changes them.
        EXPECT_NE(run_script(testing::kSeed + 1, keyed), first);
    }
}

}  // namespace
}  // namespace corvane::core

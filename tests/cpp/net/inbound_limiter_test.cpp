/*
 * Tests the inbound byte limiter and its helpers: address equality, the choice of a connection to
 * drop by connection count, and the reservation of bytes per address and per node. Each test
 * creates a limiter, registers connections by stream id and address, reserves and releases bytes,
 * and reads the results through inspect(). After most steps, expect_balanced checks the limiter's
 * books against its list of connections. WakeProbe and signal_kept let a test see whether an
 * eviction or limiter wake-up has fired, without running a real server loop.
 */
#include "net/inbound_limiter.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::net {
namespace {

// The largest byte count, used to check that totals and budgets stop at the top of the range
// rather than wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds the IPv4 address 10.0.0.last, so kA to kD are four distinct peers.
IpAddress ip4(std::uint8_t last) { return IpAddress::v4({10, 0, 0, last}); }
const IpAddress kA = ip4(1);
const IpAddress kB = ip4(2);
const IpAddress kC = ip4(3);
const IpAddress kD = ip4(4);

// ORs core::kInboundStreamBit into n, so each test id is an inbound stream id with n below that
// bit.
StreamId in(std::uint64_t n) { return core::kInboundStreamBit | n; }

// A parse failure is recorded as a test failure, and a default SocketAddress is used so the case
// still runs to its end.
IpAddress parsed(std::string_view text) {
    const auto addr = proto::SocketAddress::parse(text);
    EXPECT_TRUE(addr.has_value()) << text;
    return IpAddress(addr.value_or(proto::SocketAddress{}));
}

// Watches one wait on a wake-up. A wait that never fired is cancelled on
// destruction, so nothing is left pointing at this probe.
class WakeProbe {
public:
    // The handler runs only on this probe's own io_context and can be cancelled through cancel_,
    // so nothing runs it until woken() or the destructor polls.
    explicit WakeProbe(Notify& wake) {
        wake.async_wait(asio::bind_cancellation_slot(
            cancel_.slot(), asio::bind_executor(io_, [this](std::error_code ec) { result_ = ec; })));
    }
    WakeProbe(const WakeProbe&) = delete;
    WakeProbe& operator=(const WakeProbe&) = delete;
    // A wait that completed needs nothing more. Otherwise the cancel is emitted and the context is
    // run until the cancelled handler has been called, before io_ and result_ are destroyed.
    ~WakeProbe() {
        if (result_) return;
        cancel_.emit(asio::cancellation_type::all);
        io_.restart();
        io_.run();
    }

    // restart() is needed because an io_context that ran out of work stays stopped. poll() runs
    // only handlers that are ready now, so this is true only if the wait already completed with no
    // error.
    bool woken() {
        io_.restart();
        io_.poll();
        return result_.has_value() && !*result_;
    }

private:
    asio::io_context io_;
    asio::cancellation_signal cancel_;
    std::optional<std::error_code> result_;
};

// True when a wait started now completes on the first poll without error. The tests use it to tell
// a wake-up that was signalled from one that was not.
bool signal_kept(Notify& wake) { return WakeProbe(wake).woken(); }

// The books must balance after every call: each address holds what its
// live connections hold, evicted bytes are counted apart, and nothing is
// created or lost against the node's total.
void expect_balanced(const InboundLimiter& limiter) {
    const InboundLimiterState s = limiter.inspect();
    // Keys are the address bytes plus the family byte, so a v4 and a v6 address with the same
    // leading bytes stay apart.
    std::map<std::vector<std::uint8_t>, std::uint64_t> live;
    std::uint64_t evicted = 0;
    std::uint64_t reserved = 0;
    for (const auto& c : s.conns) {
        reserved += c.reserved;
        if (c.evicted) {
            evicted += c.reserved;
        } else if (c.reserved > 0) {
            auto key = std::vector<std::uint8_t>(c.addr.bytes().begin(), c.addr.bytes().end());
            key.push_back(static_cast<std::uint8_t>(c.addr.family()));
            live[key] += c.reserved;
        }
    }
    std::map<std::vector<std::uint8_t>, std::uint64_t> books;
    for (const auto& [addr, bytes] : s.by_addr) {
        EXPECT_NE(bytes, 0u) << "an address at 0 must be dropped";
        auto key = std::vector<std::uint8_t>(addr.bytes().begin(), addr.bytes().end());
        key.push_back(static_cast<std::uint8_t>(addr.family()));
        books[key] = bytes;
    }
    EXPECT_EQ(books, live);
    EXPECT_EQ(s.evicted_bytes, evicted);
    // Every reserved byte, evicted or not, comes out of the node total, so free plus all
    // reservations must equal total.
    EXPECT_EQ(s.free + reserved, s.total);
}

// Returns nullptr when no connection has the id. The tests dereference the result directly, so
// they only ask for ids they registered.
const InboundLimiterState::Conn* conn_of(const InboundLimiterState& s, StreamId id) {
    for (const auto& c : s.conns)
        if (c.id == id) return &c;
    return nullptr;
}

// ---- addresses ----------------------------------------------------------

TEST(IpAddress, ComparesOnlyTheBytesOfItsFamily) {
    // Port 7946 and byte 9 of the raw ip array lie outside what an IPv4 address compares.
    proto::SocketAddress dirty_v4 = proto::SocketAddress::v4({10, 0, 0, 1}, 7946);
    dirty_v4.ip[9] = 0xaa;  // junk past the 4 bytes that count
    struct Case {
        std::string name;
        IpAddress a;
        IpAddress b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"v4 ports differ", parsed("10.0.0.1:7946"), parsed("10.0.0.1:1"), true},
        {"v4 tail bytes ignored", IpAddress(dirty_v4), kA, true},
        {"v4 differ", parsed("10.0.0.1:1"), parsed("10.0.0.2:1"), false},
        {"v6 scope and port ignored", parsed("[fe80::1%3]:1"), parsed("[fe80::1]:2"), true},
        {"v6 differ", parsed("[fe80::1]:1"), parsed("[fe80::2]:1"), false},
        {"mapped v6 is not v4", parsed("[::ffff:10.0.0.1]:1"), kA, false},
        {"v6 with the v4 bytes up front", IpAddress::v6({10, 0, 0, 1}), kA, false},
    };
    // Equality is checked in both directions. Hashes are compared only for equal pairs, since
    // unequal addresses may still share a hash.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
        if (c.equal) {
            EXPECT_EQ(IpAddressHash{}(c.a), IpAddressHash{}(c.b)) << c.name;
        }
    }
}

// ---- admission by connection count -------------------------------------

TEST(PickInboundVictim, NamesTheConnectionToDrop) {
    using Ring = std::deque<std::pair<StreamId, IpAddress>>;
    // Rings list connections oldest first. abab and baab give A and B two connections each, in
    // different orders.
    const Ring abab = {{1, kA}, {2, kB}, {3, kA}, {4, kB}};
    const Ring baab = {{1, kB}, {2, kA}, {3, kA}, {4, kB}};
    struct Case {
        std::string name;
        Ring ring;
        IpAddress addr;
        std::uint64_t per_ip;
        std::uint64_t total;
        std::optional<StreamId> victim;
    };
    // Example: {B,B,A} with kA and per_ip 1 names 3, because A is already at its limit even though
    // B has more connections. For {A,B,B,C} with kD and total 4, B has the most connections, so
    // its oldest, 2, is named.
    const std::vector<Case> cases = {
        {"empty ring", {}, kA, 1, 1, std::nullopt},
        {"own address full: its oldest", abab, kA, 2, 4, 1},
        {"own address full, other address older", baab, kA, 2, 4, 2},
        {"per-address rule wins over total", {{1, kB}, {2, kB}, {3, kA}}, kA, 1, 3, 3},
        {"total full, tie: first to appear", abab, kC, 2, 4, 1},
        {"total full, tie: first to appear (B)", baab, kC, 2, 4, 1},
        {"total full: most connections", {{1, kA}, {2, kB}, {3, kB}, {4, kC}}, kD, 5, 4, 2},
        {"total over full", abab, kC, 5, 3, 1},
        {"below both limits", abab, kC, 2, 5, std::nullopt},
        {"below both limits, own address present", abab, kA, 3, 5, std::nullopt},
        {"IPv6 peer with v4 bytes up front is another address",
         {{1, kA}, {2, kA}},
         IpAddress::v6({10, 0, 0, 1}),
         2,
         5,
         std::nullopt},
    };
    // nullopt means the new connection can be admitted without dropping anyone.
    for (const auto& c : cases) {
        EXPECT_EQ(pick_inbound_victim(c.ring, c.addr, c.per_ip, c.total), c.victim) << c.name;
    }
}

// ---- byte limits --------------------------------------------------------

TEST(InboundLimiter, AddressBudgetIsCheckedBeforeTheNodesRoom) {
    // max_stream_frame 100 and the default budget of 100 + 4.
    struct Case {
        std::uint64_t second;
        ReserveOutcome outcome;
    };
    // With 100 held and a budget of 104, asking 8 would bring the address to 108 and is refused
    // even though the node still has 100 free. Asking 4 reaches exactly 104 and is granted.
    for (const Case& c : {Case{8, ReserveRefused{}}, Case{4, ReserveGranted{}}}) {
        auto limiter = InboundLimiter::create(100, 104);
        // create(100, 104) gives a node total of 200, twice the first argument.
        EXPECT_EQ(limiter->inspect().free, 200u);
        auto reg = limiter->register_conn(in(1), kA);
        EXPECT_EQ(limiter->reserve(reg, 100), ReserveOutcome{ReserveGranted{}});
        EXPECT_EQ(limiter->reserve(reg, c.second), c.outcome) << c.second;
        expect_balanced(*limiter);
    }
}

TEST(InboundLimiter, BudgetCountsEveryConnectionOfTheAddress) {
    auto limiter = InboundLimiter::create(100, 104);
    auto a1 = limiter->register_conn(in(1), kA);
    auto a2 = limiter->register_conn(in(2), parsed("10.0.0.1:9999"));
    auto b1 = limiter->register_conn(in(3), kB);
    EXPECT_EQ(limiter->reserve(a1, 60), ReserveOutcome{ReserveGranted{}});
    EXPECT_EQ(limiter->reserve(a2, 45), ReserveOutcome{ReserveRefused{}});
    EXPECT_EQ(limiter->reserve(b1, 45), ReserveOutcome{ReserveGranted{}});
    EXPECT_EQ(limiter->reserve(a2, 44), ReserveOutcome{ReserveGranted{}});
    expect_balanced(*limiter);
}

// 200 bytes held by A and C fill the node. C asking 4 more would stay within its 104 budget but
// finds no free room.
TEST(InboundLimiter, EvictsForAPoorerAddressAndGrantsOnceTheBytesReturn) {
    // Both orders of registration: the smaller id is evicted, whichever
    // address it belongs to.
    for (const bool a_older : {true, false}) {
        SCOPED_TRACE(a_older ? "A older" : "C older");
        auto limiter = InboundLimiter::create(100, 104);
        const StreamId a_id = in(a_older ? 1 : 2);
        const StreamId c_id = in(a_older ? 2 : 1);
        auto a1 = limiter->register_conn(a_id, kA);
        auto c1 = limiter->register_conn(c_id, kC);
        auto c2 = limiter->register_conn(in(3), kC);
        auto d1 = limiter->register_conn(in(4), kD);
        ASSERT_EQ(limiter->reserve(a1, 100), ReserveOutcome{ReserveGranted{}});
        ASSERT_EQ(limiter->reserve(c1, 100), ReserveOutcome{ReserveGranted{}});

        // C holds as much as A: nobody is evicted for it.
        EXPECT_EQ(limiter->reserve(c2, 4), ReserveOutcome{ReserveRefused{}});
        EXPECT_EQ(limiter->inspect().evicted_bytes, 0u);

        // Pending carries the release count seen at the time of the request. A caller can compare
        // it with releases() to tell whether bytes have come back since.
        const std::uint64_t before = limiter->releases();
        EXPECT_EQ(limiter->reserve(d1, 10), ReserveOutcome{ReservePending{before}});
        expect_balanced(*limiter);

        InboundRegistration& victim = a_older ? a1 : c1;
        InboundRegistration& spared = a_older ? c1 : a1;
        const auto s = limiter->inspect();
        EXPECT_TRUE(conn_of(s, victim.id())->evicted);
        EXPECT_FALSE(conn_of(s, spared.id())->evicted);
        EXPECT_EQ(s.evicted_bytes, 100u);
        // Only the evicted connection's own wake-up is signalled.
        EXPECT_TRUE(signal_kept(victim.evicted_wake()));
        EXPECT_FALSE(signal_kept(spared.evicted_wake()));
        EXPECT_TRUE(limiter->is_evicted(victim));
        EXPECT_FALSE(limiter->is_evicted(spared));
        // An evicted connection can reserve nothing more, not even 1 byte.
        EXPECT_EQ(limiter->reserve(victim, 1), ReserveOutcome{ReserveRefused{}});

        // Nothing came back yet: asking again is still Pending.
        EXPECT_EQ(limiter->reserve(d1, 10), ReserveOutcome{ReservePending{before}});

        // The probe starts waiting before the reset, so it sees the wake-up that unregistering the
        // victim gives.
        WakeProbe waiter(limiter->limiter_wake());
        EXPECT_FALSE(waiter.woken());
        victim.reset();
        EXPECT_TRUE(waiter.woken());
        EXPECT_FALSE(limiter->is_evicted(victim));
        EXPECT_NE(limiter->releases(), before);
        EXPECT_EQ(limiter->reserve(d1, 10), ReserveOutcome{ReserveGranted{}});
        expect_balanced(*limiter);
        // 200 total, less the spared connection's 100 and d1's 10, leaves 90.
        EXPECT_EQ(limiter->inspect().free, 90u);
    }
}

// Node total 200 and a per-address budget of 300. D at 80 + 130 = 210 stays within its budget, so
// only the node's room is short.
TEST(InboundLimiter, EvictionIsNotUndoneWhenTheRequestStillFails) {
    auto limiter = InboundLimiter::create(100, 300);
    auto a1 = limiter->register_conn(in(1), kA);
    auto d1 = limiter->register_conn(in(2), kD);
    auto d2 = limiter->register_conn(in(3), kD);
    ASSERT_EQ(limiter->reserve(a1, 120), ReserveOutcome{ReserveGranted{}});
    ASSERT_EQ(limiter->reserve(d1, 80), ReserveOutcome{ReserveGranted{}});

    // A is evicted, which frees 120 of the 130 asked; no one is left to evict.
    EXPECT_EQ(limiter->reserve(d2, 130), ReserveOutcome{ReserveRefused{}});
    auto s = limiter->inspect();
    EXPECT_TRUE(conn_of(s, a1.id())->evicted);
    EXPECT_EQ(s.evicted_bytes, 120u);
    EXPECT_TRUE(signal_kept(a1.evicted_wake()));
    expect_balanced(*limiter);

    // The evicted connection's bytes go back to the node, not to its address.
    limiter->release(a1, 20);
    s = limiter->inspect();
    EXPECT_EQ(s.evicted_bytes, 20u);
    EXPECT_EQ(s.free, 100u);
    expect_balanced(*limiter);
    a1.reset();
    EXPECT_EQ(limiter->inspect().free, 120u);
    expect_balanced(*limiter);
}

// The node holds 200 of its 200 in every case. D, holding nothing, asks 1, which forces one
// eviction.
TEST(InboundLimiter, PicksTheVictimByAddressThenBytesThenAge) {
    struct Held {
        std::uint64_t id;
        IpAddress addr;
        std::uint64_t bytes;
    };
    struct Case {
        std::string name;
        std::vector<Held> held;  // 200 bytes in all: the node is full
        std::uint64_t victim;
    };
    const std::vector<Case> cases = {
        {"the richest address, not the biggest connection", {{1, kA, 70}, {2, kB, 30}, {3, kB, 50}, {4, kB, 50}}, 3},
        {"equal addresses: the bigger connection", {{1, kA, 100}, {2, kB, 40}, {3, kB, 60}}, 1},
        {"the bigger connection even if younger", {{1, kB, 40}, {2, kB, 60}, {3, kA, 100}}, 3},
        {"all equal: the oldest", {{5, kA, 100}, {2, kB, 100}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto limiter = InboundLimiter::create(100, 200);
        std::vector<InboundRegistration> regs;
        for (const auto& h : c.held) {
            regs.push_back(limiter->register_conn(in(h.id), h.addr));
            ASSERT_EQ(limiter->reserve(regs.back(), h.bytes), ReserveOutcome{ReserveGranted{}});
        }
        auto d = limiter->register_conn(in(100), kD);
        // No release has happened yet, so the release count carried is 0.
        EXPECT_EQ(limiter->reserve(d, 1), ReserveOutcome{ReservePending{0}});
        const auto s = limiter->inspect();
        for (const auto& h : c.held) {
            EXPECT_EQ(conn_of(s, in(h.id))->evicted, h.id == c.victim) << h.id;
        }
        expect_balanced(*limiter);
    }
}

TEST(InboundLimiter, EvictsRoundByRoundUntilTheBytesWillCover) {
    auto limiter = InboundLimiter::create(100, 200);
    auto b1 = limiter->register_conn(in(1), kB);
    auto b2 = limiter->register_conn(in(2), kB);
    auto b3 = limiter->register_conn(in(3), kB);
    auto a1 = limiter->register_conn(in(4), kA);
    auto d1 = limiter->register_conn(in(5), kD);
    ASSERT_EQ(limiter->reserve(b1, 50), ReserveOutcome{ReserveGranted{}});
    ASSERT_EQ(limiter->reserve(b2, 50), ReserveOutcome{ReserveGranted{}});
    ASSERT_EQ(limiter->reserve(b3, 40), ReserveOutcome{ReserveGranted{}});
    ASSERT_EQ(limiter->reserve(a1, 60), ReserveOutcome{ReserveGranted{}});
    // B 140: b1 goes. B 90: b2 goes (b1 is gone already). Then A 60 > B 40:
    // a1 goes, and 160 evicted bytes cover the 150 asked.
    EXPECT_EQ(limiter->reserve(d1, 150), ReserveOutcome{ReservePending{0}});
    const auto s = limiter->inspect();
    EXPECT_TRUE(conn_of(s, b1.id())->evicted);
    EXPECT_TRUE(conn_of(s, b2.id())->evicted);
    EXPECT_FALSE(conn_of(s, b3.id())->evicted);
    EXPECT_TRUE(conn_of(s, a1.id())->evicted);
    // b1 50 + b2 50 + a1 60.
    EXPECT_EQ(s.evicted_bytes, 160u);
    expect_balanced(*limiter);
}

// Per-address budget 200 here, so a1's 120 fits within A's budget.
TEST(InboundLimiter, DeliveredAndEmptyConnectionsAreNeverEvicted) {
    auto limiter = InboundLimiter::create(100, 200);
    auto a1 = limiter->register_conn(in(1), kA);
    auto a2 = limiter->register_conn(in(2), kA);
    auto b1 = limiter->register_conn(in(3), kB);
    auto d1 = limiter->register_conn(in(4), kD);
    ASSERT_EQ(limiter->reserve(a1, 120), ReserveOutcome{ReserveGranted{}});
    // release marks a1 as delivered and counts one release, which is why the Pending below carries
    // 1.
    limiter->release(a1, 120);  // handed over whole: still holds its bytes
    ASSERT_EQ(limiter->reserve(b1, 80), ReserveOutcome{ReserveGranted{}});

    // A is the richer address, but a1 has been handed over and a2 holds
    // nothing to free.
    EXPECT_EQ(limiter->reserve(d1, 10), ReserveOutcome{ReservePending{1}});
    // Only b1's 80 bytes could ever be freed, which is less than 150, and no one is left to evict.
    EXPECT_EQ(limiter->reserve(d1, 150), ReserveOutcome{ReserveRefused{}});
    const auto s = limiter->inspect();
    EXPECT_FALSE(conn_of(s, a1.id())->evicted);
    EXPECT_FALSE(conn_of(s, a2.id())->evicted);
    EXPECT_EQ(conn_of(s, a1.id())->reserved, 120u);
    EXPECT_TRUE(conn_of(s, b1.id())->evicted);
    EXPECT_FALSE(signal_kept(a1.evicted_wake()));
    EXPECT_FALSE(signal_kept(a2.evicted_wake()));
    expect_balanced(*limiter);
}

// release leaves min(keep, reserved) on the connection. With 30 reserved, keep 50 or kMax leaves
// 30. It counts one release and wakes waiters even when keep is 0.
TEST(InboundLimiter, ReleaseKeepsAtMostKeepAndAlwaysWakes) {
    struct Case {
        std::uint64_t keep;
        std::uint64_t left;
    };
    for (const Case& c : {Case{0, 0}, Case{10, 10}, Case{30, 30}, Case{50, 30}, Case{kMax, 30}}) {
        SCOPED_TRACE(c.keep);
        auto limiter = InboundLimiter::create(100, 104);
        auto a1 = limiter->register_conn(in(1), kA);
        ASSERT_EQ(limiter->reserve(a1, 30), ReserveOutcome{ReserveGranted{}});
        WakeProbe waiter(limiter->limiter_wake());
        limiter->release(a1, c.keep);
        EXPECT_TRUE(waiter.woken());
        const auto s = limiter->inspect();
        EXPECT_EQ(s.releases, 1u);
        EXPECT_TRUE(conn_of(s, a1.id())->delivered);
        EXPECT_EQ(conn_of(s, a1.id())->reserved, c.left);
        EXPECT_EQ(s.free, 200 - c.left);
        expect_balanced(*limiter);
    }
}

// Example: after 70 are reserved, free is 130. Resetting the moved-from a1 changes nothing; the
// moved registration's destructor at the end of the scope returns the 70.
TEST(InboundLimiter, UnregisterGivesEverythingBack) {
    auto limiter = InboundLimiter::create(100, 104);
    {
        auto a1 = limiter->register_conn(in(1), kA);
        auto moved = std::move(a1);
        ASSERT_EQ(limiter->reserve(moved, 70), ReserveOutcome{ReserveGranted{}});
        // The moved-from registration names nothing and gives nothing back.
        EXPECT_EQ(limiter->reserve(a1, 1), ReserveOutcome{ReserveRefused{}});
        a1.reset();
        EXPECT_EQ(limiter->inspect().free, 130u);
    }
    const auto s = limiter->inspect();
    EXPECT_TRUE(s.conns.empty());
    EXPECT_TRUE(s.by_addr.empty());
    EXPECT_EQ(s.free, 200u);
    // Exactly one release was counted, the one for the moved registration. The moved-from reset
    // counts nothing.
    EXPECT_EQ(s.releases, 1u);
}

// Registering id 1 again replaces the old entry and returns its 40 bytes, so free is back to 200.
TEST(InboundLimiter, AStaleRegistrationNeitherCountsNorRemovesItsSuccessor) {
    auto limiter = InboundLimiter::create(100, 104);
    auto old_reg = limiter->register_conn(in(1), kA);
    ASSERT_EQ(limiter->reserve(old_reg, 40), ReserveOutcome{ReserveGranted{}});
    auto new_reg = limiter->register_conn(in(1), kB);
    EXPECT_EQ(limiter->inspect().free, 200u);
    expect_balanced(*limiter);

    EXPECT_EQ(limiter->reserve(old_reg, 1), ReserveOutcome{ReserveRefused{}});
    const std::uint64_t releases = limiter->releases();
    // A release through the stale registration is ignored, and the release count does not move.
    limiter->release(old_reg, 0);
    EXPECT_EQ(limiter->releases(), releases);

    {
        WakeProbe waiter(limiter->limiter_wake());
        old_reg.reset();
        EXPECT_TRUE(waiter.woken());  // a waiter loses nothing by looking again
    }
    // The stale reset woke waiters but counted no release.
    EXPECT_EQ(limiter->releases(), releases);
    EXPECT_EQ(limiter->reserve(new_reg, 50), ReserveOutcome{ReserveGranted{}});
    expect_balanced(*limiter);

    // A registration of another limiter is a stranger here.
    auto other = InboundLimiter::create(100, 104);
    auto foreign = other->register_conn(in(1), kB);
    EXPECT_EQ(limiter->reserve(foreign, 1), ReserveOutcome{ReserveRefused{}});
    // A default-constructed registration is refused even for 0 bytes.
    EXPECT_EQ(limiter->reserve(InboundRegistration{}, 0), ReserveOutcome{ReserveRefused{}});
}

// create(kMax, kMax) gives free kMax: the doubled total saturates instead of wrapping.
TEST(InboundLimiter, SaturatesAtTheTopOfTheRange) {
    auto limiter = InboundLimiter::create(kMax, kMax);
    EXPECT_EQ(limiter->inspect().free, kMax);
    auto a1 = limiter->register_conn(in(1), kA);
    auto b1 = limiter->register_conn(in(2), kB);
    ASSERT_EQ(limiter->reserve(a1, kMax), ReserveOutcome{ReserveGranted{}});
    // One more byte on a1 would go past kMax and is refused.
    EXPECT_EQ(limiter->reserve(a1, 1), ReserveOutcome{ReserveRefused{}});
    // B asking kMax evicts a1 and waits, with Pending{0}, for those bytes to return.
    EXPECT_EQ(limiter->reserve(b1, kMax), ReserveOutcome{ReservePending{0}});
    expect_balanced(*limiter);
    a1.reset();
    EXPECT_EQ(limiter->reserve(b1, kMax), ReserveOutcome{ReserveGranted{}});
    expect_balanced(*limiter);
}

// 8 threads with 2000 rounds each use unique ids t*kRounds+i and rotate through the four
// addresses. Each registration dies at the end of its round, so every byte must be back when all
// threads are done.
TEST(InboundLimiter, BooksBalanceUnderConcurrentConnections) {
    auto limiter = InboundLimiter::create(100, 104);
    const std::vector<IpAddress> addrs = {kA, kB, kC, kD};
    constexpr std::uint64_t kThreads = 8;
    constexpr std::uint64_t kRounds = 2000;
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < kRounds; ++i) {
                auto reg = limiter->register_conn(in(t * kRounds + i), addrs[(t + i) % addrs.size()]);
                // Stops at the first request that is not granted, because a refused or evicted
                // connection gets nothing further.
                for (std::uint64_t n : {i % 40, (i * 7) % 60}) {
                    if (!std::holds_alternative<ReserveGranted>(limiter->reserve(reg, n))) break;
                }
                if (i % 3 == 0) limiter->release(reg, i % 25);
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto s = limiter->inspect();
    EXPECT_TRUE(s.conns.empty());
    EXPECT_TRUE(s.by_addr.empty());
    EXPECT_EQ(s.free, 200u);
    // Evictions may happen while the threads run, but evicted bytes return when their
    // registrations die, so none remain at the end.
    EXPECT_EQ(s.evicted_bytes, 0u);
}

}  // namespace
}  // namespace corvane::net

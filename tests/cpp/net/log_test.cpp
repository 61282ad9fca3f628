// The logging facade: one process-wide subscriber, the line format, and
// the CORVANE_LOG levels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/log.hpp"
#include "net_test_support.hpp"

namespace corvane::log {
namespace {

using net::testing::log_capture;
using net::testing::log_capture_ptr;
using net::testing::ScopedEnv;

// Fixture for tests that go through the process-wide subscriber. These tests expect current() to
// be the capturing subscriber from the shared support, and that capture is shared by every test in
// the binary, so each test must start from a known filter and an empty record list.
class LogFacade : public ::testing::Test {
protected:
    // Opening the filter to Trace and dropping earlier records keeps one test's leftovers from
    // being counted by the next.
    void SetUp() override {
        log_capture().set_min_level(Level::Trace);
        log_capture().clear();
    }
    // Restoring Trace after each test matters because a test may raise the minimum, as the Warn
    // filter below does, and that would silently drop later tests' records.
    void TearDown() override { log_capture().set_min_level(Level::Trace); }
};

// Each expected line has this shape: "corvane", then the level right-aligned in five characters
// (so WARN and INFO gain a leading space), then "target: message", then each field as key=value in
// the order given. A field value that contains spaces is written as it is, without quotes.
TEST(LogFormat, LevelRightAlignedThenTargetMessageAndFields) {
    const std::vector<Field> two{{"conn", "7"}, {"error", "the node is closed"}};
    struct Case {
        Record record;
        std::string line;
    };
    const Case cases[] = {
        {{Level::Error, "corvane_net", "the node's actor panicked", {}},
         "corvane ERROR corvane_net: the node's actor panicked"},
        {{Level::Warn, "corvane_net", "m", {}}, "corvane  WARN corvane_net: m"},
        {{Level::Info, "t", "m", {}}, "corvane  INFO t: m"},
        {{Level::Debug, "corvane_net::conn", "m", {}}, "corvane DEBUG corvane_net::conn: m"},
        {{Level::Trace, "t", "m", two}, "corvane TRACE t: m conn=7 error=the node is closed"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_line(c.record), c.line);
}

// An unset variable, an empty value and an unknown word such as "verbose" all fall back to Warn.
// Only "off" yields no level at all.
TEST(LogLevels, FromTheCorvaneLogValue) {
    const std::pair<std::optional<std::string_view>, std::optional<Level>> cases[] = {
        {std::nullopt, Level::Warn}, {"off", std::nullopt}, {"error", Level::Error},
        {"warn", Level::Warn},       {"info", Level::Info}, {"debug", Level::Debug},
        {"trace", Level::Trace},     {"", Level::Warn},     {"verbose", Level::Warn},
    };
    for (const auto& [value, level] : cases) {
        // The trace shows "unset" for the missing value, so a failure there is not confused with
        // the empty-string row.
        SCOPED_TRACE(value ? std::string(*value) : "unset");
        EXPECT_EQ(level_from_env_value(value), level);
    }
}

// With a level, a subscriber lets through that level and every more severe one: Info refuses Trace
// and Debug. With no level, it refuses all five, Error included.
TEST(LogLevels, StderrSubscriberLetsThroughItsLevelAndMoreSevere) {
    const StderrSubscriber info(Level::Info);
    EXPECT_FALSE(info.enabled(Level::Trace));
    EXPECT_FALSE(info.enabled(Level::Debug));
    EXPECT_TRUE(info.enabled(Level::Info));
    EXPECT_TRUE(info.enabled(Level::Warn));
    EXPECT_TRUE(info.enabled(Level::Error));

    const StderrSubscriber off(std::nullopt);
    for (const Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
        EXPECT_FALSE(off.enabled(l));
}

// ScopedEnv sets CORVANE_LOG only inside each block and restores the earlier value on exit. So
// from_env sees exactly the value set here, and the process environment is left as it was found.
TEST(LogLevels, StderrSubscriberReadsCorvaneLog) {
    {
        ScopedEnv env("CORVANE_LOG", "debug");
        auto s = StderrSubscriber::from_env();
        EXPECT_TRUE(s->enabled(Level::Debug));
        EXPECT_FALSE(s->enabled(Level::Trace));
    }
    {
        // A null value unsets the variable, which gives the Warn default.
        ScopedEnv env("CORVANE_LOG", nullptr);
        auto s = StderrSubscriber::from_env();
        EXPECT_TRUE(s->enabled(Level::Warn));
        EXPECT_FALSE(s->enabled(Level::Info));
    }
    {
        ScopedEnv env("CORVANE_LOG", "off");
        EXPECT_FALSE(StderrSubscriber::from_env()->enabled(Level::Error));
    }
}

// write must put format_line's text plus exactly one newline on stderr. The capture has to begin
// before the write, and GetCapturedStderr ends it.
TEST(LogLevels, StderrSubscriberWritesOneFormattedLine) {
    StderrSubscriber s(Level::Trace);
    const Field fields[] = {{"conn", "3"}};
    const Record r{Level::Debug, "corvane_net::conn", "evicted", fields};
    ::testing::internal::CaptureStderr();
    s.write(r);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), format_line(r) + "\n");
}

// The capture was installed first, so installing a second subscriber returns false and current()
// still points at the capture.
TEST_F(LogFacade, TheFirstInstalledSubscriberStays) {
    EXPECT_EQ(current(), log_capture_ptr());
    EXPECT_FALSE(install(std::make_shared<StderrSubscriber>(Level::Trace)));
    EXPECT_EQ(current(), log_capture_ptr());
}

// emit asks the subscriber's level first. With the minimum at Warn, the Info record is dropped,
// and only the Warn record arrives, keeping its target, its message and its fields in the order
// given.
TEST_F(LogFacade, EmitHandsEnabledRecordsToTheSubscriber) {
    log_capture().set_min_level(Level::Warn);
    EXPECT_FALSE(enabled(Level::Info));
    EXPECT_TRUE(enabled(Level::Warn));
    emit(Level::Info, "corvane_net", "too quiet");
    emit(Level::Warn, "corvane_net::conn", "loud enough", {{"conn", "9"}, {"addr", "10.0.0.1:7946"}});
    const auto records = log_capture().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "corvane_net::conn");
    EXPECT_EQ(records[0].message, "loud enough");
    const std::vector<std::pair<std::string, std::string>> fields{{"conn", "9"}, {"addr", "10.0.0.1:7946"}};
    EXPECT_EQ(records[0].fields, fields);
}

// Four threads each emit 200 records at the same time. All 800 must reach the shared capture, so
// racing emits may not lose a record.
TEST_F(LogFacade, RecordsFromManyThreadsAllArrive) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) emit(Level::Info, "corvane_net", "busy", {{"thread", std::to_string(t)}});
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(log_capture().matching("busy").size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace corvane::log

#include "net/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "proto/bytes.hpp"
#include "proto/white_space.hpp"

namespace corvane::log {

namespace {

// The one process-wide subscriber, as the logging facade promises. Once
// installed it stays for the life of the process, so the slot holds a plain
// pointer to a shared pointer that is never freed: reading it takes no lock,
// which keeps a child forked while another thread logged from inheriting
// one held.
std::atomic<std::shared_ptr<Subscriber>*>& global() {
    static std::atomic<std::shared_ptr<Subscriber>*> cell{nullptr};
    return cell;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "WARN";
}

bool install(std::shared_ptr<Subscriber> subscriber) {
    auto* held = new std::shared_ptr<Subscriber>(std::move(subscriber));
    std::shared_ptr<Subscriber>* expected = nullptr;
    if (global().compare_exchange_strong(expected, held, std::memory_order_acq_rel)) return true;
    delete held;
    return false;
}

std::shared_ptr<Subscriber> current() {
    if (auto* s = global().load(std::memory_order_acquire)) return *s;
    // Records before anyone installed a subscriber go to stderr as
    // CORVANE_LOG says. The slot stays free for the subscriber the program
    // installs later.
    static const std::shared_ptr<Subscriber> fallback = StderrSubscriber::from_env();
    return fallback;
}

bool enabled(Level level) noexcept { return current()->enabled(level); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto s = current();
    if (!s->enabled(level)) return;
    s->write(Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

std::string format_line(const Record& r) {
    std::string line = "corvane ";
    const std::string_view level = level_name(r.level);
    line.append(5 - level.size(), ' ').append(level).append(" ").append(r.target).append(": ").append(r.message);
    for (const auto& f : r.fields) line.append(" ").append(f.name).append("=").append(f.value);
    return line;
}

std::optional<Level> level_from_env_value(std::optional<std::string_view> value) noexcept {
    // A value that is not valid UTF-8 counts as empty.
    if (!value || !proto::is_valid_utf8(proto::as_bytes(*value))) return Level::Warn;
    const std::string_view trimmed = proto::trim_white_space(*value);
    // The longest known word is five letters; anything longer is unknown.
    if (trimmed.size() > 5) return Level::Warn;
    std::string word(trimmed);
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "off") return std::nullopt;
    if (word == "error") return Level::Error;
    if (word == "info") return Level::Info;
    if (word == "debug") return Level::Debug;
    if (word == "trace") return Level::Trace;
    return Level::Warn;
}

std::shared_ptr<StderrSubscriber> StderrSubscriber::from_env() {
    const char* v = std::getenv("CORVANE_LOG");
    return std::make_shared<StderrSubscriber>(
        level_from_env_value(v ? std::optional<std::string_view>(v) : std::nullopt));
}

void StderrSubscriber::write(const Record& record) {
    std::string line = format_line(record);
    line.push_back('\n');
    // One write per line keeps lines of several threads from interleaving.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace corvane::log

#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::log {

// Severity, least severe first.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level) noexcept;  // "TRACE" ... "ERROR"

struct Field {
    std::string_view name;
    std::string value;
};

struct Record {
    Level level;
    std::string_view target;  // the emitting module, e.g. "corvane_net::actor"
    std::string_view message;
    std::span<const Field> fields;
};

// Where records go. One subscriber serves the whole process.
class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual bool enabled(Level level) const noexcept = 0;
    virtual void write(const Record& record) = 0;
};

// Installs the process-global subscriber unless one was installed earlier;
// false when one was. The slot is claimed once, with one compare-and-exchange.
bool install(std::shared_ptr<Subscriber> subscriber);
// The installed subscriber; before any is installed, a stderr subscriber at
// the CORVANE_LOG level serves without claiming the slot.
std::shared_ptr<Subscriber> current();

bool enabled(Level level) noexcept;
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// "corvane ", the level right-aligned in five columns, the target, ": ",
// the message, then " name=value" per field.
std::string format_line(const Record& record);

// The most verbose level a CORVANE_LOG value lets through; none for "off".
// Surrounding white space and ASCII case do not matter; anything unknown
// means warn.
std::optional<Level> level_from_env_value(std::optional<std::string_view> value) noexcept;

// Writes one line per record to stderr, from the level CORVANE_LOG names.
class StderrSubscriber final : public Subscriber {
public:
    explicit StderrSubscriber(std::optional<Level> max_level) : min_(max_level) {}
    static std::shared_ptr<StderrSubscriber> from_env();
    bool enabled(Level level) const noexcept override { return min_ && level >= *min_; }
    void write(const Record& record) override;

private:
    std::optional<Level> min_;
};

}  // namespace corvane::log

// The three starting points of the protocol settings: lan, wan and local.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/config.hpp"

namespace corvane::core {

// The starting points users pick their settings from. The numbers are part
// of the settings record users keep, so they never change meaning.
enum class Preset : std::uint8_t { Lan = 0, Wan = 1, Local = 2 };

// "lan", "wan" or "local".
std::string_view preset_name(Preset preset) noexcept;
std::optional<Preset> preset_from_name(std::string_view name) noexcept;

// The protocol settings of a preset; the cluster label is "default".
CoreSettings preset_settings(Preset preset);

// The same as a record the core takes, in plaintext mode (no keys).
inline CoreConfig preset_config(Preset preset) { return CoreConfig(preset_settings(preset)); }

}  // namespace corvane::core

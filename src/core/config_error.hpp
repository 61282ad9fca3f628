// The error that names the setting at fault and why it cannot run.
#pragma once

#include <string>
#include <string_view>

namespace corvane::core {

// Why a settings record cannot run. Both texts are fixed by the check that
// found the fault, so they point at string literals and the record stays
// trivially copyable.
struct ConfigError {
    // The setting at fault, such as "probe_timeout", or "limits" for the
    // size limits taken together.
    std::string_view field;
    std::string_view reason;

    // The field, a blank and the reason.
    std::string message() const {
        std::string text;
        text.reserve(field.size() + 1 + reason.size());
        text.append(field).append(1, ' ').append(reason);
        return text;
    }

    bool operator==(const ConfigError&) const = default;
};

}  // namespace corvane::core

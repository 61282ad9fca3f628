// The conversions that need no interpreter: address and seed texts,
// durations, metadata pairs and the quoted texts of messages.

#include "py/values.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "net/seed_text.hpp"
#include "proto/meta_tags.hpp"
#include "proto/white_space.hpp"

namespace corvane::py {

std::optional<proto::SocketAddress> parse_socket_addr_text(std::string_view text) {
    return net::parse_socket_addr(text);
}

SeedParse parse_seed(std::string_view text) {
    // The trimmed text is kept even when parsing fails, so the caller can quote it in the error.
    return SeedParse{net::parse_seed(text), std::string(proto::trim_white_space(text))};
}

std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"";
    return out;
}

std::string seed_error_message(std::string_view trimmed) {
    return "seed " + py::quoted(trimmed) + " is not \"host:port\" with an IP address or a DNS name";
}

std::string meta_value_error_message(std::string_view key) {
    return "meta value for " + py::quoted(key) + " must be a str or None";
}

std::optional<core::Duration> seconds_from_double(double seconds) noexcept {
    if (std::isnan(seconds) || std::isinf(seconds)) return std::nullopt;
    // Negative zero compares equal to 0.0, so it ends here before the sign test.
    if (seconds == 0.0) return core::Duration{};  // also negative zero
    // Whole seconds are held in 64 bits, so 2^64 and above cannot be represented.
    if (seconds < 0.0 || seconds >= 18446744073709551616.0) return std::nullopt;
    // Exact arithmetic on the double's bits: seconds = mantissa * 2^exp.
    int exp = 0;
    const double frac = std::frexp(seconds, &exp);  // frac in [0.5, 1)
    // frac lies in [0.5, 1), so scaling by 2^53 gives an exact integer in [2^52, 2^53).
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    exp -= 53;
    // A non-negative exponent means a whole number of seconds; the 2^64 bound keeps the shift from
    // overflowing.
    if (exp >= 0) return core::Duration{mantissa << exp, 0};
    const int shift = -exp;
    // The value is split at bit `shift`. For 1.5: frexp gives 0.75 and 1, mantissa is 3*2^51,
    // shift is 52, secs is 1 and frac_bits is 2^51, so nanos comes out as 500000000.
    std::uint64_t secs = shift >= 64 ? 0 : mantissa >> shift;
    const std::uint64_t frac_bits = shift >= 64 ? mantissa : mantissa & ((std::uint64_t{1} << shift) - 1);
    std::uint64_t nanos = 0;
    // frac_bits * 1e9 < 2^83; past a shift of 84 it is below half a
    // nanosecond.
    if (shift < 85) {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(frac_bits) * core::kNanosPerSecond;
        const unsigned __int128 q = scaled >> shift;
        const unsigned __int128 r = scaled - (q << shift);
        // shift is at least 1 here, so half is exactly half of one unit of 2^shift, which gives
        // round-half-to-even.
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        nanos = static_cast<std::uint64_t>(q);
        if (r > half || (r == half && (nanos & 1))) ++nanos;
    }
    // Rounding up can reach a full second, for example .9999999997 s, which then carries into
    // secs.
    if (nanos >= core::kNanosPerSecond) {
        ++secs;
        nanos -= core::kNanosPerSecond;
    }
    return core::Duration{secs, static_cast<std::uint32_t>(nanos)};
}

std::vector<std::pair<std::string, std::string>> meta_pairs(proto::ByteView encoded) {
    std::vector<std::pair<std::string, std::string>> out;
    auto tags = proto::MetaTags::validate(encoded);
    // Metadata that fails validation yields no pairs rather than an error.
    if (!tags) return out;
    while (auto pair = tags->next()) out.emplace_back(std::string(pair->first), std::string(pair->second));
    return out;
}

}  // namespace corvane::py

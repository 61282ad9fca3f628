#include "py/values.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "proto/meta_tags.hpp"
#include "proto/white_space.hpp"

namespace corvane::py {

namespace {

bool is_label_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_dns_name(std::string_view host) noexcept {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_label_char(c)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
    if (text.empty() || text == "+" || text == "-") return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<proto::SocketAddress> parse_socket_addr_text(std::string_view text) {
    return proto::SocketAddress::parse(proto::trim_white_space(text));
}

SeedParse parse_seed(std::string_view text) {
    SeedParse out;
    const std::string_view trimmed = proto::trim_white_space(text);
    out.trimmed = std::string(trimmed);
    if (auto addr = proto::SocketAddress::parse(trimmed)) {
        out.seed = net::Seed(*addr);
        return out;
    }
    const std::size_t colon = trimmed.rfind(':');
    if (colon == std::string_view::npos) return out;
    const auto port = parse_port(trimmed.substr(colon + 1));
    if (!port) return out;
    std::string_view host = trimmed.substr(0, colon);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (!is_dns_name(host)) return out;
    out.seed = net::Seed(net::HostSeed{std::string(host), *port});
    return out;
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
    return "seed " + quoted(trimmed) + " is not \"host:port\" with an IP address or a DNS name";
}

std::string meta_value_error_message(std::string_view key) {
    return "meta value for " + quoted(key) + " must be a str or None";
}

std::optional<core::Duration> seconds_from_double(double seconds) noexcept {
    if (std::isnan(seconds) || std::isinf(seconds)) return std::nullopt;
    if (seconds == 0.0) return core::Duration{};  // also negative zero
    if (seconds < 0.0 || seconds >= 18446744073709551616.0) return std::nullopt;
    // Exact arithmetic on the double's bits: seconds = mantissa * 2^exp.
    int exp = 0;
    const double frac = std::frexp(seconds, &exp);  // frac in [0.5, 1)
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    exp -= 53;
    if (exp >= 0) return core::Duration{mantissa << exp, 0};
    const int shift = -exp;
    std::uint64_t secs = shift >= 64 ? 0 : mantissa >> shift;
    const std::uint64_t frac_bits = shift >= 64 ? mantissa : mantissa & ((std::uint64_t{1} << shift) - 1);
    std::uint64_t nanos = 0;
    // frac_bits * 1e9 < 2^83; past a shift of 84 it is below half a
    // nanosecond.
    if (shift < 85) {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(frac_bits) * core::kNanosPerSecond;
        const unsigned __int128 q = scaled >> shift;
        const unsigned __int128 r = scaled - (q << shift);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        nanos = static_cast<std::uint64_t>(q);
        if (r > half || (r == half && (nanos & 1))) ++nanos;
    }
    if (nanos >= core::kNanosPerSecond) {
        ++secs;
        nanos -= core::kNanosPerSecond;
    }
    return core::Duration{secs, static_cast<std::uint32_t>(nanos)};
}

std::vector<std::pair<std::string, std::string>> meta_pairs(proto::ByteView encoded) {
    std::vector<std::pair<std::string, std::string>> out;
    auto tags = proto::MetaTags::validate(encoded);
    if (!tags) return out;
    while (auto pair = tags->next()) out.emplace_back(std::string(pair->first), std::string(pair->second));
    return out;
}

MemberView member_view(core::MemberInfo info) {
    MemberView v;
    v.name.assign(reinterpret_cast<const char*>(info.name.data()), info.name.size());
    v.address = info.address.to_string();
    v.meta = meta_pairs(info.meta);
    v.incarnation = info.incarnation;
    v.state = static_cast<std::uint8_t>(info.state);
    v.generation = info.generation;
    return v;
}

}  // namespace corvane::py

#pragma once

// Text crossing between UTF-8 bytes and Python str: one helper per way of
// treating bytes that are not UTF-8. All need the interpreter lock.

#include <optional>
#include <string_view>

#include "proto/bytes.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// Text this module composes itself (messages, addresses, counter names),
// UTF-8 by construction: a bad byte is a fault and raises
// UnicodeDecodeError. Empty with the Python error set on failure.
Ref strict_text(std::string_view text) noexcept;

// Text that came from elsewhere (member names and metadata, log fields):
// checked when it arrived, yet a stray byte becomes U+FFFD rather than
// making a whole member list or log record unreadable.
Ref replacing_text(std::string_view text) noexcept;
Ref replacing_text(proto::ByteView bytes) noexcept;

// The UTF-8 form of a str, owned by the str; none with the Python error
// set when the str has none (lone surrogates).
std::optional<std::string_view> str_utf8(PyObject* str) noexcept;

}  // namespace corvane::py

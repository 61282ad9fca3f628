#pragma once

// Whether an error code is one of Asio's errors, told by its value and the
// address of its category, with no call on the category: when the process
// exits, its statics (the categories among them) are destroyed while the
// runtime's threads may still be at work, and a call on one then is
// undefined.

#include <asio/error.hpp>
#include <system_error>

namespace corvane::net {

inline bool error_is(const std::error_code& ec, asio::error::basic_errors e) {
    return ec.value() == e && &ec.category() == &asio::system_category();
}

inline bool error_is(const std::error_code& ec, asio::error::misc_errors e) {
    return ec.value() == e && &ec.category() == &asio::error::get_misc_category();
}

}  // namespace corvane::net

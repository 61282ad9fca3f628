#pragma once

// How the node's answer to a request becomes the Python layer's error: the
// two ends every caller tells apart (a deadline, a node that is gone) keep
// their own kinds, everything else travels as the node's error.

#include "net/node_error.hpp"
#include "py/api_error.hpp"

namespace corvane::py {

inline ApiError api_error_of(net::NodeError e) {
    switch (e.kind()) {
        case net::NodeErrorKind::Timeout:
            return ApiError::timeout();
        case net::NodeErrorKind::Closed:
            return ApiError::closed();
        default:
            return ApiError::net(std::move(e));
    }
}

}  // namespace corvane::py

// The byte order of member names, shared by every ordered lookup of names.
#pragma once

#include <algorithm>

#include "proto/bytes.hpp"

namespace corvane::core {

// Orders names as byte strings; a name that is a prefix of another comes
// first. Transparent, so maps keyed by owned names are searched by views.
struct BytesLess {
    using is_transparent = void;
    bool operator()(proto::ByteView a, proto::ByteView b) const noexcept {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

}  // namespace corvane::core

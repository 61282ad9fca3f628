/*
 * Calls getrandom until the span is full, since one call may return fewer bytes than asked; an
 * interrupted call is retried, and any other failure returns false.
 */
#include "os_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace corvane::proto {

bool os_random(std::span<std::uint8_t> out) noexcept {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace corvane::proto

#pragma once

// When to sweep a list whose entries may go stale (a weak reference whose
// object went, a read given up): only once it has doubled since the last
// sweep, so that each addition costs O(1) amortised and the list keeps at
// most about twice its live entries, however many come and go.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvane::net {

class DoublingSweep {
public:
    explicit constexpr DoublingSweep(std::size_t first) noexcept : first_(first), at_(first) {}

    // Before an entry is added: erases from `list` the entries `stale`
    // picks, once the list has grown enough.
    template <class List, class Stale>
    void before_add(List& list, Stale stale) {
        if (list.size() < at_) return;
        std::erase_if(list, stale);
        swept(list.size());
    }

    // The list was just swept down to `size` entries.
    void swept(std::size_t size) noexcept { at_ = std::max(first_, 2 * size); }

private:
    std::size_t first_;
    std::size_t at_;
};

}  // namespace corvane::net

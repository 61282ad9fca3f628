#pragma once

// Room made ahead of a step that must not fail once begun. The capacity
// grows geometrically: an exact-size reserve before each addition moves
// every entry each time, and makes N additions cost O(N^2).

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvane::py {

// Room for `more` entries beyond those in `list`. Throws std::bad_alloc,
// and then `list` is as it was.
template <class T>
void make_room(std::vector<T>& list, std::size_t more) {
    if (list.capacity() - list.size() >= more) return;
    list.reserve(std::max({list.size() + more, 2 * list.capacity(), std::size_t{16}}));
}

}  // namespace corvane::py

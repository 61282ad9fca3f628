// Cache hints for the large tables' records.
#pragma once

namespace corvane::core {

// Asks the processor to fetch both ends of an object ahead of its use: the
// records of the large tables are not aligned to cache lines, so most of
// them straddle two. A hint only; nothing is read.
template <class T>
void prefetch_object(const T* object) noexcept {
    __builtin_prefetch(object);
    __builtin_prefetch(reinterpret_cast<const char*>(object + 1) - 1);
}

}  // namespace corvane::core

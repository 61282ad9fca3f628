/*
 * Counts each call to any global operator new in the binary and hands the total out through
 * allocation_count. All eight new forms go through two helpers, one for plain and one for
 * over-aligned requests. The throwing forms wrap those helpers and turn a null result into
 * std::bad_alloc, while the nothrow forms return the null as it is. Every delete form hands its
 * pointer to std::free, which accepts blocks from both malloc and posix_memalign.
 */
#include "alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

// Replaces every form of the global allocation functions so that no
// allocation in this binary (ours, the library's or the C++ runtime's)
// escapes the count. The deallocation functions are replaced alongside so
// that each block goes back to the allocator it came from.

namespace {

// Bumped and read with relaxed ordering, since only the total matters and no other memory is
// published through it.
std::atomic<std::uint64_t> g_allocations{0};

// The count rises before malloc is tried, so a request that fails is still counted. A zero size
// becomes 1 so that new of zero bytes still gets a distinct, non-null block.
void* counted_alloc(std::size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t alignment = static_cast<std::size_t>(align);
    // posix_memalign needs an alignment that is a power of two and a multiple of sizeof(void*), so
    // a smaller request such as 4 on a 64-bit target is raised to 8.
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) return nullptr;
    return p;
}

void* alloc_or_throw(std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}

void* aligned_alloc_or_throw(std::size_t size, std::align_val_t align) {
    if (void* p = counted_aligned_alloc(size, align)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace corvane::bench {

// Callers compare two readings taken around a loop, so only the difference between them is
// meaningful.
std::uint64_t allocation_count() noexcept { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace corvane::bench

void* operator new(std::size_t size) { return alloc_or_throw(size); }
void* operator new[](std::size_t size) { return alloc_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) { return aligned_alloc_or_throw(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return aligned_alloc_or_throw(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_aligned_alloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_aligned_alloc(size, align);
}

// Each form below ignores its size and alignment arguments, because free needs neither.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

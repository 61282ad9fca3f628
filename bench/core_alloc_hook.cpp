/*
 * Keeps two figures for every global operator new and delete in the binary: the bytes currently
 * held, measured by malloc_usable_size, and the number of blocks ever handed out. Allocation goes
 * through plain_alloc or aligned_alloc_block, which pass the block to track. Every delete form
 * goes through release, which subtracts the same usable size before freeing. Because the allocator
 * measures each block both on the way in and on the way out, the live figure returns to its
 * earlier value once everything allocated since then has been freed.
 */
#include "core_alloc_hook.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Replaces every form of the global allocation functions, so that no block
// the core takes (through its maps, vectors or the standard library) escapes
// the count. Each block is counted by malloc's usable size on the way in and
// on the way out, which needs no header and stays exact for aligned blocks.

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::uint64_t> g_made{0};

void* track(void* p) noexcept {
    // A null from a failed allocation is neither measured nor counted, so allocations_made counts
    // only blocks actually handed out.
    if (!p) return p;
    // The usable size may be larger than the request. Because release reads the same figure, each
    // block's addition and subtraction cancel exactly.
    g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    g_made.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void release(void* p) noexcept {
    // Deleting null is allowed and changes neither figure.
    if (!p) return;
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

// Zero becomes one byte, so each new returns a distinct, non-null block.
void* plain_alloc(std::size_t size) noexcept { return track(std::malloc(size == 0 ? 1 : size)); }

void* aligned_alloc_block(std::size_t size, std::align_val_t align) noexcept {
    std::size_t alignment = static_cast<std::size_t>(align);
    // posix_memalign requires a multiple of the pointer size, so an alignment of 4 becomes 8 on a
    // 64-bit target.
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) return nullptr;
    return track(p);
}

void* alloc_or_throw(std::size_t size) {
    if (void* p = plain_alloc(size)) return p;
    throw std::bad_alloc();
}

void* aligned_or_throw(std::size_t size, std::align_val_t align) {
    if (void* p = aligned_alloc_block(size, align)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace corvane::bench {

// Both readings are relaxed and order no other memory.
std::int64_t live_heap_bytes() noexcept { return g_live.load(std::memory_order_relaxed); }
std::uint64_t allocations_made() noexcept { return g_made.load(std::memory_order_relaxed); }

}  // namespace corvane::bench

void* operator new(std::size_t size) { return alloc_or_throw(size); }
void* operator new[](std::size_t size) { return alloc_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return plain_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return plain_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) { return aligned_or_throw(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return aligned_or_throw(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return aligned_alloc_block(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return aligned_alloc_block(size, align);
}

// Size and alignment hints are ignored, because release measures the block itself.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

// src/reclaim/mapped.hpp — large blocks mapped from the system for a call
// and unmapped when freed.
//
// The allocator serves a block from 128 KiB up with a mapping of its own,
// but after such a block is freed it raises that bound to the block's size
// (up to 32 MiB), and the blocks below it then come from its arenas: a thread's arena grows by
// heaps of 64 MB of address space, and a heap goes back to the system only
// once nothing in it is held. A call that made hundreds of MB of such blocks
// on the pool's threads leaves their heaps mapped, pinned by whatever small
// block lives on in each, and the process is larger after every call than
// before it: a later call finds less room under an address-space limit than
// it would in a fresh process. So the arrays a call sizes by its input (its
// grids, fields, operators, factors and bases) take blocks from
// kMappedBytes up through `map` here, whatever the allocator's bounds are
// at the time, and every one of them is unmapped when freed: once a call's
// arrays are gone, so is their address space. The allocator's own settings,
// which are the process's, are never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "reclaim/blocks.hpp"

namespace reclaim {

using blocks::kMappedBytes;
// A huge page: mapped blocks from two of them up start on its boundary and
// are asked to be backed by huge pages.
inline constexpr std::size_t kHugePage = std::size_t{1} << 21;  // 2 MiB

// `bytes` (not 0) mapped from the system, those from two huge pages up
// starting on a huge page's boundary and asked to be backed by huge pages
// when first written: a basis or a grid of some MB then costs one fault per
// 2 MiB instead of one per 4 KiB, and the passes that stream it wait less on
// address translation. Only a hint: the memory and its contents (zeros) are
// the same either way. Null when the system refuses, even once the mappings
// kept for reuse are released.
inline void* map_once(std::size_t bytes) noexcept {
    if (bytes < 2 * kHugePage || bytes > static_cast<std::size_t>(-1) - kHugePage) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t begin = (at + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    // The unused head and tail go back: the mapping, the boundary and the
    // end rounded up to a small page are all multiples of a small page.
    const long page = sysconf(_SC_PAGESIZE);
    const std::uintptr_t small = page > 0 ? static_cast<std::uintptr_t>(page) : 4096;
    if (begin > at) munmap(raw, begin - at);
    const std::uintptr_t end = (begin + bytes + small - 1) / small * small, raw_end = at + bytes + kHugePage;
    if (raw_end > end) munmap(reinterpret_cast<void*>(end), raw_end - end);
    madvise(reinterpret_cast<void*>(begin), bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
    return reinterpret_cast<void*>(begin);
}

inline void* map(std::size_t bytes) noexcept {
    void* p = map_once(bytes);
    if (p == nullptr && blocks::release_kept() > 0) p = map_once(bytes);
    return p;
}

// Unmaps what `map(bytes)` returned (null does nothing).
inline void unmap(void* p, std::size_t bytes) noexcept {
    if (p != nullptr) munmap(p, bytes);
}

// A standard allocator whose blocks from kMappedBytes up are always mapped
// from the system (see `map`) and unmapped when freed; smaller ones come
// from the allocator. Fresh mapped pages are zero, but a container writes
// every value before it reads it, as with any allocator: builds that poison
// room fill them with its 0xFF bytes (see checked/room.hpp), so that a value
// read before it was written shows.
template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedBytes) return static_cast<T*>(::operator new(bytes));
        void* p = map(bytes);
        if (p == nullptr) throw std::bad_alloc();
#ifdef TAV_POISON_ROOM
        std::memset(p, 0xFF, bytes);
#endif
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedBytes)
            ::operator delete(p);
        else
            unmap(p, bytes);
    }
    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

// A vector whose storage, when large, is mapped for it and unmapped with it.
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace reclaim

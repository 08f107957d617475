// src/checked/memory.hpp — the machine's memory, asked once per estimate.
//
// Engines estimate their peak memory from the sizes they are given and
// compare it with this before they allocate, so that a problem too large for
// the machine is refused with both numbers instead of failing half-way.
#pragma once

#include <cstddef>
#include <cstdint>

#include <malloc.h>
#include <unistd.h>

#include "checked/checked.hpp"

namespace checked {

// The machine's physical memory in bytes: 0 when it cannot be asked, the
// largest count when the product would wrap.
inline std::uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    const auto bytes = mul<std::uint64_t>(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(size));
    return bytes ? *bytes : UINT64_MAX;
}

// Whether `needed` bytes fit in `machine` bytes (a machine that cannot be
// asked, 0, takes anything: the allocation itself then decides).
inline bool fits(std::uint64_t needed, std::uint64_t machine) { return machine == 0 || needed <= machine; }

// Hands the memory that the allocator keeps free back to the system: a call
// that factorized gigabytes leaves its process as large as at its peak
// otherwise, though everything was freed.
inline void release_free_memory() { malloc_trim(0); }
// The same when the scope ends, whichever way it ends.
struct ReleaseFreeMemoryAtEnd {
    ReleaseFreeMemoryAtEnd() = default;
    ReleaseFreeMemoryAtEnd(const ReleaseFreeMemoryAtEnd&) = delete;
    ReleaseFreeMemoryAtEnd& operator=(const ReleaseFreeMemoryAtEnd&) = delete;
    ~ReleaseFreeMemoryAtEnd() { release_free_memory(); }
};

}  // namespace checked

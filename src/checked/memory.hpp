// src/checked/memory.hpp — the machine's memory, asked once per estimate.
//
// Engines estimate their peak memory from the sizes they are given and
// compare it with this before they allocate, so that a problem too large for
// the machine is refused with both numbers instead of failing half-way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <unistd.h>

#include "checked/checked.hpp"
#include "reclaim/reclaim.hpp"

namespace checked {

namespace detail {
inline std::uint64_t& assumed_memory() noexcept {
    static thread_local std::uint64_t bytes = 0;
    return bytes;
}
}  // namespace detail

// The machine's physical memory in bytes: 0 when it cannot be asked, the
// largest count when the product would wrap; on a thread inside an
// `AssumedMemory`, the bytes it assumes.
inline std::uint64_t physical_memory() {
    if (const std::uint64_t assumed = detail::assumed_memory(); assumed != 0) return assumed;
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    const auto bytes = mul<std::uint64_t>(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(size));
    return bytes ? *bytes : UINT64_MAX;
}

// While one lives, the checks made on the calling thread take the machine
// to have `bytes` (not 0) of memory: a test's small machine.
class AssumedMemory {
public:
    explicit AssumedMemory(std::uint64_t bytes) noexcept : previous_(std::exchange(detail::assumed_memory(), bytes)) {}
    AssumedMemory(const AssumedMemory&) = delete;
    AssumedMemory& operator=(const AssumedMemory&) = delete;
    ~AssumedMemory() { detail::assumed_memory() = previous_; }

private:
    std::uint64_t previous_;
};

// A failed allocation that says how much its call needed: thrown in place of
// the std::bad_alloc it stands for by a call that knows its sizes, so that
// its caller's out-of-memory answer can name the amount (`what`: "<what>
// needs <bytes>"). Copies share the text, so copying never throws.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string needed) : needed_(std::make_shared<const std::string>(std::move(needed))) {}
    const char* what() const noexcept override { return needed_->c_str(); }

private:
    std::shared_ptr<const std::string> needed_;
};

// Whether `needed` bytes fit in `machine` bytes (a machine that cannot be
// asked, 0, takes anything: the allocation itself then decides).
inline bool fits(std::uint64_t needed, std::uint64_t machine) { return machine == 0 || needed <= machine; }

namespace detail {
using Keeper = void (*)(std::uint64_t needed, std::uint64_t machine) noexcept;
inline std::atomic<Keeper>& keeper() noexcept {
    static std::atomic<Keeper> k{nullptr};
    return k;
}
}  // namespace detail

// What the process keeps between calls only to spare later calls work (the
// compiled circuits it keeps, tens of MB at most) must never refuse a call:
// its keeper, set once for the process, counts it beside a call's need and
// gives it up when the call would fit the machine only without it.
inline void set_keeper(detail::Keeper keeper) noexcept { detail::keeper().store(keeper, std::memory_order_release); }

// Whether a call needing `needed` bytes fits in `machine` bytes, as `fits`;
// when it does, what is kept for later calls is given up if, beside the
// call, it would push it over. Every engine's memory check asks this.
inline bool room_for(std::uint64_t needed, std::uint64_t machine) noexcept {
    if (!fits(needed, machine)) return false;
    if (const detail::Keeper k = detail::keeper().load(std::memory_order_acquire)) k(needed, machine);
    return true;
}

// The memory-releasing pieces live in reclaim/; these names forward to
// them for the code that still spells them here.
using reclaim::merge_freed;
using reclaim::PagePieces;
using reclaim::release_after_answer;
using reclaim::release_free_memory;
using reclaim::release_free_memory_after_answer;
using reclaim::release_later;
using reclaim::ReleaseFreeMemoryAtEnd;
using reclaim::Releases;
using reclaim::trim;

}  // namespace checked

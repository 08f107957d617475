// src/checked/memory.hpp — the machine's memory, asked once per estimate.
//
// Engines estimate their peak memory from the sizes they are given and
// compare it with this before they allocate, so that a problem too large for
// the machine is refused with both numbers instead of failing half-way.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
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

// The bytes the process maps now (the first field of /proc/self/statm, in
// pages), read without allocating; nothing when it can't be read.
inline std::optional<std::uint64_t> mapped_bytes() noexcept {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[64] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    std::uint64_t pages = 0;
    std::size_t i = 0;
    for (; i < static_cast<std::size_t>(got) && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
    const long page = sysconf(_SC_PAGE_SIZE);
    if (i == 0 || page <= 0) return std::nullopt;
    return mul<std::uint64_t>(pages, static_cast<std::uint64_t>(page));
}

namespace detail {
// What the process mapped when the library was loaded (0 when it can't be
// read): the baseline of `memory_room`.
inline const std::uint64_t mapped_at_load = mapped_bytes().value_or(0);
}  // namespace detail

// The memory a call may count on: the machine's physical memory, or, when an
// address-space limit is set (RLIMIT_AS: `ulimit -v`, which batch schedulers
// set) and leaves less above what the process maps already, that room, at
// least 1 byte. What the allocator holds free is room too, up to what the
// process has mapped since the library was loaded: the call's own blocks
// take it before any new mapping, and a process never counts on more room
// than it had then, so a call is accepted or refused alike in a fresh
// process and in one that ran others before it. `bytes` is 0 when neither
// can be asked. On a thread inside an `AssumedMemory`, the bytes it
// assumes, without a limit.
struct MemoryRoom {
    std::uint64_t bytes = 0;
    bool address_space = false;  // the limit's room, smaller than the machine
};

inline MemoryRoom memory_room() {
    MemoryRoom room{physical_memory(), false};
    if (detail::assumed_memory() != 0) return room;
    rlimit cap{};
    if (::getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY) return room;
    const std::optional<std::uint64_t> used = mapped_bytes();
    if (!used) return room;
    const auto limit = static_cast<std::uint64_t>(cap.rlim_cur);
    const std::uint64_t grown = *used > detail::mapped_at_load ? *used - detail::mapped_at_load : 0;
    const std::uint64_t held = std::min(reclaim::free_held(), grown);
    const std::uint64_t taken = *used - held;
    const std::uint64_t left = limit > taken ? limit - taken : 1;
    if (room.bytes == 0 || left < room.bytes) room = MemoryRoom{left, true};
    return room;
}

// How a refusal names the room, its size written as `amount`: `machine`
// followed by it ("this machine's 23.5 GB"), or, when the address-space limit
// applied, "the 2.1 GB of memory that the address-space limit (ulimit -v)
// leaves".
inline std::string room_words(const MemoryRoom& room, const std::string& amount,
                              const char* machine = "this machine's") {
    if (room.address_space) return "the " + amount + " of memory that the address-space limit (ulimit -v) leaves";
    return std::string(machine) + " " + amount;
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

}  // namespace checked

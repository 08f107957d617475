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
// What the threads that every call may use have yet to map (see
// `set_unstarted`).
using Unstarted = std::uint64_t (*)() noexcept;
inline std::atomic<Unstarted>& unstarted() noexcept {
    static std::atomic<Unstarted> u{nullptr};
    return u;
}
}  // namespace detail

// The memory a call may count on: the machine's physical memory, or, when an
// address-space limit is set (RLIMIT_AS: `ulimit -v`, which batch schedulers
// set) and leaves less above what the process maps, that room, at least 1
// byte. What the process maps is taken as it is, with what the threads that
// every call may use will map as they start, until they have: a call's
// estimate covers what it maps itself, and the arrays it sizes by its input
// are unmapped when it ends (reclaim/mapped.hpp), so a call is accepted or
// refused alike in a fresh process and in one that ran others before it.
// Nothing the allocator holds free is counted: blocks of a size it serves
// from its arenas are not the ones a call's large arrays take. On a thread
// inside a `JobRoom`, the room measured when it began. `bytes` is 0 when
// neither can be asked. On a thread inside an `AssumedMemory`, the bytes it
// assumes, without a limit.
struct MemoryRoom {
    std::uint64_t bytes = 0;
    bool address_space = false;  // the limit's room, smaller than the machine
};

// Sets, once for the process, what answers the bytes that the threads every
// call may use have yet to map (0 once they have started).
inline void set_unstarted(detail::Unstarted u) noexcept { detail::unstarted().store(u, std::memory_order_release); }

namespace detail {
inline MemoryRoom measured_room() {
    MemoryRoom room{physical_memory(), false};
    if (assumed_memory() != 0) return room;
    rlimit cap{};
    if (::getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY) return room;
    // What is kept for reuse is not mapped for a call: under a limit it goes
    // before the process is measured. (Without one the room is the
    // machine's, whatever is mapped, and what is kept stays for the blocks
    // the call asks next.)
    reclaim::blocks::release_kept();
    const std::optional<std::uint64_t> used = mapped_bytes();
    if (!used) return room;
    const auto limit = static_cast<std::uint64_t>(cap.rlim_cur);
    const Unstarted u = unstarted().load(std::memory_order_acquire);
    const std::uint64_t taken = add<std::uint64_t>(*used, u != nullptr ? u() : 0).value_or(UINT64_MAX);
    const std::uint64_t left = limit > taken ? limit - taken : 1;
    if (room.bytes == 0 || left < room.bytes) room = MemoryRoom{left, true};
    return room;
}
struct HeldRoom {
    bool held = false;
    MemoryRoom room;
};
// The room a job measured as it began, on the job's thread.
inline HeldRoom& job_room() noexcept {
    static thread_local HeldRoom r;
    return r;
}
}  // namespace detail

inline MemoryRoom memory_room() {
    const detail::HeldRoom& job = detail::job_room();
    if (job.held && detail::assumed_memory() == 0) return job.room;
    return detail::measured_room();
}

// While one lives, the checks made on the calling thread take the room as
// it was when it began: a job measures it once, before it maps anything,
// and its dry run and its run, which estimate the same peak, compare it
// with the same room. (Measured again during the run, the room would leave
// out what the run has mapped by then, which its estimate counts too.)
// Nested ones keep the outermost's.
class JobRoom {
public:
    JobRoom() : previous_(detail::job_room()) {
        if (!previous_.held) detail::job_room() = detail::HeldRoom{true, detail::measured_room()};
    }
    JobRoom(const JobRoom&) = delete;
    JobRoom& operator=(const JobRoom&) = delete;
    ~JobRoom() { detail::job_room() = previous_; }

private:
    detail::HeldRoom previous_;
};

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

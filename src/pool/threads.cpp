// src/pool/threads.cpp — the pool's threads under an address-space limit.
//
// The pool starts its threads lazily, when a parallel pass first wants them,
// and its scheduler ends the process when a thread can't be started (no room
// for its stack). A started thread touches, early on, the thread-local data
// of the libraries loaded with the Python module (the C++ runtime, the BLAS,
// the graph partitioner); for libraries loaded into a running process the C
// library allocates that data per thread, with malloc, at the first touch,
// and ends the process when the malloc fails. Under an address-space limit
// (RLIMIT_AS) a thread that starts once the work has used up the room did
// both. So, under such a limit only:
// - before the first parallel pass of a thread, every thread the pool may
//   ever run is started (and takes the thread-local data of every loaded
//   library) while nothing else runs: the pass's work begins only once all
//   of them wait for it. The scheduler starts a thread only when more threads
//   are wanted at once than it has started, and no more can be wanted than
//   that count, so no thread starts during any later pass. The calling
//   thread keeps the scheduler, and with it those threads, alive (see
//   `start_every_thread`);
// - when the room left under the limit does not cover starting them all
//   (stack, malloc arena, thread-local data) with a margin, the pass runs on
//   the calling thread instead, with the same results, and starts nothing.
// Without a limit nothing of this is done. Nothing process-wide is changed,
// and no thread starts before a pass needs it (a process forked later still
// gets its own).
#include "pool/pool.hpp"

#include "checked/memory.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/resource.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task.h>

// The C library's accessor of a module's thread-local block, allocating it
// for the calling thread when needed (the x86-64 ABI: module id, offset).
extern "C" void* __tls_get_addr(void*);

namespace pool {
namespace {

struct TlsIndex {
    unsigned long module;
    unsigned long offset;
};

// The ids of the loaded modules whose thread-local block the calling thread
// does not have yet.
struct Missing {
    std::array<unsigned long, 256> ids{};
    std::size_t count = 0;
};

int collect(dl_phdr_info* info, std::size_t, void* data) {
    auto* m = static_cast<Missing*>(data);
    if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr && m->count < m->ids.size())
        m->ids[m->count++] = info->dlpi_tls_modid;
    return 0;
}

// What starting one thread of the pool may map: its stack and guard page,
// the malloc arena its first allocation reserves (64 MiB of address space on
// 64-bit systems), and its thread-local and scheduler data.
constexpr double kMallocArena = 64.0 * 1048576.0;
constexpr double kThreadData = 1.0 * 1048576.0;
// Left for the allocations of the calling thread and the scheduler while
// the threads start (no work runs meanwhile).
constexpr double kMargin = 32.0 * 1048576.0;

// Allocates and frees a small block: the calling thread's first allocation
// gives it an arena.
void take_arena() noexcept {
    void* p = std::malloc(64);
    // Kept from being optimised away with its free.
    __asm__ volatile("" : : "r"(p) : "memory");
    std::free(p);
}

}  // namespace

void spare_arena() {
    static std::mutex making;
    static bool made = false;
    try {
        const std::lock_guard<std::mutex> lock(making);
        // Under a limit without room for it (the thread's stack and the
        // arena), asked again by the next job.
        if (made || !address_room(kMallocArena + 8.0 * 1048576.0 + kMargin)) return;
        std::thread(&take_arena).join();
        made = true;
    } catch (...) {
        // No thread: asked again by the next job.
    }
}

void take_thread_locals() {
    // Once per thread: small beside the thread's start.
    Missing m;
    dl_iterate_phdr(&collect, &m);
    // Outside the iteration, which holds the loader's lock.
    for (std::size_t i = 0; i < m.count; ++i) {
        TlsIndex index{m.ids[i], 0};
        __tls_get_addr(&index);
    }
}

bool address_room(double bytes) {
    rlimit cap{};
    if (::getrlimit(RLIMIT_AS, &cap) != 0) return false;
    if (cap.rlim_cur == RLIM_INFINITY) return true;
    const std::optional<std::uint64_t> used = checked::mapped_bytes();
    return used && static_cast<double>(cap.rlim_cur) - static_cast<double>(*used) >= bytes;
}

namespace {

// What starting every thread of the pool may map.
double start_room(std::size_t workers) {
    using oneapi::tbb::global_control;
    const double stack = static_cast<double>(global_control::active_value(global_control::thread_stack_size));
    return static_cast<double>(workers) * (stack + 65536.0 + kMallocArena + kThreadData) + kMargin;
}

// The threads the scheduler may run besides the callers': the process-wide
// limit on parallelism, never above the machine's (beyond it the scheduler
// keeps fewer threads than the limit says).
std::size_t pool_workers() {
    using oneapi::tbb::global_control;
    const std::size_t allowed = global_control::active_value(global_control::max_allowed_parallelism);
    const int machine = oneapi::tbb::info::default_concurrency();
    const std::size_t n = std::min(allowed, machine > 0 ? static_cast<std::size_t>(machine) : std::size_t{1});
    return n > 0 ? n - 1 : 0;
}

// Bumped in the child of a fork: it has none of its parent's threads.
std::atomic<unsigned> forks{0};
void forked() { forks.fetch_add(1, std::memory_order_relaxed); }

// How many threads of the pool exist for the calling thread: all of them
// started while it waited (or waited for it, on a thread of the pool), in
// the process it lives in now. They live as long as the scheduler, which
// the calling thread keeps alive.
struct Started {
    unsigned forks = 0;
    std::size_t workers = 0;
};
thread_local Started started;

std::size_t started_here() {
    const Started s = started;
    return s.forks == forks.load(std::memory_order_relaxed) ? s.workers : 0;
}

// Threads of the pool gathering: each holds one of the tasks until all have
// arrived, so that every one of them is a thread of its own.
class Gathering {
public:
    explicit Gathering(std::size_t expected) : expected_(expected) {}
    // On a thread of the pool: counts it, then waits until every one has
    // arrived and the caller lets them go.
    void arrive(Started mark) {
        detail::enter();
        started = mark;
        std::unique_lock<std::mutex> lock(mutex_);
        if (++arrived_ == expected_) cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
    }
    void wait_for_all() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return arrived_ == expected_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t expected_, arrived_ = 0;
    bool released_ = false;
};

// One gathering at a time: two would share the threads between them and
// each wait for the other's.
std::mutex gathering;

// Has every thread of the pool start, wait until all of them are there, and
// go; true once they have. The calling thread enters the scheduler first (a
// thread that has entered it keeps it, and its threads, until the thread
// ends), then holds one task per thread in an arena of its own without
// running any itself: each task keeps a thread of its own until all have
// arrived.
bool start_every_thread(std::size_t workers) {
    try {
        const std::lock_guard<std::mutex> one(gathering);
        if (started_here() >= workers) return true;
        if (!address_room(start_room(workers))) return false;
        const Started mark{forks.load(std::memory_order_relaxed), workers};
        // Shared with the tasks, which may touch it after the caller has
        // gone on.
        const auto gather = std::make_shared<Gathering>(workers);
        oneapi::tbb::task_arena arena(static_cast<int>(workers) + 1, 1);
        bool all = false;
        arena.execute([&] {
            oneapi::tbb::task_group group;
            std::size_t held = 0;
            try {
                for (; held < workers; ++held) group.run([gather, mark] { gather->arrive(mark); });
            } catch (...) {
                // Fewer tasks than threads: they are let go at once.
            }
            if (held == workers) gather->wait_for_all();
            gather->release();
            group.wait();
            all = held == workers;
        });
        if (!all) return false;
        started = mark;
        return true;
    } catch (...) {
        // No memory for the gathering, or the lock failed.
        return false;
    }
}

}  // namespace

namespace {

// What the pool's threads, not yet started for the calling thread, will map
// as they start: counted as mapped by every memory check until they have
// (see checked::memory_room), so that a call is accepted or refused alike
// before and after the first call that started them. Nothing when the
// limit leaves them no room: the call then runs on the calling thread.
std::uint64_t unstarted_bytes() noexcept {
    try {
        if (threads() <= 1) return 0;
        const std::size_t workers = pool_workers();
        if (workers == 0 || started_here() >= workers) return 0;
        const double bytes = start_room(workers);
        if (!address_room(bytes)) return 0;
        return checked::saturating_u64(bytes - kMargin);
    } catch (...) {
        return 0;
    }
}

[[maybe_unused]] const bool counting_unstarted = (checked::set_unstarted(&unstarted_bytes), true);

}  // namespace

bool room_for_threads() {
    if (threads() <= 1) return true;
    rlimit cap{};
    if (::getrlimit(RLIMIT_AS, &cap) != 0) return false;
    if (cap.rlim_cur == RLIM_INFINITY) return true;
    static const bool watching_forks = ::pthread_atfork(nullptr, nullptr, &forked) == 0;
    if (!watching_forks) return false;
    const std::size_t workers = pool_workers();
    if (workers == 0 || started_here() >= workers) return true;
    // Inside a task of a pass that began without them (before the limit was
    // set, or in a caller's own loop): waiting here for threads that may be
    // busy around it could wait for ever, so only the room is asked.
    if (oneapi::tbb::task::current_context() != nullptr) return address_room(start_room(workers));
    return start_every_thread(workers);
}

namespace detail {

void enter() {
    thread_local bool entered = false;
    if (entered) return;
    take_thread_locals();
    // Its arena too, counted in the room of its start (kMallocArena): taken
    // now, not by the first job whose work on it allocates.
    take_arena();
    entered = true;
}

}  // namespace detail
}  // namespace pool

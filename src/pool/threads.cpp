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
// both. So:
// - a parallel pass runs on the pool only while the room left under the
//   limit covers starting every thread of the caller's arena (stack, malloc
//   arena, thread-local data) with a margin for the work's own allocations
//   while they start; otherwise it runs on the calling thread, with the same
//   results, and starts nothing;
// - every thread takes the thread-local data of every loaded library before
//   it runs its first piece of a pass, while there is still room.
// Nothing process-wide is changed, and no thread starts before a pass needs
// it (a process forked later still gets its own).
#include "pool/pool.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>

#include <oneapi/tbb/global_control.h>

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
// Left for the work's own allocations while the threads start.
constexpr double kMargin = 128.0 * 1048576.0;

// The bytes the process maps now (the first field of /proc/self/statm, in
// pages), read without allocating; nothing when it can't be read.
std::optional<double> mapped_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<char, 64> text{};
    const ssize_t got = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    double pages = 0;
    std::size_t i = 0;
    for (; i < static_cast<std::size_t>(got) && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + (text[i] - '0');
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (i == 0 || page <= 0) return std::nullopt;
    return pages * static_cast<double>(page);
}

}  // namespace

void take_thread_locals() {
    // A few microseconds, once per thread.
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
    const std::optional<double> used = mapped_bytes();
    return used && static_cast<double>(cap.rlim_cur) - *used >= bytes;
}

bool room_for_threads() {
    const std::size_t others = threads() - 1;
    if (others == 0) return true;
    using oneapi::tbb::global_control;
    const double stack = static_cast<double>(global_control::active_value(global_control::thread_stack_size));
    const double each = stack + 65536.0 + kMallocArena + kThreadData;
    return address_room(static_cast<double>(others) * each + kMargin);
}

namespace detail {

void enter() {
    thread_local bool entered = false;
    if (entered) return;
    take_thread_locals();
    entered = true;
}

}  // namespace detail
}  // namespace pool

// src/pool/threads.cpp — the pool's threads take their thread-local data as
// they join it.
//
// A library loaded into a running process (the Python module and the
// libraries it needs: the C++ runtime, the BLAS, the graph partitioner) gets
// its thread-local data allocated on each thread lazily, with malloc, the
// first time that thread touches it. When that malloc fails, the C library
// ends the process ("cannot allocate memory for thread-local data"). A pool
// thread's first touch is often its first C++ exception, thrown because
// memory ran out: under an address-space limit, the process died where a
// clean out-of-memory error was due. So every thread of ours allocates the
// thread-local data of every loaded library as it joins the pool (or starts),
// while there is still room.
#include "pool/pool.hpp"

#include <link.h>

#include <array>

#include <oneapi/tbb/task_scheduler_observer.h>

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

class Observer final : public oneapi::tbb::task_scheduler_observer {
public:
    Observer() { observe(true); }
    void on_scheduler_entry(bool) override { take_thread_locals(); }
};

}  // namespace

void take_thread_locals() {
    // A few microseconds: a thread joins the pool once per wake-up.
    Missing m;
    dl_iterate_phdr(&collect, &m);
    // Outside the iteration, which holds the loader's lock.
    for (std::size_t i = 0; i < m.count; ++i) {
        TlsIndex index{m.ids[i], 0};
        __tls_get_addr(&index);
    }
}

// The observer watches the pool until the process ends and is never
// destroyed; held here, so that leak checkers see it as reachable.
oneapi::tbb::task_scheduler_observer* kept_observer = nullptr;

void watch_threads() {
    static const bool watching = [] {
        kept_observer = new Observer();
        return true;
    }();
    (void)watching;
}

}  // namespace pool

// src/sparse/pages.cpp — storage for the large temporaries of a factorization.
#include "sparse/pages.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include "checked/room.hpp"

namespace sparse::pages {

namespace {

// Has the system back fresh mapped memory that is asked for zeroed with
// written pages now, all in one call. A zeroed block is read before it is
// written (a front is summed into), and a page first read is the shared zero
// page: the write after it replaces that page and must flush its old
// translation from every processor that runs a thread of the process, which
// on many threads costs more than clearing the page. Only a hint, as the huge
// pages: the memory and its contents (zeros) are the same either way; where
// the system can't, the pages come at their first touch.
void populate(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    madvise(p, bytes, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace

void* take(std::size_t bytes, bool map_it, bool& mapped, bool zeroed) {
    mapped = map_it && bytes >= kMappedBytes;
    void* p = mapped ? reclaim::map(bytes) : zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    if (mapped && zeroed) populate(p, bytes);
    if (!zeroed) checked::poison_room(p, bytes);
    return p;
}

void give(void* p, std::size_t bytes, bool mapped) noexcept {
    if (p == nullptr) return;
    if (mapped)
        reclaim::unmap(p, bytes);
    else
        std::free(p);
}

}  // namespace sparse::pages

#include "sparse/pages.hpp"

#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace sparse::pages {

void* take(std::size_t bytes, bool map, bool& mapped) {
    mapped = map && bytes >= kMappedBytes;
    void* p = nullptr;
    if (mapped) {
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) p = nullptr;
    } else {
        p = std::calloc(bytes, 1);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void give(void* p, std::size_t bytes, bool mapped) noexcept {
    if (p == nullptr) return;
    if (mapped)
        munmap(p, bytes);
    else
        std::free(p);
}

}  // namespace sparse::pages

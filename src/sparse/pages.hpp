// src/sparse/pages.hpp — storage for the large temporaries of a factorization
// (front matrices, contribution blocks). On request, blocks from
// kMappedBytes up are mapped from the system and handed back to it when
// freed: from the allocator, each thread's arena keeps the largest blocks it
// ever held, and on many threads those add up beside the factors. The bound
// is the allocator's own starting one; it raises its bound after freeing a
// large mapped block, and blocks below the raised bound would then fill and
// fragment the arenas, more with every call. (Fresh
// pages cost a fault each when first written, so one thread, whose single
// arena reuses its blocks, does without.)
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "reclaim/mapped.hpp"
#include "sparse/csc.hpp"

namespace sparse {

namespace pages {

using reclaim::kHugePage;
using reclaim::kMappedBytes;

// `bytes` of zeroed memory, mapped when `map` and large (`mapped` tells);
// throws std::bad_alloc. Unless `zeroed`, the memory comes as it is (fresh
// mapped pages are zero), or filled with the poison of checked/room.hpp
// in builds that poison room: every value of it must be written before it
// is read.
void* take(std::size_t bytes, bool map, bool& mapped, bool zeroed = true);
void give(void* p, std::size_t bytes, bool mapped) noexcept;

}  // namespace pages

// A standard allocator whose blocks from kMappedBytes up are always mapped
// from the system, on any number of threads, and handed back when freed
// (see reclaim/mapped.hpp).
template <class T>
using PageAllocator = reclaim::MappedAllocator<T>;

// A vector of mapped pages when large (see PageAllocator).
template <class T>
using PageVector = reclaim::MappedVector<T>;

// n zeroed values of a trivially copyable T (Complex or double), or n
// values as they come when not `zeroed`.
template <class T>
class Pages {
public:
    Pages() = default;
    // Mapped from the system when `map` and large. Throws std::bad_alloc
    // when the memory cannot be had or n·sizeof(T) overflows.
    Pages(Index n, bool map, bool zeroed = true) : n_(n) {
        if (n > static_cast<Index>(-1) / sizeof(T)) throw std::bad_alloc();
        if (n > 0) p_ = static_cast<T*>(pages::take(n * sizeof(T), map, mapped_, zeroed));
    }
    ~Pages() { pages::give(p_, n_ * sizeof(T), mapped_); }
    Pages(Pages&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), mapped_(std::exchange(o.mapped_, false)) {}
    Pages& operator=(Pages&& o) noexcept {
        if (this != &o) {
            pages::give(p_, n_ * sizeof(T), mapped_);
            p_ = std::exchange(o.p_, nullptr);
            n_ = std::exchange(o.n_, 0);
            mapped_ = std::exchange(o.mapped_, false);
        }
        return *this;
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    T* data() const { return p_; }
    Index size() const { return n_; }

private:
    T* p_ = nullptr;
    Index n_ = 0;
    bool mapped_ = false;
};

}  // namespace sparse

// src/reclaim/blocks.hpp — large blocks mapped for each and unmapped when
// freed (see blocks.cpp): what the library's own calls of malloc and new
// come to when its module is linked with `tav_mapped_blocks`
// (cmake/Tavrinel.cmake).
#pragma once

#include <cstddef>

namespace reclaim::blocks {

// Blocks from this size up are mapped of their own (the allocator's own
// starting bound).
inline constexpr std::size_t kMappedBytes = std::size_t{1} << 17;  // 128 KiB

// `bytes` mapped from the system, laid out as the allocator's own mapped
// blocks are, so that the allocator's free and realloc take it too; null
// when the system refuses. Fresh pages: zeros.
void* map(std::size_t bytes) noexcept;
// Whether `p`, null or a block of the allocator's or of `map`, is one of
// `map`'s.
bool mapped_here(const void* p) noexcept;
// The length of the mapping of a block of `map`'s, its head included.
std::size_t mapped_length(const void* p) noexcept;
// Unmaps a block of `map`'s.
void unmap(void* p) noexcept;

// The allocator's own malloc and free, whatever the size: for what works
// on the allocator's arenas themselves (reclaim::trim).
void* allocator_malloc(std::size_t bytes) noexcept;
void allocator_free(void* p) noexcept;

}  // namespace reclaim::blocks

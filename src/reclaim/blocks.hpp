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
// when the system refuses. Its contents are zeros when `zeroed`, else as
// they come (a freed mapping as long or a little longer may be reused).
void* map(std::size_t bytes, bool zeroed = false) noexcept;
// Whether `p`, null or a block of the allocator's or of `map`, is one of
// `map`'s.
bool mapped_here(const void* p) noexcept;
// The length of the mapping of a block of `map`'s, its head included.
std::size_t mapped_length(const void* p) noexcept;
// The bytes a block of `map`'s holds, from it to its mapping's end.
std::size_t usable_size(const void* p) noexcept;
// Hands back a block of `map`'s: unmapped, or, without an address-space
// limit (and in a call, see `keep_only_in_calls`), kept for a block of the
// same length (or a little shorter) asked for before `release_kept` (at most 256 MiB of them).
void unmap(void* p) noexcept;
// Unmaps the mappings kept for reuse; returns their bytes. Every mapping
// that fails asks it, here or in reclaim::map, and so does `settle_kept`
// under an address-space limit. It also reads the limit: under one, nothing
// is kept until the next time it is asked without.
std::size_t release_kept() noexcept;

// What a call's end, a trim and a measure of the room ask: under an
// address-space limit `release_kept`; without one, the kept mappings beyond
// 64 MiB are unmapped, the longest first, and the rest stay for the next
// call. Returns the bytes unmapped.
std::size_t settle_kept() noexcept;

// From now on, freed mappings are kept only while an `InCall` lives (the
// Python module asks it as it loads: what a caller frees after its call,
// its results, is unmapped at once).
void keep_only_in_calls() noexcept;
// A call running: once the last one running ends, what is kept is settled
// (`settle_kept`); and as any begins under an address-space limit, what is
// kept is unmapped (`release_kept`), whatever other call still runs.
class InCall {
public:
    InCall() noexcept;
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;
    ~InCall();
};

// The allocator's own malloc and free, whatever the size: for what works
// on the allocator's arenas themselves (reclaim::trim).
void* allocator_malloc(std::size_t bytes) noexcept;
void allocator_free(void* p) noexcept;

}  // namespace reclaim::blocks

// src/checked/room.hpp — room taken without filling it first.
//
// Long texts (a view's line of a GB, a file read whole) and large arrays of
// values (a factorization's packed factors, a Krylov basis, a solve's working
// space) are laid out straight into storage that holds no zeros: zeros
// written over it all first would be work that no stop cuts short. Builds
// with TAV_POISON_ROOM (the debug and sanitizer builds) fill such room with
// 0xFF bytes, which no text of ours holds (0xFF is never valid UTF-8), which
// read as a NaN in every double (and in both parts of a complex value) and as
// the largest value of every unsigned index: a byte that a path forgot to
// write then fails the tests that read the text back, or spreads into the
// results or indexes out of bounds. Other builds leave the room as it comes,
// so that their results and their time are those without the check.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

namespace checked {

// The byte the room is filled with (0xFF: never valid UTF-8, a NaN in every
// double).
inline constexpr unsigned char numeric_poison = 0xFF;

// Whether this build fills room taken without filling it.
#ifdef TAV_POISON_ROOM
inline constexpr bool poisons_room = true;
#else
inline constexpr bool poisons_room = false;
#endif

// Fills `bytes` bytes from `p` with the poison in builds that poison room;
// does nothing otherwise.
inline void poison_room(void* p, std::size_t bytes) noexcept {
    if constexpr (poisons_room) {
        if (p != nullptr && bytes > 0) std::memset(p, numeric_poison, bytes);
    } else {
        (void)p;
        (void)bytes;
    }
}

// The same for n values of a trivially copyable T; returns p.
template <class T>
T* poison_values(T* p, std::size_t n) noexcept {
    static_assert(std::is_trivially_copyable_v<T>, "only values without constructors are poisoned");
    poison_room(p, n * sizeof(T));
    return p;
}

// Grows `s` to `n` characters without initialising those past its length,
// then calls `fill(base, n)`, which writes what it keeps and answers the
// length the string ends with: at most `n`, its length before to keep none of
// the room. The characters before the old length stay as they were.
//
// `fill` is given the room asked for, never the capacity the string chose:
// when the string must reallocate, the standard call hands its operation the
// capacity it grew to (up to twice the old one), and a length answered from
// that would keep bytes nobody wrote. `fill` must not throw (the standard
// call does not allow it): catch inside and answer the old length.
template <class Fill>
void fill_room(std::string& s, std::size_t n, Fill&& fill) {
    const std::size_t old = s.size();
    s.resize_and_overwrite(n, [&](char* base, std::size_t) noexcept {
        if (n > old) poison_room(base + old, n - old);
        const std::size_t kept = fill(base, n);
        assert(kept <= n);
        return kept <= n ? kept : n;
    });
}

}  // namespace checked

// src/checked/poison.hpp — numeric room taken without filling it first.
//
// Large arrays of values (a factorization's packed factors, a Krylov basis,
// a solve's working space) are allocated without zeros written over them:
// every value is written before it is read, and clearing gigabytes first
// would be work that no stop cuts short. Builds with TAV_POISON_ROOM (the
// debug and sanitizer builds) fill such room with 0xFF bytes instead, which
// read as a NaN in every double (and in both parts of a complex value) and
// as the largest value of every unsigned index: a value that a path forgot to
// write then spreads into the results or indexes out of bounds, and fails the
// tests. Other builds leave the room as it comes, so that their results and
// their time are those without the check.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace checked {

// The byte the room is filled with (0xFF: a NaN in every double).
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

}  // namespace checked

// src/checked/room.hpp — a string's room taken without filling it first.
//
// Long texts (a view's line of a GB, a file read whole) are laid out
// straight into the string's storage: zeros written over it all first would
// be work that no stop cuts short. Every such place goes through `fill_room`,
// so that the room handed out is exactly the room asked for, and so that
// builds with TAV_POISON_ROOM (the debug and sanitizer builds) fill it with a
// byte no text of ours holds (0xFF is never valid UTF-8): a byte that a path
// forgot to write then fails the tests that read the text back.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <string>

namespace checked {

inline constexpr char room_poison = '\xFF';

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
    [[maybe_unused]] const std::size_t old = s.size();
    s.resize_and_overwrite(n, [&](char* base, std::size_t) noexcept {
#ifdef TAV_POISON_ROOM
        if (n > old) std::memset(base + old, static_cast<unsigned char>(room_poison), n - old);
#endif
        const std::size_t kept = fill(base, n);
        assert(kept <= n);
        return kept <= n ? kept : n;
    });
}

}  // namespace checked

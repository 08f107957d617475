// src/fdtd/kernel/flush.hpp — the floating-point mode the field updates run in.
//
// A pulse's precursor leaves values far below the smallest normal double
// (2.2e-308) over much of a grid, and arithmetic on such subnormal values is
// many times slower than on normal ones. The updates therefore run with
// subnormal inputs read as zero (DAZ) and subnormal results written as zero
// (FTZ), rounding to nearest and every exception masked: only values below
// 2.2e-308 change, and they become zero.
//
// The mode is a thread's own (the MXCSR register), so every piece of a step's
// arithmetic sets it where it runs: the stepping thread for the whole step,
// and every pool task body of the updates for its own duration, because the
// pool decides which thread runs a task (and resets a task's mode to the
// arena's). Each guard puts back the thread's register as it found it, so
// the caller's floating-point state, and a pool thread's, is never left
// changed; the results do not depend on the thread count or on the mode the
// caller happens to be in.
#pragma once

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace fdtd::kernel {

class FlushSubnormals {
public:
#if defined(__SSE__) || defined(__x86_64__)
    FlushSubnormals() : saved_(_mm_getcsr()) {
        // Already in the mode (a guard further out): nothing to set or put back.
        changed_ = (saved_ & ~flags) != mode;
        if (changed_) _mm_setcsr(mode);
    }
    ~FlushSubnormals() {
        if (changed_) _mm_setcsr(saved_);
    }
#else
    FlushSubnormals() = default;
#endif
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;

    // MXCSR: every exception masked (0x1F80), round to nearest, flush to
    // zero (0x8000) and denormals are zero (0x0040); the sticky flags are
    // the low six bits.
    static constexpr unsigned mode = 0x1F80u | 0x8000u | 0x0040u;
    static constexpr unsigned flags = 0x3Fu;

private:
#if defined(__SSE__) || defined(__x86_64__)
    unsigned saved_;
    bool changed_;
#endif
};

}  // namespace fdtd::kernel

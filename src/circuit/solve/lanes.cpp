// src/circuit/solve/lanes.cpp — many wavelengths at once: their blocks,
// solutions and residuals side by side in lanes, evaluated by the
// feed-forward schedule or by the compiled elimination, and the sizes of
// the buffers that takes; and the derivatives of the S-matrix.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "circuit/adjoint/adjoint.hpp"
#include "circuit/solve/circuit.hpp"
#include "circuit/solve/internal.hpp"
#include "circuit/spectrum.hpp"

namespace circuit::solve {

namespace {

// a −= v·x in every lane (the same operations as one wavelength's residual).
inline void residual_lanes(double* __restrict ar, double* __restrict ai, const double* __restrict vr,
                           const double* __restrict vi, const double* __restrict xr, const double* __restrict xi) {
    for (std::size_t w = 0; w < Elimination::lanes; ++w) {
        const double nr = ar[w] - (vr[w] * xr[w] - vi[w] * xi[w]);
        const double ni = ai[w] - (vr[w] * xi[w] + vi[w] * xr[w]);
        ar[w] = nr;
        ai[w] = ni;
    }
}

// Four lanes at once, in whatever vectors the machine has.
using Quad = double __attribute__((vector_size(32)));
using Bits = std::uint64_t __attribute__((vector_size(32)));

template <class V>
[[gnu::always_inline]] inline void load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}

// The lanes (as bits) whose pattern of exact zeros differs from `nonzero`
// (one flag per block value) at the listed block values; block value v of
// lane w at s[v·L + w].
template <std::size_t L>
[[gnu::always_inline]] inline std::uint32_t pattern_differs(const char* __restrict nonzero,
                                                            std::span<const std::uint32_t> listed,
                                                            const double* __restrict sr, const double* __restrict si) {
    // On the bits: a value is zero when its bits but the sign are, and
    // m + magnitude carries into the top bit exactly when m ≠ 0.
    static_assert(L % 4 == 0);
    const Bits magnitude = Bits{} + 0x7fff'ffff'ffff'ffffull;
    std::array<Bits, L / 4> differs{};
    // By index, not by the span's iterators: clang leaves an iterator's
    // constructor undefined in a function cloned for several targets.
    const std::uint32_t* list = listed.data();
    for (std::size_t k = 0; k < listed.size(); ++k) {
        const std::uint32_t v = list[k];
        const Bits nz = Bits{} + static_cast<std::uint64_t>(nonzero[v] != 0);
        const double* r = sr + std::size_t{v} * L;
        const double* i = si + std::size_t{v} * L;
        for (std::size_t j = 0; j < L / 4; ++j) {
            Bits a, b;
            load(a, r + 4 * j);
            load(b, i + 4 * j);
            const Bits m = (a | b) & magnitude;
            differs[j] |= ((m + magnitude) >> 63) ^ nz;
        }
    }
    std::uint32_t out = 0;
    for (std::size_t w = 0; w < L; ++w) out |= static_cast<std::uint32_t>(differs[w / 4][w % 4] != 0) << w;
    return out;
}

// Orders the stores past the caches made so far before any store that
// follows.
inline void fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Stores 16 bytes; past the caches when `Stream` (the address then a
// multiple of 16).
template <bool Stream>
[[gnu::always_inline]] inline void put(char* at, const char* from) {
#if defined(__SSE2__)
    if constexpr (Stream) {
        __m128d v;
        std::memcpy(&v, from, sizeof v);
        _mm_stream_pd(reinterpret_cast<double*>(at), v);
        return;
    }
#endif
    std::memcpy(at, from, 16);
}

// Writes the first `count` lanes' matrices side by side into `out`: value k
// of lane w (row k of lanes, `re[k]` and `im[k]`) at out[w·mm + k]. Returns
// the lanes (as bits) with a value that is not finite: x − x is 0 exactly
// when x is finite, so a sum of such differences tells all lanes at once.
// `Stream` writes past the caches, whole cache lines at a time: `out` then
// starts a line and mm is a multiple of 4 (four values fill a line).
// Streamed stores into part of a line are slower than plain ones: the
// line's other part is written from another buffer, or later.
template <std::size_t L, bool Stream>
[[gnu::always_inline]] inline std::uint32_t scatter(const double* const* __restrict re,
                                                    const double* const* __restrict im, std::size_t mm,
                                                    std::size_t count, Complex* __restrict out) {
    static_assert(L % 4 == 0);
    std::array<Quad, L / 4> sum{};
    for (std::size_t k = 0; k < mm; ++k)
        for (std::size_t j = 0; j < L / 4; ++j) {
            Quad a, b;
            load(a, re[k] + 4 * j);
            load(b, im[k] + 4 * j);
            sum[j] = sum[j] + ((a - a) + (b - b));
        }
    constexpr std::size_t half = 2 * sizeof(double);
    auto* o = reinterpret_cast<char*>(out);
    const std::size_t lane_bytes = mm * sizeof(Complex);
    std::size_t w = 0;
    if constexpr (Stream) {
        // Four lanes and four values at a time: (re, im) pairs of lanes w
        // and w + 2, then of w + 1 and w + 3, for each of the four values;
        // each lane's four values (one line) then stored one after the other.
        for (; w + 4 <= count; w += 4)
            for (std::size_t k = 0; k < mm; k += 4) {
                std::array<Quad, 4> even, odd;
                for (std::size_t q = 0; q < 4; ++q) {
                    Quad a, b;
                    load(a, re[k + q] + w);
                    load(b, im[k + q] + w);
                    even[q] = __builtin_shufflevector(a, b, 0, 4, 2, 6);
                    odd[q] = __builtin_shufflevector(a, b, 1, 5, 3, 7);
                }
                char* at = o + w * lane_bytes + k * sizeof(Complex);
                for (std::size_t l = 0; l < 4; ++l, at += lane_bytes)
                    for (std::size_t q = 0; q < 4; ++q)
                        put<true>(at + q * half, reinterpret_cast<const char*>(l % 2 ? &odd[q] : &even[q]) + l / 2 * half);
            }
    } else {
        // Four lanes at a time: (re, im) pairs of lanes w and w + 2, then of
        // w + 1 and w + 3, each pair stored in its lane's matrix.
        for (; w + 4 <= count; w += 4) {
            char* __restrict at = o + w * lane_bytes;
            for (std::size_t k = 0; k < mm; ++k, at += sizeof(Complex)) {
                Quad a, b;
                load(a, re[k] + w);
                load(b, im[k] + w);
                const Quad even = __builtin_shufflevector(a, b, 0, 4, 2, 6);
                const Quad odd = __builtin_shufflevector(a, b, 1, 5, 3, 7);
                const auto* e = reinterpret_cast<const char*>(&even);
                const auto* d = reinterpret_cast<const char*>(&odd);
                put<false>(at, e);
                put<false>(at + lane_bytes, d);
                put<false>(at + 2 * lane_bytes, e + half);
                put<false>(at + 3 * lane_bytes, d + half);
            }
        }
    }
    for (; w < count; ++w)
#if defined(__clang__)
        // clang leaves out complex's constructor from the copies of a
        // function made for each target, and the link fails: the parts
        // are set one by one there.
        for (std::size_t k = 0; k < mm; ++k) {
            out[w * mm + k].real(re[k][w]);
            out[w * mm + k].imag(im[k][w]);
        }
#else
        for (std::size_t k = 0; k < mm; ++k) out[w * mm + k] = Complex(re[k][w], im[k][w]);
#endif
    // The streamed stores are put in order by `fence` (later, so that
    // they go on while the next lanes are computed).
    std::uint32_t bad = 0;
    for (std::size_t l = 0; l < count; ++l) bad |= static_cast<std::uint32_t>(sum[l / 4][l % 4] != 0.0) << l;
    return bad;
}

// Copies of the lane kernels for machines with AVX-512 (the feed-forward
// evaluation, in vectors of eight lanes), with AVX2 and for the others,
// chosen when the library loads: the same operations in the same order (no
// fused multiply-adds), so the same bits either way.
[[gnu::target_clones("avx512f", "avx2", "default")]] void feed_forward_8(const Circuit::Schedule& sc, std::size_t m,
                                                              const double* sr, const double* si, double* yr,
                                                              double* yi) {
    feed_forward<8>(sc, m, sr, si, yr, yi);
}
[[gnu::target_clones("avx512f", "avx2", "default")]] void feed_forward_32(const Circuit::Schedule& sc, std::size_t m,
                                                               const double* sr, const double* si, double* yr,
                                                               double* yi) {
    feed_forward<32>(sc, m, sr, si, yr, yi);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t pattern_differs_8(const char* nonzero,
                                                                          std::span<const std::uint32_t> listed,
                                                                          const double* sr, const double* si) {
    return pattern_differs<8>(nonzero, listed, sr, si);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t pattern_differs_32(const char* nonzero,
                                                                           std::span<const std::uint32_t> listed,
                                                                           const double* sr, const double* si) {
    return pattern_differs<32>(nonzero, listed, sr, si);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t scatter_8(const double* const* re, const double* const* im,
                                                                  std::size_t mm, std::size_t count, Complex* out,
                                                                  bool stream) {
    return stream ? scatter<8, true>(re, im, mm, count, out) : scatter<8, false>(re, im, mm, count, out);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t scatter_32(const double* const* re, const double* const* im,
                                                                   std::size_t mm, std::size_t count, Complex* out,
                                                                   bool stream) {
    return stream ? scatter<32, true>(re, im, mm, count, out) : scatter<32, false>(re, im, mm, count, out);
}

// Rows of zeros for the values no wave reaches.
alignas(64) constexpr std::array<double, 32> zero_lanes{};

}  // namespace

namespace {

// An allocator whose vectors grow without clearing, for buffers that are
// written before they are read.
template <class T>
struct Unset : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Unset<U>;
    };
    Unset() = default;
    template <class U>
    Unset(const Unset<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

}  // namespace

// The real and imaginary parts of `size()` values in one buffer: each part
// starts a cache line, and the imaginary part lies half a page (modulo a
// page) after the real one. The kernels load and store both parts at the
// same index; were the two 4 KiB apart, or nearly, the processor would
// take a load of one for a store to the other and wait. One buffer makes
// that distance the same wherever the allocator puts it.
class Parts {
public:
    // Room for n values; they are kept when n is the same as before.
    void resize(std::size_t n) {
        if (n == count_ && !held_.empty()) return;
        constexpr std::size_t page = 4096 / sizeof(double), line = 64 / sizeof(double);
        gap_ = (n + page - 1) / page * page + page / 2;
        held_.resize(gap_ + n + line);
        skip_ = (line - reinterpret_cast<std::uintptr_t>(held_.data()) / sizeof(double) % line) % line;
        count_ = n;
#ifdef TAV_POISON_ROOM
        // Every value is written before it is read: one a path forgets
        // reads this value and gives wrong results. Not a NaN: a lane with
        // a value that is not finite is solved again alone, which would
        // hide the value forgotten.
        std::fill(held_.begin(), held_.end(), 0.4375);
#endif
    }
    // Room for n zeros.
    void zeros(std::size_t n) {
        resize(n);
        std::fill_n(re(), n, 0.0);
        std::fill_n(im(), n, 0.0);
    }
    double* re() { return held_.data() + skip_; }
    double* im() { return held_.data() + skip_ + gap_; }
    std::size_t size() const { return count_; }

private:
    std::vector<double, Unset<double>> held_;
    std::size_t count_ = 0, gap_ = 0, skip_ = 0;
};

// The buffers of a batch of wavelengths, split into real and imaginary parts,
// lane-minor; they live as long as one call of `s_matrices`.
struct Circuit::Lanes {
    Parts s;                      // every lane's blocks
    std::vector<double> fr, fi;   // factor slots
    std::vector<double> br, bi;   // right-hand sides
    Parts x;                      // solutions
    std::vector<double> rr, ri;   // residuals
    std::vector<double> vr, vi;   // A's entries
    std::vector<char> nonzero;    // a lane's pattern of zeros
    std::vector<const double*> rows_r, rows_i;  // each external value's row of lanes
    std::shared_ptr<const Schedule> schedule;  // of the last pattern seen
    // The width of the last block whose every lane holds the blocks of the
    // instances that ignore the wavelength (0: none).
    std::size_t steady = 0;
    // The results are much larger than the caches: their stores may go past
    // them.
    bool bypass_caches = false;
};

std::size_t Circuit::wavelength_work() const {
    if (forward_work_ != 0) return forward_work_;
    const std::size_t m = external_.size();
    const auto& el = symbolic_->analysis->elimination;
    const std::size_t fill = el ? el->slots() : entries_.size();
    return (el ? el->updates() : 0) + 4 * fill * m + entries_.size() * m + block_offsets_.back();
}

std::size_t Circuit::wavelengths_per_task() const {
    // Tasks of whole lanes; small circuits take several lanes per task so
    // that a task is worth its scheduling, larger ones one lane so that few
    // wavelengths still spread over every thread, and circuits solved one
    // wavelength at a time one wavelength.
    if (!lanes_) return 1;
    const std::size_t lanes = wide_ ? wide_lanes : Elimination::lanes;
    // Feed-forward tasks of about 2¹⁶ units, large enough to outweigh a
    // task's hand-over (bench/circuit_spectrum.cpp, the chain).
    if (forward_work_ != 0)
        return lanes * std::clamp<std::size_t>((std::size_t{1} << 16) / (forward_work_ * lanes), 1, 8);
    const std::size_t work = std::max<std::size_t>(1, wavelength_work());
    return lanes * std::clamp<std::size_t>((std::size_t{1} << 13) / work, 1, 8);
}

namespace {

// Sizes of estimates, saturating rather than wrapping.
std::size_t times(std::size_t a, std::size_t b) { return checked::mul(a, b).value_or(SIZE_MAX); }
std::size_t plus(std::size_t a, std::size_t b) { return checked::add(a, b).value_or(SIZE_MAX); }

}  // namespace

Circuit::Fill Circuit::fill() const {
    if (const Analysis* an = symbolic_->made.load(std::memory_order_acquire))
        return an->elimination ? Fill{an->elimination->slots(), an->elimination->updates()} : Fill{};
    // Not yet made: a bound on any order's elimination within the limit of
    // update operations. Step k updates r_k² values and holds 1 + 2·r_k
    // slots, r_k ≤ n − 1 − k; Σ r_k² ≤ max_updates bounds Σ r_k by
    // √(n·max_updates) (Cauchy–Schwarz).
    const std::size_t n = owner_.size();
    const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(n) * static_cast<double>(max_updates)));
    const std::size_t off_diagonal = std::min(n < 2 ? 0 : times(n, n - 1) / 2, root + 1);
    const std::size_t cube = times(times(n, n), n) / 3 + times(n, n);
    return Fill{plus(n, times(2, off_diagonal)), std::min(max_updates, cube)};
}

std::size_t Circuit::task_bytes() const {
    // One wavelength's own buffers in each lane when several are solved at
    // once (blocks, entries, the elimination's factors, four P × E matrices),
    // those of the single solve besides (its factors too: the careful path
    // of any circuit), and the wide blocks of feed-forward evaluations. A
    // circuit that runs feed-forward never eliminates in lanes.
    const std::size_t n = owner_.size(), m = external_.size();
    const std::size_t own = plus(plus(block_offsets_.back(), entries_.size()), times(4, times(n, m)));
    const std::size_t slots = fill().slots;
    const std::size_t lane = forward_work_ != 0 ? own : plus(own, slots);
    const std::size_t lanes = lanes_ ? times(Elimination::lanes, lane) : 0;
    const std::size_t wide = lanes_ && wide_ ? times(plus(block_offsets_.back(), n * m), wide_lanes) : 0;
    return times(16, plus(plus(lanes, plus(own, slots)), wide));
}

std::size_t Circuit::pivoted_bytes() const {
    // Only a circuit with loops has its analyses from compile time on; the
    // others' factorizations are checked as they are made.
    if (forward_work_ != 0) return 0;
    const Analysis* an = symbolic_->made.load(std::memory_order_acquire);
    if (an == nullptr || !an->pivoted_bytes) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*an->pivoted_bytes, SIZE_MAX));
}

std::size_t Circuit::analysis_bytes() const {
    if (symbolic_->made.load(std::memory_order_acquire) != nullptr || owner_.empty()) return 0;
    // The update list (4 bytes an update), the slots' lists and the
    // ordering's graph (a few words a slot and a vertex), the entries'
    // lists and the pattern in compressed columns (a few words an entry).
    const Fill f = fill();
    return plus(plus(times(4, f.updates), times(48, f.slots)), plus(times(96, owner_.size()), times(64, entries_.size())));
}

namespace {

template <class V>
std::size_t bytes_of(const V& v) {
    return times(v.capacity(), sizeof(typename V::value_type));
}

}  // namespace

std::size_t Circuit::held_bytes() const {
    std::size_t held = fixed_bytes_;
    if (const Analysis* an = symbolic_->made.load(std::memory_order_acquire)) {
        const std::size_t parts[] = {bytes_of(an->internal_of),    bytes_of(an->original_of),
                                     bytes_of(an->entry_row),      bytes_of(an->entry_column),
                                     bytes_of(an->column_starts),  bytes_of(an->row_indices),
                                     bytes_of(an->entry_position), bytes_of(an->external_internal),
                                     bytes_of(an->rhs),            sizeof(Analysis) + 256};
        for (const std::size_t b : parts) held = plus(held, b);
        if (an->elimination) held = plus(held, an->elimination->held_bytes());
    }
    std::lock_guard<std::mutex> lock(schedules_->mutex);
    if (const Schedule* sc = schedules_->last.get()) {
        const std::size_t parts[] = {bytes_of(sc->nonzero), bytes_of(sc->starts), bytes_of(sc->terms),
                                     bytes_of(sc->output),  bytes_of(sc->first),  bytes_of(sc->last),
                                     bytes_of(sc->port)};
        for (const std::size_t b : parts) held = plus(held, b);
    }
    return held;
}

std::size_t Circuit::own_bytes() const {
    // Each component is counted as a small object with its ports and
    // parameters and a matrix of its ports (a fixed S-matrix holds one);
    // each name, connection and map node at a few words beyond its text.
    constexpr std::size_t object = 256, word = 8, node = 64;
    std::size_t held = sizeof(Circuit);
    for (const auto& inst : netlist_.instances()) {
        const Component& c = *inst.component;
        const std::size_t ports = c.ports().size();
        held = plus(held, object + sizeof(netlist::Instance) + 2 * (inst.name.capacity() + node) +
                              bytes_of(inst.values));
        held = plus(held, plus(times(ports, sizeof(Port) + 2 * word + node), times(times(ports, ports), 16)));
        for (const Port& p : c.ports()) held = plus(held, p.name.capacity());
        held = plus(held, times(c.parameters().size(), sizeof(Parameter) + node));
    }
    held = plus(held, times(plus(netlist_.connections().size(), netlist_.external().size()), 4 * (node + word)));
    for (const Parameter& p : parameters_) held = plus(held, p.name.capacity());
    for (const Port& p : ports_) held = plus(held, p.name.capacity());
    const std::size_t lists[] = {bytes_of(offsets_),      bytes_of(parameter_offsets_), bytes_of(owner_),
                                 bytes_of(partner_),      bytes_of(external_),          bytes_of(ports_),
                                 bytes_of(parameters_),   bytes_of(values_),            bytes_of(entries_),
                                 bytes_of(block_offsets_), bytes_of(entry_block_),      bytes_of(steady_),
                                 bytes_of(varying_)};
    for (const std::size_t b : lists) held = plus(held, b);
    return held;
}

halt::Outcome<void> Circuit::s_matrices(std::span<const double> values, std::span<const units::Wavelength> ws,
                                        std::span<Complex> out, halt::LocalMeter& meter, bool bypass_caches) const {
    const std::size_t mm = external_.size() * external_.size();
    TAV_ASSERT(out.size() == ws.size() * mm, "one matrix per wavelength");
    if (!lanes_ || external_.empty() || owner_.empty()) {
        // One wavelength at a time, each solve counting its work in the meter.
        std::optional<error::Error> first;
        for (std::size_t k = 0; k < ws.size(); ++k) {
            if (meter.ask()) return halt::stopped;
            TAV_TRY_VOID(solve_into(values, ws[k], out.subspan(k * mm, mm), first, meter));
        }
        if (first) return error::fail(std::move(*first));
        return {};
    }
    TAV_TRY_VOID(check_count(values));
    // The stores past the caches in order before the results are handed
    // on, however the task ends.
    struct Fenced {
        ~Fenced() { fence(); }
    } fenced;
    Lanes lanes;
    lanes.bypass_caches = bypass_caches;
    {
        // The last schedule made: wide blocks from the start when it runs
        // feed-forward (each block still checks its own pattern).
        std::lock_guard<std::mutex> lock(schedules_->mutex);
        lanes.schedule = schedules_->last;
    }
    std::optional<error::Error> first;
    for (std::size_t b = 0; b < ws.size();) {
        // Wide blocks once the waves have been seen to run feed-forward,
        // unless a narrow block holds the wavelengths left (a few
        // wavelengths then fill and clear a quarter of the buffers).
        const std::size_t stride = wide_ && lanes.schedule && lanes.schedule->forward &&
                                           ws.size() - b > Elimination::lanes
                                       ? wide_lanes
                                       : Elimination::lanes;
        const std::size_t e = std::min(ws.size(), b + stride);
        auto r = solve_lanes(values, ws.subspan(b, e - b), out.subspan(b * mm, (e - b) * mm), stride, lanes, meter);
        if (meter.stopped()) return halt::stopped;
        if (!r && !first) first = std::move(r).error();
        b = e;
    }
    if (first) return error::fail(std::move(*first));
    return {};
}

namespace {

// Where an external row of a block's solution lies: row f from `at` on
// (lane-minor, one value per excitation), its excitations from `lo` to `hi`
// (exclusive; the others are zero), or no wave at all (`at` is `no_row`).
constexpr std::size_t no_row = static_cast<std::size_t>(-1);
struct LaneRow {
    std::size_t at, lo, hi;
};

}  // namespace

std::uint32_t Circuit::evaluate_lanes(std::span<const double> values, std::span<const units::Wavelength> ws,
                                      std::size_t L, Lanes& lanes) const {
    const std::size_t block_values = block_offsets_.back();
    const std::size_t count = ws.size();
    std::uint32_t alone = 0;
    // Every lane's blocks; unused lanes hold zero blocks (they solve the
    // identity and their results are dropped). The instances that ignore
    // the wavelength keep their lanes from the last full block as wide.
    const bool kept = count == L && lanes.steady == L;
    if (count < L) {
        lanes.s.zeros(block_values * L);
    } else {
        lanes.s.resize(block_values * L);
    }
    // Every instance evaluates its block of wavelengths at once; a lane any
    // instance fails on is solved alone (which reports the error).
    const auto& instances = netlist_.instances();
    for (std::size_t k = 0; k < instances.size(); ++k) {
        if (kept && steady_[k]) continue;
        const auto slice = values.subspan(parameter_offsets_[k], instances[k].values.size());
        alone |= instances[k].component->s_matrix_lanes(slice, ws, L, lanes.s.re() + block_offsets_[k] * L,
                                                         lanes.s.im() + block_offsets_[k] * L);
    }
    lanes.steady = count == L && alone == 0 ? L : 0;
    if (alone != 0)
        for (std::size_t w = 0; w < count; ++w)
            if (alone & (std::uint32_t{1} << w))
                for (std::size_t v = 0; v < block_values; ++v)
                    lanes.s.re()[v * L + w] = lanes.s.im()[v * L + w] = 0.0;
    return alone;
}

std::size_t Circuit::match_lane_patterns(std::size_t count, std::size_t L, std::uint32_t lanes_in, Lanes& lanes,
                                         std::uint32_t& alone) const {
    const std::size_t block_values = block_offsets_.back();
    // The first lane with blocks gives the pattern of zeros; a lane whose
    // pattern differs gets the schedule of its own pattern: alone.
    std::size_t reference = 0;
    while (reference < count && (alone & (std::uint32_t{1} << reference))) ++reference;
    if (reference < count) {
        lanes.nonzero.resize(block_values);
        for (std::size_t v = 0; v < block_values; ++v)
            lanes.nonzero[v] = lanes.s.re()[v * L + reference] != 0.0 || lanes.s.im()[v * L + reference] != 0.0;
        if (!lanes.schedule || lanes.nonzero != lanes.schedule->nonzero) lanes.schedule = schedule_for(lanes.nonzero);
        // Only the values that change with the wavelength can differ from
        // the reference lane's.
        static_assert(wide_lanes == 32 && Elimination::lanes == 8, "the lane kernels' widths");
        const std::uint32_t differs =
            L == wide_lanes ? pattern_differs_32(lanes.nonzero.data(), varying_, lanes.s.re(), lanes.s.im())
                            : pattern_differs_8(lanes.nonzero.data(), varying_, lanes.s.re(), lanes.s.im());
        alone |= differs & lanes_in;
    }
    return reference;
}

template <class RowOf>
halt::Outcome<void> Circuit::write_lanes(std::span<const double> values, std::span<const units::Wavelength> ws,
                                         std::span<Complex> out, std::size_t L, Lanes& lanes,
                                         halt::LocalMeter& meter, std::uint32_t alone, const double* yr,
                                         const double* yi, const RowOf& row_of) const {
    const std::size_t m = external_.size();
    const std::size_t matrix_values = m * m;
    const std::size_t count = ws.size();
    const std::uint32_t lanes_in = count == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
    // Every lane is written, then the lanes to solve alone (and those with
    // a value that is not finite) are written again by the careful path.
    if ((alone & lanes_in) != lanes_in) {
        lanes.rows_r.resize(matrix_values);
        lanes.rows_i.resize(matrix_values);
        for (std::size_t f = 0; f < m; ++f) {
            const LaneRow r = row_of(f);
            for (std::size_t e = 0; e < m; ++e) {
                const bool held = r.at != no_row && e >= r.lo && e < r.hi;
                lanes.rows_r[f * m + e] = held ? yr + (r.at + e) * L : zero_lanes.data();
                lanes.rows_i[f * m + e] = held ? yi + (r.at + e) * L : zero_lanes.data();
            }
        }
        // Stores past the caches for a result much larger than them, when
        // they fill whole lines.
        const bool stream = lanes.bypass_caches && matrix_values % 4 == 0 &&
                            reinterpret_cast<std::uintptr_t>(out.data()) % Spectrum::out_alignment == 0;
        alone |= L == wide_lanes
                     ? scatter_32(lanes.rows_r.data(), lanes.rows_i.data(), matrix_values, count, out.data(), stream)
                     : scatter_8(lanes.rows_r.data(), lanes.rows_i.data(), matrix_values, count, out.data(), stream);
    }
    // The careful path's stores land after the streamed ones.
    if (alone != 0) fence();
    std::optional<error::Error> first;
    for (std::size_t w = 0; w < count; ++w)
        if (alone & (std::uint32_t{1} << w))
            TAV_TRY_VOID(solve_into(values, ws[w], out.subspan(w * matrix_values, matrix_values), first, meter));
    if (first) return error::fail(std::move(*first));
    return {};
}

halt::Outcome<void> Circuit::solve_lanes_forward(std::span<const double> values,
                                                 std::span<const units::Wavelength> ws, std::span<Complex> out,
                                                 std::size_t L, Lanes& lanes, halt::LocalMeter& meter,
                                                 std::uint32_t alone) const {
    const std::size_t m = external_.size();
    const Schedule& forward = *lanes.schedule;
    const std::size_t nodes = forward.starts.size() - 1;
    if (meter.add(forward.terms.size() * m * L)) return halt::stopped;
    lanes.x.resize(nodes * m * L);
    if (L == wide_lanes)
        feed_forward_32(forward, m, lanes.s.re(), lanes.s.im(), lanes.x.re(), lanes.x.im());
    else
        feed_forward_8(forward, m, lanes.s.re(), lanes.s.im(), lanes.x.re(), lanes.x.im());
    return write_lanes(values, ws, out, L, lanes, meter, alone, lanes.x.re(), lanes.x.im(), [&](std::size_t f) {
        const std::uint32_t node = forward.output[f];
        if (node == nodes) return LaneRow{no_row, 0, 0};
        return LaneRow{std::size_t{node} * m, forward.first[node], forward.last[node]};
    });
}

halt::Outcome<void> Circuit::solve_lanes_in_narrow_blocks(std::span<const double> values,
                                                          std::span<const units::Wavelength> ws,
                                                          std::span<Complex> out, Lanes& lanes,
                                                          halt::LocalMeter& meter) const {
    const std::size_t matrix_values = external_.size() * external_.size();
    const std::size_t count = ws.size();
    std::optional<error::Error> first;
    for (std::size_t b = 0; b < count; b += Elimination::lanes) {
        const std::size_t e = std::min(count, b + Elimination::lanes);
        auto r = solve_lanes(values, ws.subspan(b, e - b), out.subspan(b * matrix_values, (e - b) * matrix_values),
                             Elimination::lanes, lanes, meter);
        if (meter.stopped()) return halt::stopped;
        if (!r && !first) first = std::move(r).error();
    }
    if (first) return error::fail(std::move(*first));
    return {};
}

halt::Outcome<void> Circuit::solve_lanes_by_elimination(std::span<const double> values,
                                                        std::span<const units::Wavelength> ws,
                                                        std::span<Complex> out, Lanes& lanes, halt::LocalMeter& meter,
                                                        std::uint32_t alone, const Analysis& analysed) const {
    constexpr std::size_t L = Elimination::lanes;
    const std::size_t unknowns = owner_.size(), m = external_.size(), entries = entries_.size();
    const Elimination& elimination = *analysed.elimination;
    // A's entries lane by lane: one on the diagonal less the block's value,
    // or the block's value negated.
    lanes.vr.assign(entries * L, 0.0);
    lanes.vi.assign(entries * L, 0.0);
    lanes.br.assign(unknowns * m * L, 0.0);
    lanes.bi.assign(unknowns * m * L, 0.0);
    for (std::size_t e = 0; e < entries; ++e) {
        const Entry& entry = entries_[e].entry;
        for (std::size_t w = 0; w < L; ++w) {
            double vr = 1.0, vi = 0.0;
            if (entry.kind == Entry::Kind::Block) {
                const double sr = lanes.s.re()[entry_block_[e] * L + w], si = lanes.s.im()[entry_block_[e] * L + w];
                const Complex v = entry.diagonal ? Complex(1.0, 0.0) - Complex(sr, si) : -Complex(sr, si);
                vr = v.real();
                vi = v.imag();
            }
            lanes.vr[e * L + w] = vr;
            lanes.vi[e * L + w] = vi;
        }
    }
    for (const auto& [at, from] : analysed.rhs)
        for (std::size_t w = 0; w < L; ++w) {
            lanes.br[at * L + w] = lanes.s.re()[from * L + w];
            lanes.bi[at * L + w] = lanes.s.im()[from * L + w];
        }
    lanes.fr.assign(elimination.slots() * L, 0.0);
    lanes.fi.assign(elimination.slots() * L, 0.0);
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t slot = elimination.entry_slot(e);
        std::copy_n(lanes.vr.data() + e * L, L, lanes.fr.data() + slot * L);
        std::copy_n(lanes.vi.data() + e * L, L, lanes.fi.data() + slot * L);
    }
    alone |= elimination.factorize_lanes(lanes.fr.data(), lanes.fi.data(), &meter);
    if (meter.stopped()) return halt::stopped;
    lanes.x.resize(lanes.br.size());
    std::copy(lanes.br.begin(), lanes.br.end(), lanes.x.re());
    std::copy(lanes.bi.begin(), lanes.bi.end(), lanes.x.im());
    elimination.solve_lanes_in_order(lanes.fr.data(), lanes.fi.data(), lanes.x.re(), lanes.x.im(), m, &meter);
    // One step of refinement.
    lanes.rr = lanes.br;
    lanes.ri = lanes.bi;
    for (std::size_t e = 0; e < entries; ++e) {
        const double* vr = lanes.vr.data() + e * L;
        const double* vi = lanes.vi.data() + e * L;
        for (std::size_t j = 0; j < m; ++j)
            residual_lanes(lanes.rr.data() + (analysed.entry_row[e] * m + j) * L,
                           lanes.ri.data() + (analysed.entry_row[e] * m + j) * L, vr, vi,
                           lanes.x.re() + (analysed.entry_column[e] * m + j) * L,
                           lanes.x.im() + (analysed.entry_column[e] * m + j) * L);
    }
    if (meter.add(entries * m * L)) return halt::stopped;
    elimination.solve_lanes_in_order(lanes.fr.data(), lanes.fi.data(), lanes.rr.data(), lanes.ri.data(), m, &meter);
    if (meter.stopped()) return halt::stopped;
    for (std::size_t i = 0; i < lanes.x.size(); ++i) {
        lanes.x.re()[i] += lanes.rr[i];
        lanes.x.im()[i] += lanes.ri[i];
    }
    return write_lanes(values, ws, out, L, lanes, meter, alone, lanes.x.re(), lanes.x.im(),
                       [&](std::size_t f) { return LaneRow{analysed.external_internal[f] * m, 0, m}; });
}

halt::Outcome<void> Circuit::solve_lanes(std::span<const double> values, std::span<const units::Wavelength> ws,
                                         std::span<Complex> out, std::size_t L, Lanes& lanes,
                                         halt::LocalMeter& meter) const {
    const std::size_t count = ws.size();
    TAV_ASSERT(count <= L && (L == Elimination::lanes || L == wide_lanes), "a block of lanes");
    const std::uint32_t lanes_in = count == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
    if (meter.ask()) return halt::stopped;
    std::uint32_t alone = evaluate_lanes(values, ws, L, lanes);  // lanes to solve one by one
    const std::size_t reference = match_lane_patterns(count, L, lanes_in, lanes, alone);
    if (meter.add(block_offsets_.back() * L)) return halt::stopped;
    const auto nowhere = [](std::size_t) { return LaneRow{no_row, 0, 0}; };
    if (reference == count) return write_lanes(values, ws, out, L, lanes, meter, alone, nullptr, nullptr, nowhere);
    // Only the elimination reads the analyses (made on first use when the
    // circuit always runs feed-forward).
    const Analysis* analysed = nullptr;
    if (!lanes.schedule->forward) {
        TAV_TRY(made, analysis(&meter));
        analysed = *made;
    }
    if (!lanes.schedule->forward && !analysed->elimination)
        return write_lanes(values, ws, out, L, lanes, meter, lanes_in, nullptr, nullptr, nowhere);
    if (lanes.schedule->forward) return solve_lanes_forward(values, ws, out, L, lanes, meter, alone);
    // Wide lanes whose waves run round a loop: the elimination takes them in
    // narrow blocks (whose schedule then stays narrow).
    if (L != Elimination::lanes) return solve_lanes_in_narrow_blocks(values, ws, out, lanes, meter);
    return solve_lanes_by_elimination(values, ws, out, lanes, meter, alone, *analysed);
}

error::Result<std::vector<SMatrix>> Circuit::blocks(std::span<const double> values, units::Wavelength wl) const {
    std::vector<Complex> flat;
    TAV_TRY_VOID(halt::unstopped(fill_blocks(values, wl, flat)));
    std::vector<SMatrix> out;
    const auto& instances = netlist_.instances();
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const std::size_t nk = instances[k].component->ports().size();
        SMatrix s = SMatrix::zeros(nk);
        std::copy(flat.begin() + block_offsets_[k], flat.begin() + block_offsets_[k + 1], s.values.begin());
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Complex> Circuit::incoming(std::span<const Complex> x) const {
    const std::size_t n = owner_.size(), m = external_.size();
    std::vector<Complex> a(n * m, Complex(0.0, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        if (partner_[i]) std::copy_n(x.begin() + *partner_[i] * m, m, a.begin() + i * m);
    for (std::size_t e = 0; e < m; ++e) a[external_[e] * m + e] += 1.0;
    return a;
}

error::Result<std::pair<SMatrix, std::vector<SMatrix>>> Circuit::jacobian(std::span<const double> values,
                                                                          units::Wavelength wl) const {
    const std::size_t m = external_.size();
    if (m == 0) return std::make_pair(SMatrix::zeros(0), std::vector<SMatrix>(parameters_.size(), SMatrix::zeros(0)));
    TAV_TRY(solved_system, solved(values, wl));
    const SolvedSystem& sys = *solved_system;
    const std::size_t n = owner_.size();
    const std::vector<Complex> a_in = incoming(sys.solution);
    std::vector<Complex> g(n * m, Complex(0.0, 0.0));
    for (std::size_t f = 0; f < m; ++f) g[external_[f] * m + f] = 1.0;
    auto y = adjoint::transposed(sys, g, m);
    if (!y) return error::fail(singular(wl));
    std::vector<SMatrix> out(parameters_.size(), SMatrix::zeros(m));
    const auto& instances = netlist_.instances();
    std::vector<Complex> t;
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const std::size_t count = instances[k].values.size();
        if (count == 0) continue;
        const Component& comp = *instances[k].component;
        const auto slice = values.subspan(parameter_offsets_[k], count);
        TAV_TRY(ds, adjoint::derivatives(comp, slice, wl, instances[k].name));
        const std::size_t nk = comp.ports().size();
        const std::size_t off = offsets_[k];
        t.assign(nk * m, Complex(0.0, 0.0));
        for (std::size_t l = 0; l < count; ++l) {
            const SMatrix& d = (*ds)[l];
            // t[p][f] = Σ_q Y[off + q][f] · D[q][p]
            std::fill(t.begin(), t.end(), Complex(0.0, 0.0));
            for (std::size_t q = 0; q < nk; ++q)
                for (std::size_t p = 0; p < nk; ++p) {
                    const Complex dqp = d.values[q * nk + p];
                    if (dqp == Complex(0.0, 0.0)) continue;
                    const Complex* yq = y->data() + (off + q) * m;
                    Complex* tp = t.data() + p * m;
                    for (std::size_t f = 0; f < m; ++f) tp[f] += yq[f] * dqp;
                }
            SMatrix& out_l = out[parameter_offsets_[k] + l];
            for (std::size_t p = 0; p < nk; ++p) {
                const Complex* ap = a_in.data() + (off + p) * m;
                const Complex* tp = t.data() + p * m;
                for (std::size_t f = 0; f < m; ++f)
                    for (std::size_t e = 0; e < m; ++e) out_l.values[f * m + e] += tp[f] * ap[e];
            }
        }
    }
    return std::make_pair(sys.s, std::move(out));
}


}  // namespace circuit::solve

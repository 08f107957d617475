// src/sparse/kernels.hpp — dense kernels of the multifrontal fronts over the
// BLAS, split into blocks that depend only on the sizes, so a result is the
// same bit for bit whether the blocks run on one thread or on the pool.
#pragma once

#include <functional>
#include <vector>

#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "sparse/csc.hpp"

namespace sparse::kernels {

// A column-major block: element (i, j) at p[i + j * ld]. Complex, or real
// (`RealMat`); the kernels below take either.
template <class T>
struct BasicMat {
    T* p = nullptr;
    Index rows = 0;
    Index cols = 0;
    Index ld = 0;

    T& operator()(Index i, Index j) const { return p[i + j * ld]; }
    BasicMat block(Index i, Index j, Index r, Index c) const { return BasicMat{p + i + j * ld, r, c, ld}; }
};
using Mat = BasicMat<Complex>;
using RealMat = BasicMat<double>;

// Whether the processor has vectors of four doubles (AVX2), for the kernels
// built for them beside the plain ones; set while the library loads, so the
// processor's description is made first.
extern const bool kAvx2;
// The same for vectors of eight (AVX-512).
extern const bool kAvx512;

// Width of the row blocks the kernels split tall blocks into.
constexpr Index kRowBlock = 256;
// Width of the column blocks a product is split into: a product of at most
// kColumnBlock columns and more than 2·kRowBlock rows goes by blocks of rows
// instead; a product meant for a lower triangle goes by blocks of
// kLowerColumnBlock columns.
constexpr Index kColumnBlock = 192;
constexpr Index kLowerColumnBlock = 128;
// Pivot blocks wider than this are factored in panels of 128 columns, the
// others in panels of 64.
constexpr Index kWidePivotBlock = 512;

// Multiply-adds of a front's dense work between two questions of its stop,
// give or take one piece (see `halt::Meter`): the span a stop waits inside a
// front, which bench/py_interrupt_latency.py measures.
constexpr double kPollWork = 33554432.0;  // 2²⁵
// The fewest rows or columns a piece of a split product or solve has, so
// that pieces stay efficient in the BLAS; a piece exceeds kPollWork only
// when so many rows or columns of it do.
constexpr Index kPollRows = 32;

// Calls f(begin, end) on the pieces of 2¹⁶ items covering [0, n) in order,
// each counted by `meter` (when given) first at `per` units an item;
// stopped, with the rest skipped, once the meter has halted. For passes over
// a matrix's entries that would otherwise run long between two questions.
template <class F>
halt::Outcome<void> in_pieces(Index n, double per, halt::Meter* meter, F&& f) {
    constexpr Index kPiece = 65536;
    for (Index b = 0; b < n; b += kPiece) {
        const Index e = n - b < kPiece ? n : b + kPiece;
        if (meter != nullptr && meter->add(per * static_cast<double>(e - b))) return halt::stopped;
        f(b, e);
    }
    return {};
}

// Calls f(j) for the columns j = 0 … n − 1 in order, counted as `in_pieces`
// counts their entries (`starts[j]` is column j's first entry, `starts[n]`
// the entries); f returns false to end the pass. False once the meter has
// halted or f has ended the pass, the columns after skipped.
template <class Starts, class F>
bool by_columns(Index n, const Starts& starts, double per, halt::Meter* meter, F&& f) {
    Index j = 0;
    bool going = true;
    const bool whole = in_pieces(n == 0 ? 0 : static_cast<Index>(starts[n]), per, meter, [&](Index, Index e) {
                           while (going && j < n && static_cast<Index>(starts[j]) < e) going = f(j++);
                       }).done();
    // Columns without entries after the last entry.
    while (whole && going && j < n) going = f(j++);
    return whole && going;
}

// Calls f(begin, end) on the blocks of `width` covering [0, n), on the pool
// when `parallel`; the blocks depend only on n and width.
void for_blocks(Index n, Index width, bool parallel, const std::function<void(Index, Index)>& f);

// While one is alive, the BLAS runs every call on the calling thread
// (parallelism comes from the pool and the fixed block split). The facade's
// calls hold one from start to end, and the sparse and dense solvers hold
// one around their BLAS and LAPACK work (direct or through a sparse
// library), so the arithmetic never depends on the BLAS's thread count, on which calls
// run beside it, or on the machine, and the BLAS's threads never compete
// with the pool's for the cores. Counted process-wide: the process's own
// BLAS thread count is put back when the last one ends, so other users of
// the BLAS keep their threads once our calls are done.
class CallingThreadBlas {
public:
    CallingThreadBlas();
    ~CallingThreadBlas();
    CallingThreadBlas(const CallingThreadBlas&) = delete;
    CallingThreadBlas& operator=(const CallingThreadBlas&) = delete;
};

// The BLAS's current thread count; 0 when the BLAS does not tell.
int blas_threads();

// Has the BLAS map its work buffers now, while there is room for them:
// one per thread that may call it at once (the pool's, the caller's and a
// worker's). The BLAS maps a buffer (128 MB of address space in common
// builds) whenever more calls run at once than it has buffers, keeps it
// for later calls, and retries a failed map for ever: under an
// address-space limit (RLIMIT_AS) leaving less room such a call would
// never return. Each buffer is made only while the limit leaves at least
// 512 MB. Called once as the Python module loads.
void map_blas_buffers();

// C := C + alpha · A · op(B), op(B) = Bᵀ (plain) when transpose_b; with
// lower_only, only C's lower triangle is meant to change (entries above it
// within the diagonal blocks are overwritten with meaningless values).
// The work is split in pieces of about kPollWork multiply-adds (by sizes
// only), each counted by `meter` when given.
template <class T>
void gemm(BasicMat<T> c, BasicMat<T> a, BasicMat<T> b, bool transpose_b, bool lower_only, T alpha, bool parallel,
          halt::Meter* meter = nullptr);
// B := B L⁻ᵀ, L unit lower triangular.
template <class T>
void solve_unit_lower_transposed_right(BasicMat<T> l, BasicMat<T> b, bool parallel, halt::Meter* meter = nullptr);
// Unblocked LU in place of the rows × cols block `a` (rows >= cols), the
// fallback of both front factorizations: partial pivoting on the largest
// modulus (rows swapped across all of a's columns), a pivot still below τ
// replaced by τ · x / |x| (τ when x is 0) and counted in `perturbed`.
// Returns, for each step k, the row swapped with row k.
template <class T>
std::vector<Index> lu_perturbed(BasicMat<T> a, double tau, Index& perturbed, halt::Meter* meter = nullptr);

// Partial LU of a whole front F (m × m) on its first w columns, pivoting
// within the first w rows: P F11 = L11 U11, F21 ← F21 U11⁻¹, F12 ← L11⁻¹ P F12
// and F22 ← F22 − F21 F12, in panels whose trailing updates are products.
// A panel that yields a pivot below τ (or NaN) is redone column by column
// with the static rule: partial pivoting on the largest modulus, and a pivot
// still below τ replaced by τ · x / |x| (τ when x is 0) and counted in
// `perturbed`. Returns the row order of the pivot block. The pivot block's
// copy is mapped from the system when `map` and large (see Pages). Every piece of the
// work is counted by `meter` when given; once it has halted the front is
// left unfinished (and its result meaningless).
template <class T>
std::vector<Index> lu_front(BasicMat<T> f, Index w, double tau, bool parallel, bool map, Index& perturbed,
                            halt::Meter* meter = nullptr);

}  // namespace sparse::kernels

// src/backend/library_lu.cpp — the library's sparse LU: the one wrapper and
// the backend over it.
#include "backend/library_lu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <umfpack.h>

#include "backend/direct.hpp"
#include "checked/apart.hpp"
#include "halt/ask.hpp"
#include "reclaim/reclaim.hpp"
#include "sparse/kernels.hpp"
#include "text/text.hpp"

// Factors sparse matrices with UMFPACK and solves with the factors. Lu::factor runs a symbolic and
// then a numeric phase, on the calling thread or, for a large matrix with a stop set, on a thread
// of its own; Lu's solves then use the numeric handle it left, in real or complex arithmetic as
// factored. solve_apart wraps one such solve in a thread working on copies, so that a stop can
// abandon it. The backend at the end copies the caller's matrix into Lu::factor and turns the
// library's statuses into errors. Index arrays are handed over by pointer cast, hence the size
// check here.
static_assert(sizeof(SuiteSparse_long) == sizeof(std::size_t), "the library's indices alias the matrix's");

namespace backend {

namespace library {

namespace {

using Long = SuiteSparse_long;

// Factoring and solving both build their settings here, so an Lu must pass the same `refine` to
// each. The real (dl) calls take the array filled by the complex defaults too.
void set_controls(double* control, bool refine) {
    umfpack_zl_defaults(control);
    if (!refine) {
        // With no refinement steps a solve needs only the factors, which is what lets Lu::factor
        // drop the matrix afterwards.
        control[UMFPACK_IRSTEP] = 0;
        // The factors' space starts at the least the factorization needs and
        // grows as it fills (by reallocation, a few times): the default first
        // allocation, sized from a loose estimate, raised the peak of a
        // factorization by a tenth. The arithmetic is the same.
        control[UMFPACK_ALLOC_INIT] = -1;
    }
}

}  // namespace

// The handle is exchanged for null, so the destructor of the moved-from object frees nothing and
// the factors keep one owner.
Lu::Lu(Lu&& o) noexcept
    : matrix_(std::move(o.matrix_)), real_values_(std::move(o.real_values_)),
      numeric_(std::exchange(o.numeric_, nullptr)), refine_(o.refine_), real_(o.real_), large_(o.large_) {}

// The old factors go first, while real_ still tells which kind they are. Without the self check,
// release() would free the very handle about to be kept.
Lu& Lu::operator=(Lu&& o) noexcept {
    if (this != &o) {
        release();
        matrix_ = std::move(o.matrix_);
        real_values_ = std::move(o.real_values_);
        numeric_ = std::exchange(o.numeric_, nullptr);
        refine_ = o.refine_;
        real_ = o.real_;
        large_ = o.large_;
    }
    return *this;
}

Lu::~Lu() { release(); }

// real_ has to match the routine that made the handle, as the real and the complex factors have
// separate free functions. The library nulls the pointer it frees, so a second call returns at
// once.
void Lu::release() {
    if (!numeric_) return;
    if (real_)
        umfpack_dl_free_numeric(&numeric_);
    else
        umfpack_zl_free_numeric(&numeric_);
}

namespace {

// Matrices of at least this many entries have the library's two phases run
// apart (a large one takes seconds and cannot be asked inside), the stop
// asked every kApartPoll meanwhile.
constexpr std::size_t kApartEntries = std::size_t{1} << 20;
// Also the interval of solve_apart. A shorter one wakes the asking thread more often, a longer one
// delays the answer to a stop.
constexpr std::chrono::milliseconds kApartPoll{10};

}  // namespace

// The matrix is taken by value, and the Lu under construction owns it from then on. Each early
// return after that, stopped or failed, lets an Lu go out of scope, and its destructor frees
// whatever numeric factors exist by then.
halt::Outcome<Lu, Failure> Lu::factor(sparse::Csc matrix, bool refine, bool real, const halt::Ask& until) {
    auto stop_now = [&] { return until(); };
    if (stop_now()) return halt::stopped;
    Lu lu;
    lu.refine_ = refine;
    lu.real_ = real;
    const Index n = matrix.cols;
    // Never null arrays, even without entries: the library takes a null
    // array for a missing argument.
    matrix.row_indices.reserve(1);
    matrix.values.reserve(1);
    lu.matrix_ = std::move(matrix);
    // Recorded now because the index arrays are emptied at the end without `refine`, while large()
    // must still answer. 1,048,576 entries count as large, 1,048,575 do not.
    lu.large_ = lu.matrix_.row_indices.size() >= kApartEntries;
    // The library refuses an order of zero, so an empty matrix gets no factors: numeric_ stays
    // null, and the solves return early for n = 0 before touching it.
    if (n == 0) return lu;
    if (real) {
        // The real parts alone; the complex values go at once (swapped out:
        // assigning {} would keep their storage).
        lu.real_values_.resize(lu.matrix_.values.size() + 1);
        // The extra element past the entries stays zero and only keeps the array non-null for a
        // matrix without entries. Imaginary parts are dropped here without a look, so that they
        // are zero is the caller's duty.
        for (std::size_t k = 0; k < lu.matrix_.values.size(); ++k) lu.real_values_[k] = lu.matrix_.values[k].real();
        std::vector<Complex>().swap(lu.matrix_.values);
    }
    // The two phases on `lu`, asking `between` between them; the symbolic
    // analysis is freed whatever happens.
    const auto phases = [refine](Lu& lu, auto&& between) noexcept -> halt::Outcome<void, Failure> {
        double control[UMFPACK_CONTROL];
        double info[UMFPACK_INFO];
        set_controls(control, refine);
        const sparse::Csc& m = lu.matrix_;
        const auto ln = static_cast<Long>(m.cols);
        const auto* ap = reinterpret_cast<const Long*>(m.column_starts.data());
        const auto* ai = reinterpret_cast<const Long*>(m.row_indices.data());
        // Constructed on whichever thread runs the phases, and held until both have ended.
        const sparse::kernels::CallingThreadBlas on_this_thread;
        // The order of steps shared by real and complex factors; the three callables only bind the
        // matching library routines. The numeric one writes its handle straight into lu.numeric_,
        // so the Lu owns the factors as soon as they exist.
        const auto run = [&](auto symbolic_of, auto numeric_of, auto free_symbolic) -> halt::Outcome<void, Failure> {
            void* symbolic = nullptr;
            Long status = symbolic_of(&symbolic);
            if (status != UMFPACK_OK) {
                if (symbolic) free_symbolic(&symbolic);
                return std::unexpected(Failure{status, true});
            }
            // The one point inside the factorization where a stop can take effect: the analysis is
            // done and the numeric phase, usually the longer, has not begun.
            if (between()) {
                free_symbolic(&symbolic);
                return halt::stopped;
            }
            status = numeric_of(symbolic);
            // Freed before the status is looked at, so success and failure share one path. The
            // numeric factors do not refer to the analysis once they are made.
            free_symbolic(&symbolic);
            // A singular matrix comes back as a positive warning, not an error, and still leaves a
            // numeric handle. Comparing with UMFPACK_OK turns it into a failure, and the Lu's
            // destructor frees the handle.
            if (status != UMFPACK_OK) return std::unexpected(Failure{status, false});
            return {};
        };
        if (lu.real_) {
            const double* rx = lu.real_values_.data();
            return run([&](void** sym) { return umfpack_dl_symbolic(ln, ln, ap, ai, rx, sym, control, info); },
                       [&](void* sym) { return umfpack_dl_numeric(ap, ai, rx, sym, &lu.numeric_, control, info); },
                       [](void** sym) { umfpack_dl_free_symbolic(sym); });
        }
        // A null array for the imaginary parts tells the library that the values are packed as
        // (real, imaginary) pairs, which is how std::complex<double> lies in memory.
        const auto* ax = reinterpret_cast<const double*>(m.values.data());
        return run([&](void** sym) { return umfpack_zl_symbolic(ln, ln, ap, ai, ax, nullptr, sym, control, info); },
                   [&](void* sym) { return umfpack_zl_numeric(ap, ai, ax, nullptr, sym, &lu.numeric_, control, info); },
                   [](void** sym) { umfpack_zl_free_symbolic(sym); });
    };
    halt::Outcome<void, Failure> phased;
    // Without a stop to ask for, or with a small matrix, a second thread gains nothing, and the
    // phases run here.
    if (until && lu.large_) {
        // A large matrix's phases run on a thread of their own, owning the
        // factors in the making, while the stop is asked here: a stop leaves
        // them to end alone and be freed there.
        struct Apart {
            explicit Apart(Lu l) : lu(std::move(l)) {}
            Lu lu;
            halt::Outcome<void, Failure> phased;
        };
        // Shared by this thread and the one running the phases, so the factors outlive a stop
        // until the library has finished with them. `lu` is empty from here until it is moved back
        // below.
        auto apart = std::make_shared<Apart>(std::move(lu));
        const halt::Outcome<void> ran = checked::run_apart(
            [apart, phases]() noexcept {
                // This thread never asks `until`; the caller's does. After a stop the numeric
                // phase is therefore still run to its end.
                apart->phased = phases(apart->lu, [] { return false; });
                reclaim::trim();
            },
            stop_now, kApartPoll);
        if (ran.stopped()) {
            // Should the phases have ended meanwhile, the factors go once the
            // caller has its answer, as a solve's do (solve_apart).
            reclaim::release_later([&]() noexcept { return std::move(apart); });
            return halt::stopped;
        }
        // The run has ended by now, so nothing else touches `apart`. Outcome and factors return to
        // the locals that the direct path fills, and the code below serves both.
        phased = std::move(apart->phased);
        lu = std::move(apart->lu);
    } else {
        phased = phases(lu, stop_now);
    }
    if (!phased) return std::move(phased).passed();
    if (!refine) {
        // Solves without refinement never read the matrix. (Swapped out:
        // assigning {} would keep the storage.)
        std::vector<Index>().swap(lu.matrix_.column_starts);
        // matrix_.cols is left as it is: n() reads it, and the solves size their workspace and
        // return early by it.
        std::vector<Index>().swap(lu.matrix_.row_indices);
        std::vector<Complex>().swap(lu.matrix_.values);
        std::vector<double>().swap(lu.real_values_);
    }
    return lu;
}

// Runs the complex symbolic analysis alone and adds the storage that the library does not count.
// The null value arrays ask for an analysis of the pattern only.
std::optional<std::uint64_t> Lu::peak_bytes(Index n, std::span<const Index> column_starts,
                                            std::span<const Index> row_indices, bool refine) {
    if (n == 0) return 0;
    // The library reads column_starts[n] to learn the number of entries, so a shorter array would
    // be read past its end.
    if (column_starts.size() != n + 1) return std::nullopt;
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO] = {};  // read below whatever the status
    set_controls(control, refine);
    void* symbolic = nullptr;
    const Long status = umfpack_zl_symbolic(static_cast<Long>(n), static_cast<Long>(n),
                                            reinterpret_cast<const Long*>(column_starts.data()),
                                            reinterpret_cast<const Long*>(row_indices.data()), nullptr, nullptr,
                                            &symbolic, control, info);
    if (symbolic) umfpack_zl_free_symbolic(&symbolic);
    const double units = info[UMFPACK_PEAK_MEMORY_ESTIMATE], unit = info[UMFPACK_SIZE_OF_UNIT];
    // Written as negated comparisons so that a NaN estimate is refused as well: `units < 0` would
    // let it through.
    if (status != UMFPACK_OK || !(units >= 0) || !(unit > 0)) return std::nullopt;
    // The matrix (16-byte values, 8-byte indices) and a solve's integer and
    // real workspace (n and 10·n words).
    const double nnz = static_cast<double>(row_indices.size());
    // For n = 1000 and 5000 entries this adds 5000·24 = 120,000 and 1000·112 = 112,000 bytes to
    // the library's own peak. The workspace is counted at its refining size whatever `refine`
    // says.
    const double bytes = units * unit + nnz * 24 + static_cast<double>(n) * (8 + 8 + 80 + 16);
    // The limit lies just under 2^64 (about 1.845e19), beyond which the cast to an integer would
    // be undefined. Infinity and NaN fail the comparison too and give the largest value.
    if (!(bytes < 1.8e19)) return UINT64_MAX;
    return static_cast<std::uint64_t>(std::ceil(bytes));
}

// The factors are only read, but `work` is written throughout, so solves running at the same time
// each need a workspace of their own.
long long Lu::solve(const Complex* b, Complex* x, bool transpose, Workspace& work) const {
    const Index n = this->n();
    if (n == 0) return UMFPACK_OK;
    // The split parts live in work.parts, while solve_real resizes only work.wi and work.w, so the
    // pointers into the parts stay valid across both real solves.
    if (real_)
        return solve_by_parts(n, b, x, work,
                              [&](const double* part, double* out) { return solve_real(part, out, transpose, work); });
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO];
    set_controls(control, refine_);
    const sparse::kernels::CallingThreadBlas on_this_thread;
    if (work.wi.size() < n) work.wi.resize(n);
    // The lengths the library asks for in complex arithmetic: for n = 1000, 10,000 doubles with
    // refinement and 4,000 without. The buffers only grow, so one workspace can serve matrices of
    // different orders.
    const Index w = refine_ ? 10 * n : 4 * n;
    if (work.w.size() < w) work.w.resize(w);
    // UMFPACK_Aat is the plain transpose; UMFPACK_At would conjugate complex values. The null
    // arguments again mark packed complex arrays, for the matrix, x and b alike.
    return umfpack_zl_wsolve(transpose ? UMFPACK_Aat : UMFPACK_A,
                             reinterpret_cast<const Long*>(matrix_.column_starts.data()),
                             reinterpret_cast<const Long*>(matrix_.row_indices.data()),
                             reinterpret_cast<const double*>(matrix_.values.data()), nullptr,
                             reinterpret_cast<double*>(x), nullptr, reinterpret_cast<const double*>(b), nullptr,
                             numeric_, control, info, reinterpret_cast<Long*>(work.wi.data()), work.w.data());
}

long long Lu::solve_real(const double* b, double* x, bool transpose, Workspace& work) const {
    const Index n = this->n();
    TAV_ASSERT(real_, "a real solve with real factors");
    if (n == 0) return UMFPACK_OK;
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO];
    set_controls(control, refine_);
    const sparse::kernels::CallingThreadBlas on_this_thread;
    if (work.wi.size() < n) work.wi.resize(n);
    // Real arithmetic needs less than the complex solve: for n = 1000, 5,000 doubles with
    // refinement and 1,000 without.
    const Index w = refine_ ? 5 * n : n;
    if (work.w.size() < w) work.w.resize(w);
    // Without refinement the arrays were emptied by `factor`, and with zero refinement steps the
    // library does not ask for them.
    const auto* ap = refine_ ? reinterpret_cast<const Long*>(matrix_.column_starts.data()) : nullptr;
    const auto* ai = refine_ ? reinterpret_cast<const Long*>(matrix_.row_indices.data()) : nullptr;
    const double* ax = refine_ ? real_values_.data() : nullptr;
    return umfpack_dl_wsolve(transpose ? UMFPACK_Aat : UMFPACK_A, ap, ai, ax, x, b, numeric_, control, info,
                             reinterpret_cast<Long*>(work.wi.data()), work.w.data());
}

// `solve` may not read and write the same array, so the solution is formed in work.x and copied
// back over x. Neither kind of solve uses work.x itself.
void Lu::solve_in_place(Complex* x, Workspace& work) const {
    solve_in_place_by(n(), x, work, [&](const Complex* b, Complex* out) { solve(b, out, false, work); });
}

// Everything the other thread touches is held by one shared Solving, none of it by the caller's
// pointers. After a stop the caller may therefore free b and x or drop `lu` while the solve is
// still running.
template <class T>
halt::Outcome<long long> solve_apart(const std::shared_ptr<const Lu>& lu, const T* b, T* x, bool transpose,
                                     Workspace& work, const halt::Ask& until) {
    const Index n = lu->n();
    // The step's own: the factors and the workspace (handed back after),
    // with the copies of b and x it holds.
    struct Solving {
        std::shared_ptr<const Lu> lu;
        Workspace work;
        long long status = 0;
        std::exception_ptr failure;
    };
    // Picks the pair of buffers for T. They belong to the workspace, so a series of solves reuses
    // their storage.
    const auto copies = [](Workspace& w) -> std::pair<std::vector<T>&, std::vector<T>&> {
        if constexpr (std::is_same_v<T, double>)
            return {w.apart_real_b, w.apart_real_x};
        else
            return {w.apart_b, w.apart_x};
    };
    auto solving = std::make_shared<Solving>();
    solving->lu = lu;
    // After a stop the workspace is not handed back: the caller's is left without its buffers, and
    // the next solve sizes them afresh.
    solving->work = std::move(work);
    {
        auto [bb, xx] = copies(solving->work);
        bb.assign(b, b + n);
        // Exactly n, even if the workspace last served a larger matrix: the copy at the end writes
        // the whole of this vector to x.
        xx.resize(n);
    }
    const halt::Outcome<void> ran = checked::run_apart(
        [solving, transpose, copies]() noexcept {
            Solving& s = *solving;
            auto [bb, xx] = copies(s.work);
            try {
                if constexpr (std::is_same_v<T, double>)
                    s.status = s.lu->solve_real(bb.data(), xx.data(), transpose, s.work);
                else
                    s.status = s.lu->solve(bb.data(), xx.data(), transpose, s.work);
            } catch (...) {
                // Growing the workspace can throw, and an exception leaving this noexcept function
                // would end the program. It is carried over and rethrown on the calling thread.
                s.failure = std::current_exception();
            }
        },
        until, kApartPoll);
    if (ran.stopped()) {
        // Should the solve have ended meanwhile, its copies (and the factors,
        // when the caller lets them go) go once the caller has its answer.
        reclaim::release_later([&]() noexcept { return std::move(solving); });
        return halt::stopped;
    }
    // Handed back before the rethrow, so the caller has its buffers again after a failed solve
    // too.
    work = std::move(solving->work);
    if (solving->failure) std::rethrow_exception(solving->failure);
    // Read from `work`, since the buffers have just been moved out of `solving`.
    const std::vector<T>& out = copies(work).second;
    std::copy(out.begin(), out.end(), x);
    return solving->status;
}

// The template's body is in this source file alone, so other files can link only against the two
// instantiations made here.
template halt::Outcome<long long> solve_apart(const std::shared_ptr<const Lu>&, const Complex*, Complex*, bool,
                                              Workspace&, const halt::Ask&);
template halt::Outcome<long long> solve_apart(const std::shared_ptr<const Lu>&, const double*, double*, bool,
                                              Workspace&, const halt::Ask&);

}  // namespace library

namespace {

using Long = SuiteSparse_long;

// A status without a case keeps its number: 7 gives "status 7".
std::string status_text(long long status) {
    switch (status) {
        case UMFPACK_WARNING_singular_matrix: return "the matrix is singular";
        case UMFPACK_ERROR_out_of_memory: return "out of memory";
        case UMFPACK_ERROR_invalid_matrix: return "invalid matrix";
        case UMFPACK_ERROR_different_pattern: return "the pattern changed";
        case UMFPACK_ERROR_n_nonpositive: return "the order is not positive";
        case UMFPACK_ERROR_argument_missing: return "an argument is missing";
        case UMFPACK_ERROR_internal_error: return "internal error";
        default: return text::fmt("status {}", status);
    }
}

// The library's factors; solves refine against the matrix they keep.
class LibraryLuFactors final : public Factorization {
public:
    LibraryLuFactors(library::Lu lu, double factorize_seconds)
        : lu_(std::move(lu)), factorize_seconds_(factorize_seconds) {}

    error::Result<std::vector<Complex>> solve(std::span<const Complex> rhs) const override { return run(false, rhs); }
    error::Result<std::vector<Complex>> solve_transpose(std::span<const Complex> rhs) const override {
        return run(true, rhs);
    }
    Report report() const override {
        Report r;
        r.factorize_seconds = factorize_seconds_;
        return r;
    }
    // One workspace and one solution buffer for every column.
    error::Result<void> solve_columns(std::span<Complex> x, std::size_t columns, bool transpose) const override try {
        const auto n = static_cast<std::size_t>(lu_.n());
        // The right-hand sides lie one after another: for 3 unknowns and 2 columns x must have 6
        // values, the second column starting at index 3.
        if (x.size() != n * columns)
            return error::invalid("backend", text::fmt("{} values for {} right-hand sides of a matrix of {} unknowns",
                                                       x.size(), columns, n));
        if (n == 0) return {};
        library::Workspace work;
        std::vector<Complex> column(n);
        for (std::size_t j = 0; j < columns; ++j) {
            Complex* b = x.data() + j * n;
            const long long status = lu_.solve(b, column.data(), transpose, work);
            if (status != UMFPACK_OK)
                return error::invalid("backend", text::fmt("umfpack's solve failed: {}", status_text(status)));
            // Copied back only after a successful solve. If a later column fails, the earlier ones
            // already hold their solutions and x is a mix of both.
            std::copy(column.begin(), column.end(), b);
        }
        return {};
    } catch (const std::bad_alloc&) {
        return error::invalid("backend", "umfpack's solve failed: out of memory");
    }

private:
    // Both single solves end here. The function try block covers the solution vector and the
    // workspace alike, so running out of memory becomes an error value rather than an exception.
    error::Result<std::vector<Complex>> run(bool transpose, std::span<const Complex> rhs) const try {
        const Index n = lu_.n();
        if (rhs.size() != n)
            return error::invalid("backend",
                                  text::fmt("a right-hand side of {} for a matrix of {} unknowns", rhs.size(), n));
        std::vector<Complex> x(n);
        if (n == 0) return x;
        // Local to the call, so solves on the same factors from several threads share no scratch
        // space.
        library::Workspace work;
        const long long status = lu_.solve(rhs.data(), x.data(), transpose, work);
        if (status != UMFPACK_OK)
            return error::invalid("backend", text::fmt("umfpack's solve failed: {}", status_text(status)));
        return x;
    } catch (const std::bad_alloc&) {
        return error::invalid("backend", "umfpack's solve failed: out of memory");
    }

    library::Lu lu_;
    double factorize_seconds_ = 0.0;
};

}  // namespace

// The version comes from the header's macros, so it names the library compiled against.
Capabilities LibraryLu::capabilities() const {
    Capabilities c = Capabilities::make(
        "umfpack", text::fmt("{}.{}", UMFPACK_MAIN_VERSION, UMFPACK_SUB_VERSION), "GPL-2.0-or-later");
    c.threading = SharedPool{};
    c.flags = {true, false, true, false};
    return c;
}

// No library work is done yet: the analysis holds only the order, and the symbolic phase runs
// again with each factorization.
error::Result<std::optional<std::shared_ptr<const Analysis>>> LibraryLu::analyse(const Matrix& matrix) const try {
    if (matrix.symmetric)
        return error::invalid("backend", "umfpack's sparse LU takes general matrices only, not one flagged symmetric");
    std::shared_ptr<const Analysis> a = std::make_shared<const LibraryLuAnalysis>(matrix.n);
    return std::optional<std::shared_ptr<const Analysis>>(std::move(a));
} catch (const std::bad_alloc&) {
    return error::invalid("backend", "umfpack's sparse LU failed: out of memory");
}

// With an unset `until` no stop can occur, which is what allows the outcome to be unwrapped into a
// plain result.
error::Result<std::unique_ptr<Factorization>> LibraryLuAnalysis::factorize(const Matrix& matrix) const {
    return halt::unstopped(factorize_until(matrix, {}));
}

halt::Outcome<std::unique_ptr<Factorization>> LibraryLuAnalysis::factorize_until(
    const Matrix& matrix, const halt::Ask& until) const {
    // Only the order has to agree with the analysis. The entries may lie elsewhere, as the pattern
    // is analysed anew below.
    if (matrix.n != n)
        return error::invalid("backend", text::fmt("a matrix of {} unknowns, analysed for {}", matrix.n, n));
    const auto start = std::chrono::steady_clock::now();
    try {
        // The matrix is a view of the caller's arrays, while the factors keep theirs for
        // refinement, so they get a copy and do not depend on the caller's lifetime.
        sparse::Csc copy{n, n, {matrix.column_starts.begin(), matrix.column_starts.end()},
                         {matrix.row_indices.begin(), matrix.row_indices.end()},
                         {matrix.values.begin(), matrix.values.end()}};
        auto lu = library::Lu::factor(std::move(copy), true, false, until);
        if (lu.stopped()) return halt::stopped;
        if (lu.failed())
            return error::invalid("backend", text::fmt("umfpack's sparse LU failed: {}", status_text(lu.error().status)));
        // Counted from before the copy, so the reported time includes copying the matrix and both
        // phases.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return std::unique_ptr<Factorization>(std::make_unique<LibraryLuFactors>(std::move(*lu), seconds));
    } catch (const std::bad_alloc&) {
        return error::invalid("backend", "umfpack's sparse LU failed: out of memory");
    }
}

}  // namespace backend

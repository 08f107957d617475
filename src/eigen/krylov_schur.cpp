// src/eigen/krylov_schur.cpp — the restarted Krylov-Schur iteration on the shift-inverted operator.
#include "eigen/krylov_schur.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <unistd.h>

#include <Eigen/Dense>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "eigen/detail/kernels.hpp"
#include "eigen/detail/lapack.hpp"
#include "eigen/schur.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "pool/pool.hpp"
#include "sparse/kernels.hpp"
#include "sparse/pages.hpp"
#include "text/text.hpp"

namespace eigen {

namespace {

constexpr const char* kArea = "eigenproblem";
constexpr std::size_t kMaxPasses = 200;
// After its solves a pass asks the stop once every this many entries of
// vectors its restart, Ritz vectors and their checks read.
constexpr double kPassPollWork = 1048576.0;

using detail::modulus;
using detail::norm;

// Gram-Schmidt works a basis of at least kGramSchmidtSmall entries in pieces,
// each piece's sums made on one of the pool's threads: pieces of
// kGramSchmidtRows from kGramSchmidtPool entries, of kGramSchmidtRows / 2
// below (so that a basis of a few tens of thousands of entries still gives
// every thread a piece it keeps in its own caches). A smaller basis, whose
// pieces would hand over between threads more often than they save, is one
// piece on the calling thread. Either way the coefficients' sums are fixed
// by n alone.
std::size_t gram_schmidt_rows(std::size_t n) {
    if (n >= kGramSchmidtPool) return kGramSchmidtRows;
    if (n >= kGramSchmidtSmall) return kGramSchmidtRows / 2;
    return std::max<std::size_t>(n, 1);
}
std::size_t gram_schmidt_pieces(std::size_t n) { return (n + gram_schmidt_rows(n) - 1) / gram_schmidt_rows(n); }

// Whether a pass on the calling thread alone goes through Gram-Schmidt's
// pieces back and forth (see pool::Kept): when a sweep's three vectors of n
// entries of `bytes` each (the basis vector it subtracts, the next one it
// multiplies with, w) do not fit in the second-level cache together.
bool gram_schmidt_turns(std::size_t n, std::size_t bytes) {
    static const std::size_t cache = [] {
        const long c = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
        return c > 0 ? static_cast<std::size_t>(c) : std::size_t{1} << 20;
    }();
    return n > cache / 3 / bytes;
}

// Calls body(b, e) on the pieces of [0, n) that Gram-Schmidt works in, on
// the pool's threads when there are several, each piece on the thread that
// `kept` last ran it on where it can (so that it finds the piece's part of
// the basis and of w in its caches); for a pass each of whose entries one
// thread makes whole.
template <class F>
void on_pieces(std::size_t n, pool::Kept& kept, F&& body) {
    pool::for_chunks_kept(n, gram_schmidt_rows(n), kept, body);
}

// One modified Gram-Schmidt pass of w against the first `count` columns of V;
// the coefficients are added into h (when given). `sums` holds
// gram_schmidt_pieces(n) entries; the pieces run as on_pieces runs them.
template <class T>
void gram_schmidt(const T* v, std::size_t n, std::size_t count, T* w, T* h, T* sums, pool::Kept& kept) {
    detail::gram_schmidt(
        v, n, count, w, n, gram_schmidt_rows(n), sums,
        [&](std::size_t len, std::size_t, auto&& body) { on_pieces(len, kept, body); },
        [&](std::size_t i, T c) {
            if (h) h[i] += c;
        });
}

double at_least_one(double m) { return std::isnan(m) ? 1.0 : std::max(m, 1.0); }

std::unexpected<error::Error> no_room(std::size_t m, std::size_t n) {
    return error::invalid(kArea, text::fmt("a Krylov space of {} vectors of {} unknowns does not fit in memory", m, n));
}

// Counts a pass that did not end the call; the error once there were too
// many.
std::optional<error::Error> failed_pass(Record& rec, std::size_t& passes, std::size_t k, Complex sigma, std::size_t m) {
    rec.restarts += 1;
    passes += 1;
    if (passes < kMaxPasses) return std::nullopt;
    return error::invalid(kArea, text::fmt("{} eigenpairs near {} didn't converge in {} restarts of a Krylov space of {}",
                                           k, sigma, kMaxPasses, m))
        .error();
}

}  // namespace

std::vector<Complex> apply(const Rows& rows, std::span<const Complex> x) { return rows.apply(x); }

namespace {

// A − σI from A's compressed columns: −σ added to every diagonal entry
// (inserted where A has none), as the last term of its sum. Real columns
// take a real σ: the real parts of the complex sums.
template <class T>
sparse::BasicCsc<T> minus_sigma(sparse::BasicCsc<T> a, T sigma) {
    using Csc = sparse::BasicCsc<T>;
    const std::size_t n = a.cols;
    auto diagonal = [&](std::size_t j) -> std::optional<std::size_t> {
        const auto b = a.row_indices.begin() + static_cast<std::ptrdiff_t>(a.column_starts[j]);
        const auto e = a.row_indices.begin() + static_cast<std::ptrdiff_t>(a.column_starts[j + 1]);
        const auto at = std::lower_bound(b, e, j);
        if (at == e || *at != j) return std::nullopt;
        return static_cast<std::size_t>(at - a.row_indices.begin());
    };
    std::size_t missing = 0;
    for (std::size_t j = 0; j < n; ++j) missing += diagonal(j) ? 0 : 1;
    if (missing == 0) {
        for (std::size_t j = 0; j < n; ++j) a.values[*diagonal(j)] += -sigma;
        return a;
    }
    Csc out{n, n, std::vector<std::size_t>(n + 1, 0), {}, {}};
    out.row_indices.reserve(a.row_indices.size() + missing);
    out.values.reserve(a.row_indices.size() + missing);
    for (std::size_t j = 0; j < n; ++j) {
        bool placed = false;
        for (std::size_t p = a.column_starts[j]; p < a.column_starts[j + 1]; ++p) {
            const std::size_t r = a.row_indices[p];
            if (!placed && r >= j) {
                if (r != j) {
                    out.row_indices.push_back(j);
                    out.values.push_back(T(0) + -sigma);
                } else {
                    out.row_indices.push_back(j);
                    out.values.push_back(a.values[p] + -sigma);
                    placed = true;
                    continue;
                }
                placed = true;
            }
            out.row_indices.push_back(r);
            out.values.push_back(a.values[p]);
        }
        if (!placed) {
            out.row_indices.push_back(j);
            out.values.push_back(T(0) + -sigma);
        }
        out.column_starts[j + 1] = out.row_indices.size();
    }
    return out;
}

}  // namespace

halt::Outcome<Shifted> Shifted::make(std::size_t n, std::span<const Triplet> triplets, Complex sigma,
                                     const halt::Ask& until) {
    return build(n, triplets, sigma, {}, until);
}

halt::Outcome<Shifted> Shifted::make(std::size_t n, std::vector<Triplet>&& triplets, Complex sigma,
                                     const halt::Ask& until) {
    std::vector<Triplet> owned = std::move(triplets);
    return build(n, owned, sigma, [&owned] { std::vector<Triplet>().swap(owned); }, until);
}

halt::Outcome<Shifted> Shifted::build(std::size_t n, std::span<const Triplet> triplets, Complex sigma,
                                      const std::function<void()>& release, const halt::Ask& until) {
    if (n > (std::size_t{1} << 58) || triplets.size() > (std::size_t{1} << 58))
        return error::invalid(kArea, text::fmt("a matrix of {} unknowns and {} entries is too large", n, triplets.size()));
    // Each phase is a pass over the entries; the stop is asked between them,
    // and inside them by amount of work (every 2²⁰ entries handled, so a
    // small matrix is asked between its phases only).
    std::optional<halt::Meter> meter;
    if (until) meter.emplace(until, 1048576.0);
    halt::Meter* const counted = meter ? &*meter : nullptr;
    std::optional<std::size_t> outside;
    if (!sparse::kernels::in_pieces(triplets.size(), 1.0, counted, [&](std::size_t b, std::size_t e) {
            for (std::size_t t = b; t < e && !outside; ++t)
                if (triplets[t].row >= n || triplets[t].column >= n) outside = t;
        }))
        return halt::stopped;
    if (outside)
        return error::invalid(kArea, text::fmt("entry {} at row {} and column {} lies outside the {} x {} matrix",
                                               *outside, triplets[*outside].row, triplets[*outside].column, n, n));
    const std::size_t entries = triplets.size();
    try {
        // Entries of one position summed in triplet order, then −σ on the
        // diagonal: the sums of one assembly of A's triplets followed by the
        // n diagonal ones.
        const auto stop_asked = [&] { return (meter && meter->stopped()) || until(); };
        Rows rows = Rows::make(n, triplets, counted);
        if (stop_asked()) return halt::stopped;
        // A real shifted matrix (real A and σ) is assembled from the real
        // parts and goes to the own LU, which hears a stop inside it.
        const auto factored = [&](auto a, auto s) -> halt::Outcome<Shifted> {
            if (meter && meter->stopped()) return halt::stopped;
            if (!a) return error::fail(std::move(a.error()));
            if (stop_asked()) return halt::stopped;
            auto matrix = minus_sigma(std::move(*a), s);
            if (release) release();
            if (stop_asked()) return halt::stopped;
            auto lu = [&] {
                if constexpr (std::is_same_v<decltype(s), double>)
                    return detail::factor(std::move(matrix), until);
                else
                    return detail::factor(std::move(matrix), until, true);
            }();
            if (lu.stopped()) return halt::stopped;
            if (lu.failed()) return error::invalid(kArea, lu.error().about_shifted_matrix(""));
            return Shifted(std::move(rows), std::move(*lu), n, sigma);
        };
        if (rows.real() && sigma.imag() == 0)
            return factored(sparse::assemble_real(n, n, triplets, kArea, counted), sigma.real());
        return factored(sparse::assemble(n, n, triplets, kArea, counted), sigma);
    } catch (const std::bad_alloc&) {
        return error::invalid(kArea, text::fmt("a matrix of {} unknowns and {} entries does not fit in memory", n,
                                               entries));
    } catch (const std::length_error&) {
        return error::invalid(kArea, text::fmt("a matrix of {} unknowns and {} entries does not fit in memory", n,
                                               entries));
    }
}

std::vector<Complex> Shifted::solve(std::span<const Complex> x) const {
    TAV_ASSERT(x.size() >= n_, "a right-hand side of the operator's length");
    std::vector<Complex> y(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n_));
    detail::Workspace work;
    lu_.solve_in_place(y.data(), work);
    return y;
}

namespace {

// The state of one call: the basis V (vectors of n entries one after
// another), the projected matrix H and the step vector. T is Complex, or
// double for a real operator (real A and σ): the basis, H and the kept Schur
// vectors then stay real, so that each step is one real solve and the basis
// takes half the memory; the steps make the same sums on it as the complex
// iteration on a basis whose imaginary parts are zero.
template <class T>
struct Iteration {
    using Matrix = std::conditional_t<std::is_same_v<T, double>, Eigen::MatrixXd, Eigen::MatrixXcd>;
    const Shifted& shifted;
    std::size_t n;
    std::size_t m;
    Record& rec;
    // The vectors of n entries are mapped pages, handed back when the call
    // ends (see sparse::PageAllocator). The basis comes from the allocator:
    // a small one (some MB) from the free space its arena keeps between
    // calls, which costs no page faults, and a large one mapped by the
    // allocator on small pages. The Gram-Schmidt passes stream it as fast
    // from small pages as from huge ones, and fresh huge pages cost more to
    // find and clear than their fewer faults save. A column of the basis
    // is read only once it is written (the start vector, each step's new
    // vector, a restart's kept vectors), so it is not cleared first.
    sparse::Pages<T> V;
    Matrix H;
    detail::Workspace work;
    // w takes each step's solve, and between steps (a breakdown's new
    // direction, the residual of a pass) serves as scratch.
    sparse::PageVector<T> w, hcol;
    std::vector<T> sums;  // a Gram-Schmidt pass's sums by pieces
    pool::Kept kept;      // which thread worked which pieces of w and V
    std::size_t length = 1;  // vectors in V

    Iteration(const Shifted& shifted, std::size_t n, std::size_t m, std::size_t cells, Record& rec)
        : shifted(shifted), n(n), m(m), rec(rec), V(cells, false, false),
          H(Matrix::Zero(static_cast<Eigen::Index>(m + 1), static_cast<Eigen::Index>(m))), w(n),
          hcol(m + 1), sums(gram_schmidt_pieces(n)), kept(gram_schmidt_turns(n, sizeof(T))) {}

    T* col(std::size_t j) { return V.data() + j * n; }

    // The fixed start vector, of norm 1: real for a real operator, so that
    // the basis stays real while the projected eigenvalues are.
    void start() {
        T* v0 = col(0);
        const bool real = shifted.real();
        pool::for_chunks(n, kPieceRows, [&](std::size_t b, std::size_t e) {
            for (std::size_t t = b; t < e; ++t) {
                const double td = static_cast<double>(t);
                if constexpr (std::is_same_v<T, double>)
                    v0[t] = 1 + 0.5 * std::sin(0.7 * td);
                else
                    v0[t] = Complex(1 + 0.5 * std::sin(0.7 * td), real ? 0.0 : 0.25 * std::cos(1.3 * td));
            }
        });
        const double nv = norm(v0, n);
        for (std::size_t t = 0; t < n; ++t) v0[t] /= nv;
    }

    // Expands the basis from vector j to m (Arnoldi with one reorthogonal-
    // isation when needed, a fresh random direction at a breakdown). The
    // size of the space, f (less than m when it is invariant), or nothing
    // when stopped.
    std::optional<std::size_t> expand(std::size_t j, const halt::Ask& until) {
        const double tiny = std::numeric_limits<double>::min();
        std::size_t f = m;
        for (; j < m; ++j) {
            if (until()) return std::nullopt;
            if (!shifted.solve_into(col(j), w.data(), work, until)) return std::nullopt;
            rec.solves += 1;
            // The norms that only decide whether to orthogonalise again (and
            // whether the space is invariant) are summed in lanes; the one
            // that scales the next vector, in index order.
            const double w0 = detail::lane_norm(w.data(), n);
            std::fill(hcol.begin(), hcol.end(), T(0));
            gram_schmidt(V.data(), n, j + 1, w.data(), hcol.data(), sums.data(), kept);
            if (!(detail::lane_norm(w.data(), n) > 0.7 * w0))
                gram_schmidt(V.data(), n, j + 1, w.data(), hcol.data(), sums.data(), kept);
            const double beta = norm(w.data(), n);
            for (std::size_t i = 0; i <= j; ++i) H(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) += hcol[i];
            const auto jj = static_cast<Eigen::Index>(j);
            if (beta > 1e-14 * std::max(w0, tiny)) {
                H(jj + 1, jj) = beta;
                T* next = col(j + 1);
                on_pieces(n, kept, [&](std::size_t b, std::size_t e) {
                    for (std::size_t t = b; t < e; ++t) next[t] = w[t] / beta;
                });
                length = j + 2;
                rec.largest_basis = std::max(rec.largest_basis, length);
                continue;
            }
            // Breakdown: the space found so far is invariant.
            H(jj + 1, jj) = 0;
            const double jd = static_cast<double>(j + 2);
            for (std::size_t t = 0; t < n; ++t) {
                const double td = static_cast<double>(t + 1);
                if constexpr (std::is_same_v<T, double>)
                    w[t] = std::sin(0.37 * td * jd);
                else
                    w[t] = Complex(std::sin(0.37 * td * jd), std::cos(0.61 * td + 1.7 * jd));
            }
            const double limit = 1e-8 * norm(w.data(), n);
            gram_schmidt(V.data(), n, j + 1, w.data(), static_cast<T*>(nullptr), sums.data(), kept);
            gram_schmidt(V.data(), n, j + 1, w.data(), static_cast<T*>(nullptr), sums.data(), kept);
            const double nr = norm(w.data(), n);
            T* next = col(j + 1);
            length = j + 2;
            rec.largest_basis = std::max(rec.largest_basis, length);
            if (nr > limit) {
                for (std::size_t t = 0; t < n; ++t) next[t] = w[t] / nr;
                continue;
            }
            std::fill(next, next + n, T(0));
            f = j + 1;
            break;
        }
        rec.largest_basis = std::max(rec.largest_basis, length);
        return f;
    }

    // Keeps the first p Schur vectors: V[:, 0..p) ← V·Q[:, 0..p) by blocks of
    // rows, the residual vector after them, and H their Schur block (upper
    // triangular, or quasi-triangular for a real form) with the coupling row
    // below. Each block's rows are read and written by its own product only,
    // so the blocks run on the pool's threads, in pieces of whole blocks.
    void restart(std::size_t f, std::size_t p, const Matrix& T_, const Matrix& Q, const std::vector<T>& coupling) {
        const auto F = static_cast<Eigen::Index>(f);
        const auto P = static_cast<Eigen::Index>(p);
        const Matrix Qp = Q.topLeftCorner(F, P);
        pool::for_chunks(n, kPieceRows, [&](std::size_t pb, std::size_t pe) {
            Matrix out(static_cast<Eigen::Index>(std::min(pe - pb, kRestartBlock)), P);
            for (std::size_t b = pb; b < pe; b += kRestartBlock) {
                const std::size_t e = std::min(pe, b + kRestartBlock);
                const auto rowsb = static_cast<Eigen::Index>(e - b);
                // The block's rows of v_0 … v_{f−1}, read in place.
                const Eigen::Map<const Matrix, 0, Eigen::OuterStride<>> block(col(0) + b, rowsb, F,
                                                                              Eigen::OuterStride<>(static_cast<Eigen::Index>(n)));
                out.topRows(rowsb).noalias() = block * Qp;
                for (std::size_t c = 0; c < p; ++c)
                    for (std::size_t r = b; r < e; ++r) col(c)[r] = out(static_cast<Eigen::Index>(r - b), static_cast<Eigen::Index>(c));
            }
            // The residual vector's rows go after the block's product has
            // read the vector it replaces.
            if (p != f) std::copy(col(f) + pb, col(f) + pe, col(p) + pb);
        });
        length = p + 1;
        H.setZero();
        for (Eigen::Index c = 0; c < P; ++c) {
            for (Eigen::Index r = 0; r <= std::min(c + 1, P - 1); ++r) H(r, c) = T_(r, c);
            H(P, c) = coupling[static_cast<std::size_t>(c)];
        }
    }
};

// The projection of one pass from H's first f + 1 rows (h): the Schur form
// of its leading f × f block with the p values of largest modulus leading,
// the number of candidates, and row f carried into the Schur basis.
struct Projection {
    schur::Form form;
    std::size_t cand = 0, p = 0;
    std::vector<Complex> coupling;
};

error::Result<Projection> project(const Eigen::MatrixXcd& h, std::size_t f, std::size_t k, std::size_t keep) {
    const auto F = static_cast<Eigen::Index>(f);
    TAV_TRY(form, schur::schur(h.topLeftCorner(F, F)));
    Projection out{std::move(*form), std::min(f, k), 0, std::vector<Complex>(f)};
    out.p = std::max(out.cand, std::min(f, keep));
    schur::order(out.form.t, out.form.q, 0, out.p, [](Complex z) { return modulus(z); });
    for (std::size_t c = 0; c < f; ++c) {
        Complex s = 0;
        for (std::size_t i = 0; i < f; ++i)
            s += detail::mul(h(F, static_cast<Eigen::Index>(i)), out.form.q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)));
        out.coupling[c] = s;
    }
    return out;
}

// The candidates of one pass: Ritz values and vectors (in Schur
// coordinates) with their estimated relative residuals.
struct Candidates {
    std::vector<std::vector<Complex>> ys;
    std::vector<Complex> lambdas;
    std::vector<double> estimates;
    double worst = 0;  // largest estimate over the tolerance
};

Candidates candidates(const Eigen::MatrixXcd& T, std::size_t cand, const std::vector<Complex>& coupling, double rho,
                      Complex sigma, double tol) {
    Candidates c;
    c.ys.resize(cand);
    c.lambdas.resize(cand);
    c.estimates.resize(cand);
    for (std::size_t i = 0; i < cand; ++i) {
        c.ys[i] = schur::eigenvector(T, i);
        const Complex theta = T(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
        c.lambdas[i] = sigma + detail::reciprocal(theta);
        Complex s = 0;
        for (std::size_t q = 0; q <= i; ++q) s += detail::mul(coupling[q], c.ys[i][q]);
        c.estimates[i] = rho * modulus(s) / modulus(theta) / at_least_one(modulus(c.lambdas[i]));
        const double ratio = c.estimates[i] / tol;
        if (ratio > c.worst) c.worst = ratio;
    }
    return c;
}

// The candidates' eigenpairs when every one passes its true residual
// against A (relative to max(1, |λ|)); nothing otherwise. `ritz(i, x)` puts
// candidate i's vector (n entries) in x, empty when given, made from at most
// `vectors` basis vectors (or, with `vectors` 0, one already made and
// counted);
// `scratch` holds n entries. `meter` counts each vector and each check
// before it is made; once it has halted nothing is returned.
template <class Ritz>
std::optional<std::vector<Pair>> checked_pairs(const Shifted& shifted, const Candidates& c, Ritz&& ritz,
                                               Complex* scratch, double tol, std::size_t vectors,
                                               halt::Meter& meter) {
    const std::size_t n = shifted.n();
    std::vector<Pair> pairs;
    pairs.reserve(c.lambdas.size());
    for (std::size_t i = 0; i < c.lambdas.size(); ++i) {
        if (meter.add(static_cast<double>(n) * static_cast<double>(vectors))) return std::nullopt;
        std::vector<Complex> x;
        ritz(i, x);
        const double nx = norm(x.data(), n);
        for (auto& e : x) e /= nx;
        if (meter.add(static_cast<double>(n))) return std::nullopt;
        shifted.rows().apply(x.data(), scratch);
        for (std::size_t t = 0; t < n; ++t) scratch[t] -= detail::mul(c.lambdas[i], x[t]);
        const double r = norm(scratch, n);
        // A NaN residual never passes.
        if (!(r <= tol * at_least_one(modulus(c.lambdas[i])))) return std::nullopt;
        pairs.push_back(Pair{c.lambdas[i], std::move(x)});
    }
    return pairs;
}

// The vectors V·z_i of a real basis V (f vectors of n entries) for every
// coefficient list z_i (f complex entries each), in one sweep of the basis:
// by blocks of entries that stay in the first-level cache across the f
// vectors, the real and imaginary parts apart; each entry's sum runs in r's
// order from zero. The blocks are made on the pool's threads, in batches
// counted by `meter` (the entries they read for each vector made) before
// they are made; nothing once it has halted. A batch counts at most the
// meter's step, so that the meter asks as often as it would block by block.
std::optional<std::vector<std::vector<Complex>>> real_ritz(const double* basis, std::size_t n, std::size_t f,
                                                           const std::vector<std::vector<Complex>>& zs,
                                                           halt::Meter& meter) {
    constexpr std::size_t kBlock = 512;
    const std::size_t count = zs.size();
    std::vector<std::vector<Complex>> xs(count);
    for (std::vector<Complex>& x : xs) x.resize(n);
    const double per_entry = static_cast<double>(f) * static_cast<double>(count);
    const double per_block = static_cast<double>(kBlock) * per_entry;
    const std::size_t batch =
        per_block >= kPassPollWork ? kBlock : kBlock * static_cast<std::size_t>(kPassPollWork / per_block);
    for (std::size_t bb = 0; bb < n; bb += batch) {
        const std::size_t be = std::min(n, bb + batch);
        if (meter.add(static_cast<double>(be - bb) * per_entry)) return std::nullopt;
        pool::for_chunks(be - bb, kBlock, [&](std::size_t cb, std::size_t ce) {
            const std::size_t b = bb + cb, len = ce - cb;
            std::vector<double> parts(2 * count * kBlock, 0.0);
            for (std::size_t r = 0; r < f; ++r) {
                const double* __restrict vr = basis + r * n + b;
                for (std::size_t i = 0; i < count; ++i) {
                    const double zr = zs[i][r].real(), zi = zs[i][r].imag();
                    double* __restrict re = parts.data() + 2 * i * kBlock;
                    double* __restrict im = re + kBlock;
                    for (std::size_t t = 0; t < len; ++t) {
                        re[t] = re[t] + zr * vr[t];
                        im[t] = im[t] + zi * vr[t];
                    }
                }
            }
            for (std::size_t i = 0; i < count; ++i) {
                const double* re = parts.data() + 2 * i * kBlock;
                const double* im = re + kBlock;
                for (std::size_t t = 0; t < len; ++t) xs[i][b + t] = Complex(re[t], im[t]);
            }
        });
    }
    return xs;
}

// The candidates' vectors in the Schur coordinates of a basis (V after the
// restart): T's eigenvector i has nonzero entries up to i only.
auto schur_ritz(const Candidates& c, const Complex* basis, std::size_t n) {
    return [&c, basis, n](std::size_t i, std::vector<Complex>& x) {
        x.assign(n, Complex(0, 0));
        // Each entry's sum is made whole by one of the pool's threads.
        pool::for_chunks(n, kPieceRows, [&](std::size_t b, std::size_t e) {
            for (std::size_t q = 0; q <= i; ++q) {
                const Complex y = c.ys[i][q];
                const Complex* vq = basis + q * n;
                for (std::size_t t = b; t < e; ++t) x[t] += detail::mul(y, vq[t]);
            }
        });
    };
}

}  // namespace

std::size_t krylov_size(std::size_t n, std::size_t k, std::optional<std::size_t> krylov) {
    k = std::min(k, n);
    return krylov ? std::min(n, std::max(*krylov, k + 1)) : std::min(n, std::max(2 * k + 20, std::size_t{40}));
}

halt::Outcome<Found> krylov_schur(std::size_t n, std::span<const Triplet> triplets, std::size_t k,
                                  std::optional<std::size_t> krylov, Complex sigma, double tol, const halt::Ask& until) {
    if (n == 0 || k == 0) return Found{};
    if (until()) return halt::stopped;
    auto shifted = Shifted::make(n, triplets, sigma, until);
    // A failure once the stop has fired is the stop's doing.
    if (!shifted && until()) return halt::stopped;
    if (!shifted) return std::move(shifted).passed();
    return krylov_schur(*shifted, k, krylov, tol, until);
}

namespace {

// Whether A and σ are real, so that the real iteration applies.
bool real_operator(const Shifted& shifted) {
    return shifted.real() && shifted.rows().real() && shifted.sigma().imag() == 0;
}

// How a pass ended: with the eigenpairs (in `found`), with a stop, or
// restarted, the basis keeping `kept` vectors for the next pass.
struct PassEnd {
    enum { Converged, Stopped, Restarted } how = Restarted;
    std::size_t kept = 0;
};

// The end of a pass on a complex basis: the restart keeps the first p
// Schur vectors, then the candidates' vectors are made from the restarted
// basis and checked.
error::Result<PassEnd> end_pass(Iteration<Complex>& it, const Projection& pr, const Candidates& c, std::size_t f,
                                double tol, halt::Meter& meter, Found& found) {
    const std::size_t n = it.n;
    if (meter.add(static_cast<double>(n) * static_cast<double>(f + pr.p))) return PassEnd{PassEnd::Stopped};
    it.restart(f, pr.p, pr.form.t, pr.form.q, pr.coupling);
    if (c.worst <= 1) {
        if (auto pairs =
                checked_pairs(it.shifted, c, schur_ritz(c, it.V.data(), n), it.w.data(), tol, pr.cand, meter)) {
            found.pairs = std::move(*pairs);
            return PassEnd{PassEnd::Converged};
        }
        if (meter.stopped()) return PassEnd{PassEnd::Stopped};
    }
    return PassEnd{PassEnd::Restarted, pr.p};
}

// The end of a pass on a real basis: the candidates come from the complex
// Schur form of H as on a complex basis, and their vectors are made and
// checked on the basis before the restart, which keeps a real Schur form's
// leading vectors (and both halves of a complex pair).
error::Result<PassEnd> end_pass(Iteration<double>& it, const Projection& pr, const Candidates& c, std::size_t f,
                                double tol, halt::Meter& meter, Found& found) {
    const std::size_t n = it.n;
    const auto F = static_cast<Eigen::Index>(f);
    if (c.worst <= 1) {
        // Candidate i is V·(Q·y_i) on the basis of this pass; all of them
        // are made in one sweep of the basis, counted before.
        const Eigen::MatrixXcd& Q = pr.form.q;
        std::vector<std::vector<Complex>> zs(pr.cand, std::vector<Complex>(f, Complex(0, 0)));
        for (std::size_t i = 0; i < pr.cand; ++i)
            for (std::size_t r = 0; r < f; ++r)
                for (std::size_t q = 0; q <= i; ++q)
                    zs[i][r] += detail::mul(Q(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(q)), c.ys[i][q]);
        std::optional<std::vector<std::vector<Complex>>> xs = real_ritz(it.V.data(), n, f, zs, meter);
        if (!xs) return PassEnd{PassEnd::Stopped};
        auto ritz = [&](std::size_t i, std::vector<Complex>& x) { x = std::move((*xs)[i]); };
        sparse::PageVector<Complex> residual(n);
        if (auto pairs = checked_pairs(it.shifted, c, ritz, residual.data(), tol, 0, meter)) {
            found.pairs = std::move(*pairs);
            return PassEnd{PassEnd::Converged};
        }
        if (meter.stopped()) return PassEnd{PassEnd::Stopped};
    }
    auto real_form = detail::real_schur_leading(it.H.topLeftCorner(F, F), pr.p);
    if (!real_form) return error::invalid(kArea, "the projected matrix's real Schur form failed: " + real_form.error());
    const std::size_t kept = real_form->kept;
    std::vector<double> real_coupling(kept);
    for (std::size_t col = 0; col < kept; ++col) {
        double s = 0;
        for (std::size_t i = 0; i < f; ++i)
            s += it.H(F, static_cast<Eigen::Index>(i)) * real_form->q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(col));
        real_coupling[col] = s;
    }
    if (meter.add(static_cast<double>(n) * static_cast<double>(f + kept))) return PassEnd{PassEnd::Stopped};
    it.restart(f, kept, real_form->t, real_form->q, real_coupling);
    return PassEnd{PassEnd::Restarted, kept};
}

// The passes of `krylov_schur` on a basis of T (Complex, or double for a
// real operator): each expands the basis, projects it, records its
// candidates and ends as `end_pass` ends it for T.
template <class T>
halt::Outcome<Found> passes_on(const Shifted& shifted, std::size_t k, std::size_t m, std::size_t keep,
                               std::size_t cells, double tol, const halt::Ask& until) {
    const std::size_t n = shifted.n();
    const Complex sigma = shifted.sigma();
    try {
        Found found;
        Iteration<T> it(shifted, n, m, cells, found.record);
        Record& rec = found.record;
        it.start();
        std::size_t j = 0;
        std::size_t passes = 0;
        for (;;) {
            const std::optional<std::size_t> expanded = it.expand(j, until);
            if (!expanded) return halt::stopped;
            const std::size_t f = *expanded;
            const auto F = static_cast<Eigen::Index>(f);

            const Eigen::MatrixXcd h = it.H.topLeftCorner(F + 1, F).template cast<Complex>();
            TAV_TRY(pr, project(h, f, k, keep));
            // The norm of the residual direction (A − σI)·v_f.
            const T* vf = it.col(f);
            shifted.rows().apply(vf, it.w.data());
            for (std::size_t t = 0; t < n; ++t) {
                if constexpr (std::is_same_v<T, double>)
                    it.w[t] -= sigma.real() * vf[t];
                else
                    it.w[t] -= detail::mul(sigma, vf[t]);
            }
            const double rho = norm(it.w.data(), n);

            const Candidates c = candidates(pr->form.t, pr->cand, pr->coupling, rho, sigma, tol);
            rec.worst.push_back(c.worst);
            rec.values.push_back(c.lambdas);
            rec.estimates.push_back(c.estimates);
            halt::Meter meter(until, kPassPollWork);

            TAV_TRY(end, end_pass(it, *pr, c, f, tol, meter, found));
            if (end->how == PassEnd::Converged) return found;
            if (end->how == PassEnd::Stopped) return halt::stopped;
            if (auto failed = failed_pass(rec, passes, k, sigma, m)) return std::unexpected(std::move(*failed));
            j = end->kept;
        }
    } catch (const std::bad_alloc&) {
        return no_room(m, n);
    } catch (const std::length_error&) {
        return no_room(m, n);
    }
}

}  // namespace

halt::Outcome<Found> krylov_schur(const Shifted& shifted, std::size_t k, std::optional<std::size_t> krylov,
                                  double tol, const halt::Ask& until) {
    const std::size_t n = shifted.n();
    if (n == 0 || k == 0) return Found{};
    k = std::min(k, n);
    const std::size_t m = krylov_size(n, k, krylov);
    const std::size_t keep = std::max<std::size_t>(1, std::min(m == 0 ? 0 : m - 1, k + (m - k) / 2));

    const auto cells = checked::product<std::size_t>(n, m + 1);
    if (!cells || *cells > (std::size_t{1} << 58))
        return error::invalid(kArea, text::fmt("a Krylov space of {} vectors of {} unknowns is too large", m, n));
    // What the factorization freed after its own release (its matrix, the
    // real parts) would stay resident in this thread's arena beside the
    // basis, the call's peak.
    detail::release_free_memory_if_large();
    if (real_operator(shifted)) return passes_on<double>(shifted, k, m, keep, *cells, tol, until);
    return passes_on<Complex>(shifted, k, m, keep, *cells, tol, until);
}

error::Result<std::vector<Pair>> nearest(std::size_t n, std::span<const Triplet> triplets, std::size_t k,
                                         Complex sigma, double tol) {
    TAV_TRY(found, halt::unstopped(krylov_schur(n, triplets, k, std::nullopt, sigma, tol, [] { return false; })));
    return std::move(found->pairs);
}

}  // namespace eigen

// src/fdtd/harminv.cpp — harmonic inversion of a complex time series by filter diagonalisation.
#include "fdtd/harminv.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <limits>
#include <new>
#include <numbers>
#include <string_view>

#include "eigen/detail/lapack.hpp"
#include "pool/pool.hpp"
#include "sparse/blas.hpp"
#include "sparse/kernels.hpp"
#include "text/text.hpp"

extern "C" {
void zgesdd_(const char* jobz, const int* m, const int* n, std::complex<double>* a, const int* lda, double* s,
             std::complex<double>* u, const int* ldu, std::complex<double>* vt, const int* ldvt,
             std::complex<double>* work, const int* lwork, double* rwork, int* iwork, int* info, std::size_t);
}

namespace fdtd::harmonic {

namespace {

// The plain complex product (no special handling of infinite parts).
inline Complex mul(Complex a, Complex b) {
    return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

error::Error fail(std::string reason) { return error::Error::invalid("fdtd", std::move(reason)); }

// The sample-to-sample factor u = exp(−i·2π·f·dt − γ·dt) of a resonance.
Complex factor(const Resonance& r, double dt) {
    return std::exp(Complex(-r.decay * dt, -2 * std::numbers::pi * r.frequency * dt));
}

// Whether two decay rates are alike: within a factor of 2. A narrow mode
// that lies within a broad one's width is a mode of its own.
bool alike(const Resonance& a, const Resonance& b) {
    const double lo = std::min(a.decay, b.decay), hi = std::max(a.decay, b.decay);
    return 2 * lo >= hi;
}

// The width 1 − |u| of the wider of two resonances.
double width(const Resonance& a, const Resonance& b, double dt) {
    return std::max(-std::expm1(-a.decay * dt), -std::expm1(-b.decay * dt));
}

// The two one-sided sums of a basis point z for the offset p:
// S = Σ_(n=0..M) c_(n+p)·z^(−n), T = Σ_(n=M+1..2M) c_(n+p)·z^(M+1−n), and the
// power z^(−M) as reached by repeated multiplication.
struct Sums {
    Complex s{0, 0};
    Complex t{0, 0};
    Complex power_m{1, 0};
};

Sums sums(std::span<const Complex> c, std::size_t M, std::size_t p, Complex z) {
    const Complex inv = Complex(1, 0) / z;
    Sums out;
    Complex pw(1, 0);
    for (std::size_t n = 0; n <= M; ++n) {
        out.s += mul(c[n + p], pw);
        if (n == M) out.power_m = pw;
        pw = mul(pw, inv);
    }
    pw = Complex(1, 0);
    for (std::size_t n = M + 1; n <= 2 * M; ++n) {
        out.t += mul(c[n + p], pw);
        pw = mul(pw, inv);
    }
    return out;
}

bool coincide(Complex z, Complex w) { return std::abs(z - w) <= 1e-13 * std::max(std::abs(z), std::abs(w)); }

Complex diagonal(std::span<const Complex> c, std::size_t M, std::size_t p, Complex z) {
    const Complex inv = Complex(1, 0) / z;
    Complex sum(0, 0);
    Complex pw(1, 0);
    for (std::size_t n = 0; n <= 2 * M; ++n) {
        const std::size_t d = n > M ? n - M : M - n;
        sum += static_cast<double>(M + 1 - d) * mul(c[n + p], pw);
        pw = mul(pw, inv);
    }
    return sum;
}

// (z·A − w·B + w^(−M)·C − z^(−M)·D)/(z − w) with A, D of w and B, C of z.
Complex off_diagonal(Complex z, const Sums& sz, Complex w, const Sums& sw) {
    return (mul(z, sw.s) - mul(w, sz.s) + mul(sw.power_m, sz.t) - mul(sz.power_m, sw.t)) / (z - w);
}

// `sums` and `diagonal` for p = 0, 1, 2 from one pass over the samples: the
// sums of p = 0 by one chain of powers, then each next offset from the
// previous one in O(1), since shifting the samples by one multiplies each
// sum by z and moves one sample in at one end and one out at the other:
//   S_(p+1) = z·(S_p − c_p + c_(M+1+p)·z^(−M−1)),
//   T_(p+1) = z·(T_p − c_(M+1+p) + c_(2M+1+p)·z^(−M)),
//   D_(p+1) = z·(D_p − S_p + z^(−M−1)·T_p + c_(2M+1+p)·z^(−2M−1)),
// where D_p is the diagonal entry U_p(z, z) with the weights M + 1 − |M − n|.
struct Point {
    std::array<Sums, 3> sums;
    std::array<Complex, 3> diagonal;
};

Point point_sums(std::span<const Complex> c, std::size_t M, Complex z) {
    const Complex inv = Complex(1, 0) / z;
    Complex s(0, 0), t(0, 0), d(0, 0), pw(1, 0), power_m(1, 0);
    for (std::size_t n = 0; n <= 2 * M; ++n) {
        const Complex term = mul(c[n], pw);
        const std::size_t gap = n > M ? n - M : M - n;
        d += static_cast<double>(M + 1 - gap) * term;
        if (n <= M) s += term;
        else t += term;
        if (n == M) power_m = pw;
        pw = mul(pw, inv);
    }
    // pw is now z^(−2M−1); T was summed with z^(−n), so bring it to z^(M+1−n).
    const Complex to_m1 = mul(power_m, inv);  // z^(−M−1)
    t = t / to_m1;
    Point out;
    out.sums[0] = Sums{s, t, power_m};
    out.diagonal[0] = d;
    for (std::size_t p = 0; p + 1 < 3; ++p) {
        const Complex sp = s, tp = t;
        s = mul(z, sp - c[p] + mul(c[M + 1 + p], to_m1));
        t = mul(z, tp - c[M + 1 + p] + mul(c[2 * M + 1 + p], power_m));
        d = mul(z, d - sp + mul(to_m1, tp) + mul(c[2 * M + 1 + p], pw));
        out.sums[p + 1] = Sums{s, t, power_m};
        out.diagonal[p + 1] = d;
    }
    return out;
}

}  // namespace

Complex element(std::span<const Complex> samples, std::size_t M, std::size_t p, Complex z, Complex w) {
    if (coincide(z, w)) return diagonal(samples, M, p, z);
    return off_diagonal(z, sums(samples, M, p, z), w, sums(samples, M, p, w));
}

namespace {

// op(a)·op(b) by the BLAS on the calling thread, op being 'N' (as stored) or
// 'C' (the conjugate transpose).
Eigen::MatrixXcd product(char ta, const Eigen::MatrixXcd& a, char tb, const Eigen::MatrixXcd& b) {
    const auto rows = ta == 'N' ? a.rows() : a.cols();
    const auto inner = ta == 'N' ? a.cols() : a.rows();
    const auto cols = tb == 'N' ? b.cols() : b.rows();
    Eigen::MatrixXcd c = Eigen::MatrixXcd::Zero(rows, cols);
    if (rows == 0 || cols == 0 || inner == 0) return c;
    const int m = static_cast<int>(rows), n = static_cast<int>(cols), k = static_cast<int>(inner);
    const int lda = static_cast<int>(a.rows()), ldb = static_cast<int>(b.rows());
    const Complex one(1, 0), zero(0, 0);
    zgemm_(&ta, &tb, &m, &n, &k, &one, a.data(), &lda, b.data(), &ldb, &zero, c.data(), &m, 1, 1);
    return c;
}

// A window is solved in pieces of at most `piece_points` consecutive points
// of its basis, each with `margin` more points of the same spacing on each
// side that borders another piece (so at most 32 points an eigenproblem); a
// piece keeps the eigenvalues between its own points' cell ends. The cost of the dense solves then grows with the window's width
// instead of its cube, and the margins keep a piece's edges clear of the
// spurious pairs that the modes beside it leave there.
constexpr std::size_t piece_points = 16;
constexpr std::size_t margin = 8;

// One resonance of a piece, and whether its frequency lies in the piece's
// own range (or spills over an edge into the next piece's).
struct Found {
    Resonance resonance;
    std::size_t piece = 0;
    bool own = true;
};

// The resonances of the eigenproblem on the basis points z whose
// frequencies lie in [reach_lo, reach_hi], appended to `out` in the
// eigen-decomposition's order, each marked as the piece's own when it lies
// in [keep_lo, keep_hi) (or [keep_lo, keep_hi] when `closed`).
// The basis points come with their one-sided sums s and diagonal entries d
// (`point_sums`), which make each off-diagonal entry O(1).
error::Result<void> solve(std::span<const Complex> samples, std::size_t M, double dt, std::span<const Complex> z,
                          std::span<const std::array<Sums, 3>> s, std::span<const std::array<Complex, 3>> d,
                          double keep_lo, double keep_hi, bool closed, double reach_lo, double reach_hi,
                          std::size_t piece, std::vector<Found>& out) {
    const std::size_t J = z.size();
    const Eigen::Index n = static_cast<Eigen::Index>(J);
    std::array<Eigen::MatrixXcd, 3> U;
    for (auto& u : U) u.resize(n, n);
    for (std::size_t col = 0; col < J; ++col)
        for (std::size_t row = 0; row < J; ++row) {
            const bool same = coincide(z[row], z[col]);
            for (std::size_t p = 0; p < 3; ++p)
                U[p](static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(col)) =
                    same ? (row == col ? d[row][p] : diagonal(samples, M, p, z[row]))
                         : off_diagonal(z[row], s[row][p], z[col], s[col][p]);
        }

    // U0 = W·Σ·V^H. Every array handed to the library's SVD ends in a few
    // spare elements: its vector kernels may read a little past the end of
    // an array (never using what they read there), which must not fall off
    // the end of a mapping.
    constexpr std::size_t spare = 16;
    const std::size_t nn = J * J;
    std::vector<Complex> a_data(nn + spare), w_data(nn + spare), vt_data(nn + spare);
    Eigen::Map<Eigen::MatrixXcd> a(a_data.data(), n, n), W(w_data.data(), n, n), VT(vt_data.data(), n, n);
    a = U[0];
    std::vector<double> sv(J + spare);
    const int ni = static_cast<int>(J);
    int info = 0;
    int lwork = -1;
    Complex query;
    std::vector<double> rwork(5 * J * J + 7 * J + spare);
    std::vector<int> iwork(8 * J + spare);
    zgesdd_("S", &ni, &ni, a.data(), &ni, sv.data(), W.data(), &ni, VT.data(), &ni, &query, &lwork, rwork.data(),
            iwork.data(), &info, 1);
    lwork = std::max(static_cast<int>(query.real()), 2 * ni * ni + 3 * ni);
    std::vector<Complex> work(static_cast<std::size_t>(lwork) + spare);
    zgesdd_("S", &ni, &ni, a.data(), &ni, sv.data(), W.data(), &ni, VT.data(), &ni, work.data(), &lwork,
            rwork.data(), iwork.data(), &info, 1);
    if (info != 0) return std::unexpected(fail("harmonic inversion's SVD failed: NoConvergence"));
    std::size_t h = 0;
    while (h < J && sv[h] > 1e-11 * sv[0]) ++h;
    if (h == 0) return {};
    const Eigen::Index hi = static_cast<Eigen::Index>(h);
    const Eigen::MatrixXcd Wh = W.leftCols(hi);
    const Eigen::MatrixXcd Vh = VT.topRows(hi).adjoint();
    Eigen::MatrixXcd R = product('C', Wh, 'N', product('N', U[1], 'N', Vh));
    for (Eigen::Index i = 0; i < hi; ++i) {
        const double si = sv[static_cast<std::size_t>(i)];
        for (Eigen::Index j = 0; j < hi; ++j) R(i, j) = Complex(R(i, j).real() / si, R(i, j).imag() / si);
    }
    auto eig = eigen::detail::eigensystem(std::move(R));
    if (!eig) return std::unexpected(fail("harmonic inversion's eigenproblem failed: NoConvergence"));

    // The eigenpairs kept, brought back to the basis in one product; U0 and
    // U2 applied to all of them at once.
    std::vector<std::size_t> kept;
    std::vector<double> freq;
    for (std::size_t l = 0; l < h; ++l) {
        const Complex u = eig->values[l];
        if (std::abs(u) == 0) continue;
        const double f = -std::atan2(u.imag(), u.real()) / (2 * std::numbers::pi * dt);
        if (!(reach_lo <= f && f <= reach_hi)) continue;
        kept.push_back(l);
        freq.push_back(f);
    }
    const Eigen::Index nk = static_cast<Eigen::Index>(kept.size());
    if (nk == 0) return {};
    Eigen::MatrixXcd Y(hi, nk);
    for (Eigen::Index q = 0; q < nk; ++q)
        Y.col(q) = eig->vectors.col(static_cast<Eigen::Index>(kept[static_cast<std::size_t>(q)]));
    const Eigen::MatrixXcd X = product('N', Vh, 'N', Y);
    const Eigen::MatrixXcd U0X = product('N', U[0], 'N', X);
    const Eigen::MatrixXcd U2X = product('N', U[2], 'N', X);
    for (Eigen::Index q = 0; q < nk; ++q) {
        const Complex u = eig->values[kept[static_cast<std::size_t>(q)]];
        Complex bilinear(0, 0);
        for (Eigen::Index i = 0; i < n; ++i) bilinear += X(i, q) * U0X(i, q);
        // x̂ = x/s with xᵀ·U0·x = s²; U·x̂ = (U·x)/s.
        const Complex root = std::sqrt(bilinear);
        const Complex u2 = u * u;
        double num = 0, den = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            const Complex m = u2 * (U0X(i, q) / root);
            num += std::norm(U2X(i, q) / root - m);
            den += std::norm(m);
        }
        const double err = std::sqrt(num) / std::sqrt(den);
        // Σ_j x̂_j·U0(z_j, u), each element from the basis point's sums.
        const Sums su = sums(samples, M, 0, u);
        Complex amp(0, 0);
        for (std::size_t j = 0; j < J; ++j) {
            const Complex e = coincide(z[j], u) ? diagonal(samples, M, 0, z[j]) : off_diagonal(z[j], s[j][0], u, su);
            amp += (X(static_cast<Eigen::Index>(j), q) / root) * e;
        }
        amp /= static_cast<double>(M + 1);
        const double f = freq[static_cast<std::size_t>(q)];
        out.push_back(Found{Resonance{amp * amp, f, -std::log(std::abs(u)) / dt, err}, piece,
                            keep_lo <= f && (f < keep_hi || (closed && f == keep_hi))});
    }
    return {};
}

// Refuses a time step that is not positive and finite, a window that is
// not from low to high below the Nyquist frequency, and fewer than 8 finite
// samples.
error::Result<void> check_inversion(std::span<const Complex> samples, double dt, double low, double high) {
    if (!(dt > 0) || !std::isfinite(dt))
        return std::unexpected(fail(text::fmt("harmonic inversion needs a positive, finite time step, got {}", dt)));
    // Finite ends inside the band (−Nyquist, Nyquist) keep the basis below
    // half the number of samples.
    if (!std::isfinite(low) || !std::isfinite(high) || low >= high || high * dt >= 0.5 || low * dt < -0.5)
        return std::unexpected(fail(text::fmt(
            "harmonic inversion's window must be from low to high below the Nyquist frequency {} c/µm, got {} to {}",
            0.5 / dt, low, high)));
    const std::size_t N = samples.size();
    bool finite = N >= 8;
    for (std::size_t i = 0; finite && i < N; ++i)
        finite = std::isfinite(samples[i].real()) && std::isfinite(samples[i].imag());
    if (!finite) return std::unexpected(fail(text::fmt("harmonic inversion needs at least 8 finite samples, got {}", N)));
    return {};
}

// The window's basis for N samples (M + 1 of them in each sum): J points at
// the centres of J equal cells of the phase from phi_lo over dphi, at least
// 8 and enough to tell apart the modes the samples' length resolves.
struct Basis {
    std::size_t N = 0, M = 0, J = 0;
    double low = 0, high = 0, phi_lo = 0, dphi = 0;

    // Point j, at the centre of its cell.
    Complex point(std::size_t j) const {
        const double phi = phi_lo + (static_cast<double>(j) + 0.5) * dphi / static_cast<double>(J);
        return Complex(std::cos(phi), -std::sin(phi));
    }
    // The frequency at the start of cell j (the window's ends exactly).
    double edge(std::size_t j) const {
        return j == 0 ? low : j == J ? high : low + (high - low) * static_cast<double>(j) / static_cast<double>(J);
    }
    // What the inversion holds: every point's value, sums and diagonal
    // terms and a resonance each in the list returned, and the working
    // matrices of one piece with its margins (U0, U1, U2, the SVD's copy and
    // its two factors at 16 bytes an entry, its real work array).
    double bytes() const {
        constexpr double per_point = sizeof(Complex) + 3 * sizeof(Sums) + 3 * sizeof(Complex) + sizeof(Resonance);
        constexpr double piece = static_cast<double>(piece_points + 2 * margin);
        return per_point * static_cast<double>(J) + 136.0 * piece * piece;
    }
};

// `density` scales the number of points (1 for the inversion's own basis).
Basis basis_of(std::size_t N, double dt, double low, double high, double density = 1) {
    Basis b;
    b.N = N;
    b.M = (N - 3) / 2;
    b.low = low;
    b.high = high;
    b.phi_lo = 2 * std::numbers::pi * low * dt;
    b.dphi = 2 * std::numbers::pi * high * dt - b.phi_lo;
    const double k = std::ceil(density * static_cast<double>(N) * b.dphi / (4 * std::numbers::pi));
    std::size_t K = 0;
    if (k > 0) K = k >= 1e18 ? static_cast<std::size_t>(1e18) : static_cast<std::size_t>(k);
    b.J = std::max<std::size_t>(K, 8);
    return b;
}

// The refusal of a basis too large: its size, what it needs and the limit.
error::Error basis_refusal(const Basis& b, std::string_view limit) {
    return fail(text::fmt("harmonic inversion's basis of {} points for {} samples over {} to {} c/µm needs about {} "
                          "MB, {}: narrow the window or decimate the series",
                          b.J, b.N, b.low, b.high, std::ceil(b.bytes() / 1e6), limit));
}

// Every basis point with its sums and diagonal entries (`point_sums`), once:
// the margins of a piece are points of the pieces beside it.
struct BasisSums {
    std::vector<Complex> z;
    std::vector<std::array<Sums, 3>> s;
    std::vector<std::array<Complex, 3>> d;
};

// The points' sums on the pool's threads: each point's are its own, made
// alike on any number of threads.
constexpr std::size_t points_per_chunk = 4;

BasisSums basis_sums(std::span<const Complex> samples, const Basis& b) {
    BasisSums out{std::vector<Complex>(b.J), std::vector<std::array<Sums, 3>>(b.J),
                  std::vector<std::array<Complex, 3>>(b.J)};
    pool::for_chunks(b.J, points_per_chunk, [&](std::size_t first, std::size_t last) {
        for (std::size_t j = first; j < last; ++j) {
            out.z[j] = b.point(j);
            const Point q = point_sums(samples, b.M, out.z[j]);
            out.s[j] = q.sums;
            out.d[j] = q.diagonal;
        }
    });
    return out;
}

// The resonances of every piece of the basis, in piece order. A piece also
// reaches one cell over each edge it shares: a mode on the edge comes out
// of the two pieces with slightly different frequencies, and could fall on
// the wrong side in both (and be lost) or on its own side in both (and be
// found twice). The pieces are solved on the pool's threads, each on its
// own (its BLAS on the thread that runs it), and joined in piece order: the
// same list on any number of threads; the failure of the first piece that
// fails.
error::Result<std::vector<Found>> solve_pieces(std::span<const Complex> samples, double dt, const Basis& b,
                                               const BasisSums& p) {
    const std::size_t J = b.J;
    const std::size_t pieces = (J + piece_points - 1) / piece_points;
    const double cell = (b.high - b.low) / static_cast<double>(J);
    using Piece = std::vector<Found>;
    TAV_TRY(each, pool::map_indexed<Piece>(pieces, [&](std::size_t i) -> error::Result<Piece> {
        const std::size_t first = i * J / pieces, last = (i + 1) * J / pieces;
        const std::size_t from = i > 0 ? std::max(first, margin) - margin : first;
        const std::size_t to = i + 1 < pieces ? std::min(last + margin, J) : last;
        const auto span = [&](const auto& v) { return std::span(v).subspan(from, to - from); };
        const double reach_lo = i > 0 ? b.edge(first) - cell : b.low;
        const double reach_hi = i + 1 < pieces ? b.edge(last) + cell : b.high;
        Piece found;
        TAV_TRY_VOID(solve(samples, b.M, dt, span(p.z), span(p.s), span(p.d), b.edge(first), b.edge(last),
                           i + 1 == pieces, reach_lo, reach_hi, i, found));
        return found;
    }));
    std::vector<Found> found;
    for (const Piece& piece : *each) found.insert(found.end(), piece.begin(), piece.end());
    return found;
}

// The pieces' resonances by frequency, each mode once. One eigenvalue seen
// by two neighbouring pieces (apart by less than half a cell and a
// twentieth of its width) is kept once: from the piece whose own range
// holds it, else the one of smaller error. A piece's eigenvalue over its
// edge that the next piece does not see is kept too.
std::vector<Resonance> merge_pieces(const std::vector<Found>& found, double dt, const Basis& b) {
    const double half_cell = std::numbers::pi * (b.high - b.low) * dt / static_cast<double>(b.J);
    std::vector<char> keep(found.size(), 1);
    for (std::size_t i = 0; i < found.size(); ++i)
        for (std::size_t j = i + 1; j < found.size(); ++j) {
            if (found[j].piece != found[i].piece + 1 || !keep[i] || !keep[j]) continue;
            const Resonance &ri = found[i].resonance, &rj = found[j].resonance;
            if (!(std::abs(factor(ri, dt) - factor(rj, dt)) <= half_cell + 0.05 * width(ri, rj, dt)) ||
                (ri.decay > 0 && rj.decay > 0 && !alike(ri, rj)))
                continue;
            const bool i_wins = found[i].own != found[j].own ? found[i].own : !(rj.error < ri.error);
            keep[i_wins ? j : i] = 0;
        }
    std::vector<Resonance> out;
    for (std::size_t k = 0; k < found.size(); ++k)
        if (keep[k]) out.push_back(found[k].resonance);
    std::stable_sort(out.begin(), out.end(), [](const Resonance& x, const Resonance& y) {
        return std::strong_order(x.frequency, y.frequency) < 0;
    });
    return out;
}

}  // namespace

namespace {

error::Result<std::vector<Resonance>> inversion(std::span<const Complex> samples, double dt, double low, double high,
                                                double density) {
    TAV_TRY_VOID(check_inversion(samples, dt, low, high));
    const Basis b = basis_of(samples.size(), dt, low, high, density);
    if (b.J > max_basis) return std::unexpected(basis_refusal(b, text::fmt("more than its {} points allow", max_basis)));
    try {
        const sparse::kernels::CallingThreadBlas on_this_thread;
        const BasisSums points = basis_sums(samples, b);
        TAV_TRY(found, solve_pieces(samples, dt, b, points));
        return merge_pieces(*found, dt, b);
    } catch (const std::bad_alloc&) {
        return std::unexpected(basis_refusal(b, "more memory than is free"));
    }
}

}  // namespace

error::Result<std::vector<Resonance>> harmonic_inversion(std::span<const Complex> samples, double dt, double low,
                                                         double high) {
    return inversion(samples, dt, low, high, 1);
}

namespace {

// Whether two eigenvalues are one mode: of alike decays, and apart by less
// than a twentieth of their width 1 − |u|, far closer than two modes of
// that width can be told apart.
bool same_mode(const Resonance& a, const Resonance& b, double dt) {
    return alike(a, b) && std::abs(factor(a, dt) - factor(b, dt)) <= 0.05 * width(a, b, dt);
}

// The least-squares amplitudes of the exponentials u_k^n (u_k the factors
// of `r`) in the samples, and the noise per sample, E|r_n|², that the fit
// leaves inside the window [low, high]. The normal equations are solved:
// their K × K matrix Σ_n (ū_j·u_k)^n is a geometric sum in closed form, so
// the fit costs O(N·K + K³) and holds no N × K matrix.
struct Fit {
    std::vector<Complex> amplitudes;
    double noise = 0;
};

constexpr std::size_t noise_bins = 128;

// e^w − 1 without the loss of digits near w = 0.
Complex expm1(Complex w) {
    const double s = std::sin(w.imag() / 2);
    return Complex(std::expm1(w.real()) * std::cos(w.imag()) - 2 * s * s, std::exp(w.real()) * std::sin(w.imag()));
}

Fit fit(std::span<const Complex> c, double dt, double low, double high, std::span<const Resonance> r) {
    const Eigen::Index N = static_cast<Eigen::Index>(c.size()), K = static_cast<Eigen::Index>(r.size());
    const double count = static_cast<double>(N);
    std::vector<Complex> u(r.size());
    for (std::size_t k = 0; k < r.size(); ++k) u[k] = factor(r[k], dt);
    Fit out;
    Eigen::VectorXcd residual(N);
    for (Eigen::Index n = 0; n < N; ++n) residual(n) = c[static_cast<std::size_t>(n)];
    if (K > 0) {
        // G_jk = Σ_(n<N) e^(n·w) = (e^(N·w) − 1)/(e^w − 1) with ū_j·u_k = e^w.
        Eigen::MatrixXcd G(K, K);
        for (Eigen::Index j = 0; j < K; ++j)
            for (Eigen::Index k = 0; k < K; ++k) {
                const Resonance &a = r[static_cast<std::size_t>(j)], &b = r[static_cast<std::size_t>(k)];
                const Complex w(-(a.decay + b.decay) * dt, 2 * std::numbers::pi * (a.frequency - b.frequency) * dt);
                const Complex one = expm1(w);
                G(j, k) = std::abs(one) == 0 ? Complex(count, 0) : expm1(count * w) / one;
            }
        // (A^H c)_j = Σ_n ū_j^n·c_n.
        Eigen::VectorXcd rhs(K);
        for (Eigen::Index j = 0; j < K; ++j) {
            const Complex step = std::conj(u[static_cast<std::size_t>(j)]);
            Complex sum(0, 0), p(1, 0);
            for (Eigen::Index n = 0; n < N; ++n) {
                sum += mul(p, residual(n));
                p = mul(p, step);
            }
            rhs(j) = sum;
        }
        const Eigen::VectorXcd d = G.colPivHouseholderQr().solve(rhs);
        out.amplitudes.assign(d.data(), d.data() + K);
        for (Eigen::Index k = 0; k < K; ++k) {
            const Complex step = u[static_cast<std::size_t>(k)];
            Complex p = d(k);
            for (Eigen::Index n = 0; n < N; ++n) {
                residual(n) -= p;
                p = mul(p, step);
            }
        }
    }
    // The residual's periodogram at the Fourier frequencies f_b = low +
    // b/(N·dt) up to high, through a Hann window w_n = sin²(π·n/N), whose
    // side lobes fall fast enough that a mode left out of the fit spoils
    // only the bins near it: |Σ_n w_n·r_n·e^(i·2π·f_b·n·dt)|²/Σ_n w_n² is,
    // for white noise, distributed exponentially about the noise per
    // sample, so the median over the window is that noise times ln 2.
    std::vector<double> weight(static_cast<std::size_t>(N));
    double weights = 0;
    for (Eigen::Index n = 0; n < N; ++n) {
        const double w = std::sin(std::numbers::pi * static_cast<double>(n) / static_cast<double>(N));
        weight[static_cast<std::size_t>(n)] = w * w;
        weights += w * w * w * w;
    }
    // At most `noise_bins` of them, spread evenly over the window, make the
    // median: enough for a noise level to some 15%, at a small part of the
    // inversion's cost.
    const double step = 1 / (static_cast<double>(N) * dt);
    const double bins = std::floor((high - low) / step) + 1;
    const std::size_t all = bins >= 1 && bins < 1e7 ? static_cast<std::size_t>(bins) : 1;
    const std::size_t B = std::min(all, noise_bins);
    std::vector<double> power(B);
    for (std::size_t q = 0; q < B; ++q) {
        const double f = low + static_cast<double>(q * all / B) * step;
        const Complex turn = std::polar(1.0, 2 * std::numbers::pi * f * dt);
        Complex sum(0, 0), p(1, 0);
        for (Eigen::Index n = 0; n < N; ++n) {
            sum += weight[static_cast<std::size_t>(n)] * mul(residual(n), p);
            p = mul(p, turn);
        }
        power[q] = std::norm(sum) / weights;
    }
    std::nth_element(power.begin(), power.begin() + static_cast<std::ptrdiff_t>(B / 2), power.end());
    out.noise = power[B / 2] / std::numbers::ln2;
    return out;
}

}  // namespace

std::vector<Resonance> genuine(std::span<const Complex> samples, double dt, double low, double high,
                               std::span<const Resonance> found, double max_error) {
    return judge(samples, dt, low, high, found, max_error).modes;
}

error::Result<Judged> modes_of(std::span<const Complex> samples, double dt, double low, double high, double peak) {
    TAV_TRY(found, harmonic_inversion(samples, dt, low, high));
    Judged out = judge(samples, dt, low, high, *found, max_error);
    // A brief mode whose eigenpair's error lies between `max_error` and
    // `brief_max_error` is a candidate when it holds on other bases: the
    // inversions on bases denser by the `confirming_densities` each give
    // an eigenvalue within `confirm_share` of its width in frequency and
    // of its decay in decay. The candidates are then judged again, those
    // eigenpairs among them.
    const double length = static_cast<double>(samples.size());
    const auto brief_doubt = [&](const Resonance& r) {
        return r.error >= max_error && r.error < brief_max_error && r.decay * dt * length >= 1 &&
               std::numbers::pi * r.frequency >= min_q * r.decay;
    };
    if (std::any_of(found->begin(), found->end(), brief_doubt)) {
        // 1: no brief doubt; 0: a brief doubt, so far confirmed; 2: refuted.
        std::vector<char> held(found->size(), 1);
        for (std::size_t k = 0; k < found->size(); ++k) held[k] = !brief_doubt((*found)[k]);
        for (double density : confirming_densities) {
            // A denser basis beyond the limit confirms nothing.
            const auto other = inversion(samples, dt, low, high, density);
            for (std::size_t k = 0; k < found->size(); ++k) {
                if (held[k]) continue;
                if (!other) {
                    held[k] = 2;
                    continue;
                }
                const Resonance& r = (*found)[k];
                const bool seen = std::any_of(other->begin(), other->end(), [&](const Resonance& x) {
                    return x.error < brief_max_error &&
                           std::abs(x.frequency - r.frequency) <= confirm_share * r.decay / std::numbers::pi &&
                           std::abs(x.decay - r.decay) <= confirm_share * r.decay;
                });
                if (!seen) held[k] = 2;
            }
        }
        // The eigenpairs of small error, and the brief ones confirmed.
        std::vector<Resonance> confirmed;
        bool any = false;
        for (std::size_t k = 0; k < found->size(); ++k) {
            const Resonance& r = (*found)[k];
            if (held[k] == 0) any = true;
            if (held[k] == 0 || (held[k] == 1 && r.error < max_error)) confirmed.push_back(r);
        }
        // The new judgement stands only when it keeps one of them.
        if (any) {
            Judged again = judge(samples, dt, low, high, confirmed, brief_max_error);
            if (std::any_of(again.modes.begin(), again.modes.end(),
                            [](const Resonance& r) { return r.error >= max_error; }))
                out = std::move(again);
        }
    }
    // Amplitudes at the record's round-off are no modes.
    const auto at_round_off = [&](const Resonance& r) { return !(std::abs(r.amplitude) > round_off * peak); };
    std::erase_if(out.modes, at_round_off);
    const std::size_t head = brief_samples;
    if (samples.size() < 2 * head) return out;
    TAV_TRY(early, harmonic_inversion(samples.first(head), dt, low, high));
    const std::size_t whole = out.modes.size();
    for (const Resonance& r : judge(samples.first(head), dt, low, high, *early, max_error).modes) {
        if (!(r.decay * dt * static_cast<double>(head) >= 1) || at_round_off(r)) continue;
        const bool seen = std::any_of(out.modes.begin(), out.modes.begin() + static_cast<std::ptrdiff_t>(whole),
                                      [&](const Resonance& m) {
                                          return alike(m, r) && std::abs(m.frequency - r.frequency) <=
                                                                    (m.decay + r.decay) / (4 * std::numbers::pi);
                                      });
        if (!seen) out.modes.push_back(r);
    }
    // With brief modes beside them, the whole series' modes are fitted
    // again, all at once: one that stood in for a brief mode (a fit of the
    // broad mode's start, within its width, that the whole series' own
    // eigenpair for it lost) then gives its amplitude back, and one left
    // below the noise's floor is dropped.
    if (out.modes.size() > whole) {
        const Fit again = fit(samples, dt, low, high, out.modes);
        const double count = static_cast<double>(samples.size());
        std::vector<char> keep(out.modes.size(), 1);
        for (std::size_t k = 0; k < whole; ++k) {
            const double rate = 2 * out.modes[k].decay * dt;
            const double sum = rate == 0 ? count : std::expm1(-rate * count) / std::expm1(-rate);
            keep[k] = std::norm(again.amplitudes[k]) >= min_snr * min_snr * again.noise / sum;
        }
        std::vector<Resonance> kept;
        for (std::size_t k = 0; k < out.modes.size(); ++k)
            if (keep[k]) kept.push_back(out.modes[k]);
        out.modes = std::move(kept);
    }
    std::stable_sort(out.modes.begin(), out.modes.end(), [](const Resonance& x, const Resonance& y) {
        return std::strong_order(x.frequency, y.frequency) < 0;
    });
    return out;
}

error::Result<std::vector<double>> half_disagreement(std::span<const Complex> samples, double dt, double low,
                                                     double high, std::span<const Resonance> modes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(modes.size(), nan);
    const std::size_t half = samples.size() / 2;
    if (half < min_half) return out;
    const double span = static_cast<double>(half) * dt;
    bool any = false;
    for (const Resonance& r : modes) any = any || (r.decay > 0 && r.decay * span < 1);
    if (!any) return out;
    // Each half's eigenpairs of small error that decay: a mode the whole
    // series keeps may fail a half's tests of noise (the residual of two
    // modes it cannot part is no noise) and still be fitted there.
    std::array<std::vector<Resonance>, 2> halves;
    for (std::size_t h = 0; h < 2; ++h) {
        const auto part = samples.subspan(h * half, half);
        TAV_TRY(found, harmonic_inversion(part, dt, low, high));
        for (const Resonance& x : *found)
            if (x.error < max_error && x.decay > 0) halves[h].push_back(x);
    }
    for (std::size_t k = 0; k < modes.size(); ++k) {
        const Resonance& r = modes[k];
        if (!(r.decay > 0 && r.decay * span < 1)) continue;
        // A half cannot part it from a neighbour that the whole parts.
        const auto near = [&](const Resonance& m) {
            return std::abs(m.frequency - r.frequency) <= (m.decay + r.decay) / (4 * std::numbers::pi) + 1 / span;
        };
        if (std::count_if(modes.begin(), modes.end(), near) > 1) continue;
        std::array<double, 2> decay{nan, nan};
        for (std::size_t h = 0; h < 2; ++h) {
            double best = INFINITY;
            for (const Resonance& m : halves[h]) {
                const double gap = std::abs(m.frequency - r.frequency);
                const double reach = (m.decay + r.decay) / (4 * std::numbers::pi) + 1 / span;
                if (gap <= reach && gap < best) best = gap, decay[h] = m.decay;
            }
        }
        if (std::isnan(decay[0]) || std::isnan(decay[1])) {
            out[k] = INFINITY;
            continue;
        }
        // The whole's decay beyond both halves' (a blend of modes the
        // halves cannot part falls differently over the whole than over
        // either half), or the halves' own spread when it is a good part
        // of the decay (noise blurs it).
        const double lo = std::min(decay[0], decay[1]), hi = std::max(decay[0], decay[1]);
        const double beyond = std::max({lo - r.decay, r.decay - hi, 0.0});
        out[k] = hi - lo > blurred_share * r.decay ? std::max(beyond, hi - lo) : beyond;
    }
    return out;
}

double decay_spread(double noise, const Resonance& r, std::size_t samples, double dt) {
    const double n = static_cast<double>(samples), a = std::abs(r.amplitude);
    if (!(n > 0) || !(a > 0)) return std::numeric_limits<double>::infinity();
    return 20 * (std::sqrt(noise) / a) / (std::sqrt(n) * n * dt);
}

Judged judge(std::span<const Complex> samples, double dt, double low, double high, std::span<const Resonance> found,
             double max_error) {
    // prefix[n]: the series' energy in its first n samples.
    std::vector<double> prefix(samples.size() + 1, 0.0);
    for (std::size_t n = 0; n < samples.size(); ++n) prefix[n + 1] = prefix[n] + std::norm(samples[n]);
    const double energy = prefix.back();
    const double count = static_cast<double>(samples.size());
    // The candidates: small error, decaying or undamped, one eigenvalue a
    // mode (the one of smaller error).
    std::vector<Resonance> candidates;
    for (Resonance r : found) {
        // A mode that neither decays nor grows over the series but for
        // round-off (a lossless Bloch mode) is undamped.
        if (std::abs(r.decay) * dt * count <= undamped) r.decay = 0;
        if (!(r.error < max_error) || !(r.decay >= 0)) continue;
        // Too broad to ring: nothing of a mode of the band.
        if (r.decay > 0 && !(std::numbers::pi * r.frequency >= min_q * r.decay)) continue;
        const auto twin = std::find_if(candidates.begin(), candidates.end(),
                                       [&](const Resonance& c) { return same_mode(c, r, dt); });
        if (twin == candidates.end()) candidates.push_back(r);
        else if (r.error < twin->error) *twin = r;
    }
    const Fit fitted = fit(samples, dt, low, high, candidates);
    std::vector<Resonance> out;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        Resonance r = candidates[k];
        // Σ_(n<L) |d·u^n|² = |d|²·(1 − |u|^(2L))/(1 − |u|²) with |u| = e^(−γ·dt),
        // L when undamped.
        const double rate = 2 * r.decay * dt;
        const auto sum = [&](double span) { return rate == 0 ? span : std::expm1(-rate * span) / std::expm1(-rate); };
        // Its energy e-folding span, in samples, within the series.
        const double span = rate == 0 ? count : std::clamp(std::ceil(1 / rate), 1.0, count);
        const double local = prefix[static_cast<std::size_t>(span)];
        const auto holds = [&](Complex d) { return std::norm(d) * sum(span) <= 2 * local; };
        // Both amplitudes, the inversion's and the fitted one, stand above
        // their spread √(noise/Σ_n |u|^(2n)): a fit of noise has a small
        // inversion amplitude (though the fit may lend it a mode missing
        // from the candidates), a spurious damped pair a small fitted one.
        const double floor = min_snr * min_snr * fitted.noise / sum(count);
        if (!(std::min(std::norm(r.amplitude), std::norm(fitted.amplitudes[k])) >= floor)) continue;
        // The inversion's amplitude is taken unless it claims more than the
        // series holds.
        if (!holds(r.amplitude)) {
            if (!holds(fitted.amplitudes[k])) continue;
            r.amplitude = fitted.amplitudes[k];
        }
        if (!(std::norm(r.amplitude) * sum(count) >= min_share * energy)) continue;
        out.push_back(r);
    }
    return Judged{std::move(out), fitted.noise};
}

}  // namespace fdtd::harmonic

// src/fdtd/harminv.hpp — harmonic inversion of a complex time series by
// filter diagonalisation: the damped exponentials c_n ≈ Σ_k d_k·u_k^n with
// u_k = exp(−i·2π·f_k·dt − γ_k·dt) inside a frequency window.
//
// Units: dt in µm/c, frequencies in c/µm, decay rates in 1/(µm/c).
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace fdtd::harmonic {

using Complex = std::complex<double>;

// One resonance: amplitude d_k at sample 0, frequency, decay rate of the
// amplitude (positive when decaying) and the eigenpair's relative residual.
struct Resonance {
    Complex amplitude{0, 0};
    double frequency = 0;
    double decay = 0;
    double error = 0;
};

// The largest basis the inversion takes over its window. The window is
// solved in pieces of a few dozen points, so memory does not grow as the
// square of the basis; the limit bounds the O(N·J) sums and the size of the
// list returned. Its refusal quotes what the inversion would hold: every
// point's sums, one piece's matrices and the list returned.
inline constexpr std::size_t max_basis = 2048;

// The matrix element U_p(z, w) = Σ_{n,m=0..M} z^(−n)·w^(−m)·c_(n+m+p) in
// closed form. Needs p + 2M < samples.size().
Complex element(std::span<const Complex> samples, std::size_t M, std::size_t p, Complex z, Complex w);

// The resonances with frequencies in [low, high], sorted by frequency.
error::Result<std::vector<Resonance>> harmonic_inversion(std::span<const Complex> samples, double dt, double low,
                                                         double high);

// The relative error below which a resonance may be a real mode: the
// modes of a clean series come out with errors of 1e-6 and less, while
// spurious eigenpairs reach down to about 1e-3.
inline constexpr double max_error = 1e-3;
// The change of amplitude over the whole series, |γ|·N·dt, below which a
// resonance counts as undamped (its decay set to 0).
inline constexpr double undamped = 1e-9;
// The share of the series' energy below which a resonance is taken for a
// fit of noise or round-off.
inline constexpr double min_share = 1e-6;
// The least ratio of a resonance's amplitude to the spread that the noise
// of the series gives it: fits of noise reach some 5, while a mode that
// rings for a few periods above the noise stands far higher, whatever its
// quality factor.
inline constexpr double min_snr = 10;

// The resonances of `found` (the inversion of `samples` at the step dt over
// the window low to high, c/µm) that are real modes of the series, judged
// each on the evidence of the series: a relative error below `max_error`,
// a positive decay or none (within `undamped`, written as 0), an energy
// Σ_n |d·u^n|² over the samples of at least `min_share` of the series'
// Σ_n |c_n|², and, over the span in which its energy falls by e, at most
// twice what the series holds there, and an amplitude at least `min_snr`
// times the spread that the noise gives it. Spurious strongly damped
// eigenpairs, whose amplitudes come out inflated (by many orders of
// magnitude at worst), claim more energy early on than the series has
// however small their error; fits of noise stand no higher than the noise.
//
// The amplitudes are also fitted to the series by least squares, all the
// candidates' exponentials at once; the noise is what that fit leaves
// inside the window (the median of its periodogram there), and a
// resonance's spread is that noise over √(Σ_n |u|^(2n)). Both amplitudes,
// the inversion's and the fitted one, must stand `min_snr` times above it:
// a fit of noise has a small inversion amplitude, a spurious damped pair a
// small fitted one. A mode that dies out long before the series ends can
// come out of the inversion with the right frequency and decay but an
// amplitude inflated by the noise of the samples after it: it is then
// judged, and reported, with the fitted amplitude. A mode of Q 20 that the
// series shows above its noise is kept; one below `min_q` is not. Two
// eigenvalues of decays within a factor of 2 and closer than a twentieth
// of their width are one mode, kept once (the one of smaller error); a
// narrow mode within a broad one's width is a mode beside it.
// The order of `found` is kept.
std::vector<Resonance> genuine(std::span<const Complex> samples, double dt, double low, double high,
                               std::span<const Resonance> found, double max_error);

// `genuine`'s modes, and the noise per sample, E|r_n|², that its fit of
// them leaves inside the window (0 when the fit leaves none).
struct Judged {
    std::vector<Resonance> modes;
    double noise = 0;
};
Judged judge(std::span<const Complex> samples, double dt, double low, double high, std::span<const Resonance> found,
             double max_error);

// The least quality factor of a mode: one of lower Q falls by e within
// less than two periods and rings not at all; what comes out of a series
// so broad is the remains of the pulse or of the field on its way out.
inline constexpr double min_q = 5;
// The amplitude, against the largest value the record holds (the pulse's
// passage included), below which a resonance is round-off of the field.
inline constexpr double round_off = 1e-9;

// The modes of a series: `judge` of its inversion over the window, and
// beside them the modes that die out within its first `brief_samples`
// samples, as `judge` finds them in those samples alone. Over a long
// series such a mode's eigenpair is fitted against the noise that follows
// it, its error grows with the series' length and it can be lost; in the
// first samples it stands clear. A mode of the head is added when its
// amplitude falls by e or more within it (a longer-lived one is the whole
// series' to judge) and no mode of the whole series of a decay within a
// factor of 2 of its own lies within the mean of their half-widths γ/(2π)
// of it. Before that, a brief mode of the whole series whose error lies
// between `max_error` and `brief_max_error` is judged beside the others
// when bases of other densities confirm it (below). The whole series' modes keep their
// values; the list is by frequency; `noise` is the whole series'.
inline constexpr std::size_t brief_samples = 512;
// The error cap of a brief mode (one whose amplitude falls by e or more
// within the series): its eigenpair is fitted against the noise that
// follows it, and comes out with errors of a few 1e-3 (a mode of Q 20
// beside a pair of Q 2000 within its width, over 900 samples). Such an
// eigenpair is kept only when the inversions on bases denser by each of
// `confirming_densities` give an eigenvalue of error below this cap
// within `confirm_share` of its width γ/π in frequency and of its decay
// in decay: a real mode does not depend on the basis (its decay holds to
// about 1%), a fit of noise or of modes the series cannot part moves by
// 5 to 20%.
inline constexpr double brief_max_error = 1e-2;
inline constexpr std::array<double, 2> confirming_densities = {1.5, 2};
inline constexpr double confirm_share = 0.03;
// A mode whose amplitude is not above `round_off` times `peak` (the
// largest |value| of the record the series comes from; 0 for none) is left
// out: it is round-off.
error::Result<Judged> modes_of(std::span<const Complex> samples, double dt, double low, double high,
                               double peak = 0);

// The spread that noise of `noise` per sample (E|r_n|²) gives the decay rate
// of a resonance that rings through `samples` samples dt apart:
// 20·η/(√N·T), η = √noise/|d| the noise against the resonance's amplitude,
// T = N·dt the span (measured on series of known modes under noise; a mode
// that dies out early is known less well, but by far more than it falls).
// Infinite for a zero amplitude or an empty series.
double decay_spread(double noise, const Resonance& r, std::size_t samples, double dt);
// How far each of `modes` (of the series, as `modes_of` gives them) can
// be trusted, on the series' own evidence: the decay rates that its first
// half, its second half and the whole give the mode, at most this far
// apart (the halves' eigenpairs of error below `max_error` that decay, the
// one nearest the mode within the mean of their half-widths γ/(2π) and
// the half's resolution 1/(N·dt/2)). A mode that rings alone falls alike
// over any part of the series, whatever its Q; one whose decay the noise
// blurs, or that is two modes the series cannot part, does not. NaN for a
// mode that falls by e or more within a half (its fall resolves it) or is
// undamped, for one with another of `modes` within that reach (a half
// cannot part them), and for every mode of a series of fewer than
// 2·`min_half` samples; infinite for one that a half does not show.
inline constexpr std::size_t min_half = 64;
error::Result<std::vector<double>> half_disagreement(std::span<const Complex> samples, double dt, double low,
                                                     double high, std::span<const Resonance> modes);
// A mode whose decays disagree by more than this share of its decay has a
// Q the run does not pin down: a ring's mode alone at its probe agrees to
// 0.1% over 300 µm/c, the blend of two modes 0.1 nm apart (Q 1743 and
// 1687, 1602 blended) differs by 4.4%.
inline constexpr double stable_share = 0.01;
// The share of its decay above which the halves' own spread counts: below
// it, a mode under noise spreads over the halves by some 5 times more than
// its decay over the whole is off.
inline constexpr double blurred_share = 0.3;

// A decay below this many times its spread is not resolved: the series
// cannot tell it from a slower one, and the Q that comes of it is a lower
// bound (a decay within the spread comes out as the spread itself). One
// spread, not more: in a short run the noise level comes from few bins,
// and a ring's mode whose Q two runs agree on to 0.1% stood at half a
// spread.
inline constexpr double resolved_spreads = 1;

}  // namespace fdtd::harmonic

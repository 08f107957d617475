// A running DFT at one frequency of the fields of a simulation, kept by the
// tests: after each step E adds E(n·dt)·e^(iω·n·dt)·dt and H adds
// H(n·dt − dt/2)·e^(iω·(n·dt − dt/2))·dt. The waveform's own sum at the E
// (or H) times turns the sums into the phasors of E(t) = Re(Ê·s(t)).
#pragma once

#include <complex>
#include <vector>

#include "fdtd/simulation.hpp"

namespace fdtd_test {

struct RunningDft {
    double omega = 0;
    fdtd::Waveform waveform;
    std::array<std::vector<std::complex<double>>, 3> e, h;
    std::complex<double> se{0, 0}, sh{0, 0};

    RunningDft(const fdtd::Simulation& s, double frequency, const fdtd::Waveform& w)
        : omega(2 * 3.141592653589793 * frequency), waveform(w) {
        for (auto& v : e) v.assign(s.cells(), {0, 0});
        for (auto& v : h) v.assign(s.cells(), {0, 0});
    }

    // After a completed step.
    void add(const fdtd::Simulation& s) {
        const double te = static_cast<double>(s.steps) * s.dt;
        const double th = te - s.dt / 2;
        const std::complex<double> pe = std::polar(s.dt, omega * te), ph = std::polar(s.dt, omega * th);
        se += waveform.complex_at(te) * pe;
        sh += waveform.complex_at(th) * ph;
        for (unsigned c = 0; c < 3; ++c)
            for (std::size_t m = 0; m < s.cells(); ++m) {
                e[c][m] += s.e[c][m] * pe;
                h[c][m] += s.h[c][m] * ph;
            }
    }
    // The phasors Ê and Ĥ at a component and cell.
    std::complex<double> E(unsigned c, std::size_t m) const { return 2.0 * e[c][m] / se; }
    std::complex<double> H(unsigned c, std::size_t m) const { return 2.0 * h[c][m] / sh; }
};

}  // namespace fdtd_test

// src/mode/slab.hpp — the guided modes of a three-layer dielectric slab.
//
// A core of thickness d (0 ≤ x ≤ d) between a lower (x < 0) and an upper
// (x > d) half-space. Every guided TE or TM mode is found by bisection on the
// transcendental dispersion relation d·κ − atan(g_b/κ) − atan(g_a/κ) = m·π,
// and its field profile is a closed form in cosines, sines and exponentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "mode/polarization.hpp"

namespace mode::slab {

struct Slab {
    double below = 0;      // index of the lower half-space
    double core = 0;       // index of the core
    double above = 0;      // index of the upper half-space
    double thickness = 0;  // core thickness d (µm)

    // Fails with `InvalidValue` "slab": indices not finite and ≥ 1, a core
    // not strictly above both claddings, a thickness not positive and finite.
    static error::Result<Slab> make(double below, double core, double above, double thickness);

    // Every guided mode of one polarization at the vacuum wavelength (µm),
    // fundamental first (effective index decreasing); possibly none. The
    // wavelength is not checked here.
    std::vector<struct SlabMode> modes(Polarization polarization, double wavelength) const;
    // The same, asking `until` (none: never) once per `roots_per_question`
    // roots sought, before each such run of roots: stopped once it has
    // answered true.
    halt::Outcome<std::vector<struct SlabMode>> modes_until(Polarization polarization, double wavelength,
                                                            const halt::Ask& until) const;
    // The fundamental mode alone (the first of `modes`, the same bits), or
    // none: its work does not grow with the number of modes the slab guides.
    std::optional<struct SlabMode> fundamental(Polarization polarization, double wavelength) const;
    // How many modes `modes` returns, from the phase at cutoff alone (no
    // root is sought): about k0·d·√(core² − r²)/π + 1, r the larger
    // cladding. Saturates at the largest count (an infinite or huge phase).
    std::uint64_t mode_count(Polarization polarization, double wavelength) const;
};

// Roots sought between two questions of `Slab::modes_until`: each is a
// bisection to the last bit (about 60 evaluations of the phase); the span
// between questions is what the slab_modes kind of
// bench/py_interrupt_latency.py measures.
inline constexpr std::size_t roots_per_question = 256;

struct SlabMode {
    Slab slab;
    std::size_t order = 0;        // m, 0 = fundamental
    double effective_index = 0;   // between max(below, above) and core
    double kappa = 0;             // transverse wavenumber in the core (1/µm)
    double gamma_below = 0;       // decay rate below (1/µm)
    double gamma_above = 0;       // decay rate above (1/µm)
    Polarization polarization = Polarization::Te;

    // The unnormalised field profile at x (µm from the lower face of the
    // core): Ey for TE (1 at x = 0), Hy for TM.
    double profile(double x) const;
};

}  // namespace mode::slab

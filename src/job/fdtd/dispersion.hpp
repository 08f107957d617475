// src/job/fdtd/dispersion.hpp — an fdtd job's dispersive media: the task's
// `dispersion` key, the fit of each medium over the pulse's band and the
// groups of the engine's dispersive update built from them.
//
// With "frozen" (the default) every index is taken at the job's wavelength
// and held over the whole pulse. With "fit" each medium of the stack (3-D:
// each material; 2-D: each column's slab mode index squared) is sampled
// across the band and fitted by one or two lossless Lorentz poles (fdtd::media),
// and every E value of the grid steps with a pole fitted to its own
// permittivity across the band (a cell cut by an interface mixes its media
// as the sampling averages them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "fdtd/media.hpp"
#include "fdtd/simulation.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "job/fdtd/setup.hpp"

namespace job::fdtd {

// The worst index error a medium's fit may leave over the band.
inline constexpr double max_fit_error = 1e-4;
// The wavelengths each medium is sampled at for its fit, and each cell for
// its own.
inline constexpr std::size_t medium_samples = 9;
inline constexpr std::size_t cell_samples = 5;

// Whether the task asks for dispersive media: none or "frozen" → false,
// "fit" → true; any other text is a task error.
error::Result<bool> fits_dispersion(const FdtdTask& task);

// The band the fits cover, µm: the pulse's half-power band (its centre
// plus or minus half its half-power width), which covers the spectrum;
// shortest first.
Pair fit_band(const Setup& setup);

// One medium's fit.
struct MediumFit {
    std::string name;          // the material, or the column ("the column of Si")
    ::fdtd::media::LorentzFit fit;
};

// Every medium of the stack fitted over the band; a task error naming the
// medium, the band and the error when a band leaves a material's range or
// a fit misses max_fit_error.
error::Result<std::vector<MediumFit>> fit_media(const Setup& setup);

// The bytes the dispersive media add to a run of this set-up (every E
// value an entry of one pole, the twin's too, and the samples the build
// holds); 0 for a frozen run; none when the count overflows.
std::optional<std::uint64_t> dispersion_bytes(const Setup& setup);

// Builds the groups of `sim` (and of its Bloch twin): one per resonance of
// `fits`, each E value of the grid (but those held at zero) in the group
// whose resonance fits its own samples best. Asks `until` while sampling:
// stopped once it answers true.
halt::Outcome<void> make_dispersive(::fdtd::Simulation& sim, const Setup& setup,
                                    const std::vector<MediumFit>& fits, const halt::Ask& until);

// The solver event's rows for the fits: the permittivity row's text and one
// row per medium.
std::string fit_permittivity_text(const Setup& setup);
std::vector<std::pair<std::string, std::string>> fit_rows(const Setup& setup, const std::vector<MediumFit>& fits);

}  // namespace job::fdtd

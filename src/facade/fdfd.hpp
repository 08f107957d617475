// src/facade/fdfd.hpp — an "fdfd" job's S-parameters as values, without a
// run folder.
//
//     auto r = facade::fdfd_s_parameters(facade::JobSource::from_path("guide.toml"), std::nullopt,
//                                        run::Stop::make());
//     // r->s[(k·n + i)·n + j]: S at wavelength k, row i, column j
#pragma once

#include <array>
#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "facade/job.hpp"
#include "halt/outcome.hpp"
#include "run/stop.hpp"

namespace facade {

struct SParameters {
    std::vector<std::string> ports;           // n names, in task order
    std::vector<double> wavelength_um;        // nλ, in the order solved
    std::vector<std::complex<double>> s;      // nλ·n·n, as facade::Spectrum lays them out
    std::vector<double> effective_index;      // nλ·n: port p at wavelength k at k·n + p
    std::string polarization;                 // "te" or "tm"
    std::array<double, 2> cell_um{};          // the grid's cell (dx, dy)
};

// "wavelength" for more wavelengths than an fdfd sweep may have; asked
// before the list is copied.
error::Result<void> check_fdfd_wavelengths(std::size_t count);

// Loads the job and solves its device at `wavelengths` (exactly those, even
// none), or at the job's own wavelengths without a list. Writes nothing.
// Stopped once the stop token has fired (asked before each chunk of
// wavelengths and between the fronts of every factorization).
halt::Outcome<SParameters> fdfd_s_parameters(const JobSource& source,
                                             const std::optional<std::vector<double>>& wavelengths,
                                             const run::Stop& stop);

}  // namespace facade

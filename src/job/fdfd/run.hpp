// src/job/fdfd/run.hpp — an "fdfd" job run into its events log, its dry run,
// and its S-parameters as values.
//
// The run records, after the dispatcher's "started":
//     scene           the window without the PMLs and two cells more
//     solver          grid, step, unknowns and six details (the last names
//                     the direct solver, settled once for the whole job)
//     sweep           with a sweep
//   then for each wavelength, in order:
//     s_parameters    the port names, their effective indices, S by rows
//     field           at the field point: |F|² from port 1, normalised to 1
//     sweep_field     with a sweep: the same coarsened, three decimals
//     solve_error     "linear residual" of the field solve
//     solve_error     "reciprocity", max |S_ij − S_ji|, with two ports or more
// The first wavelength is solved alone; the others in chunks on the pool,
// each reusing the first solver's symbolic analysis, and recorded in order.
// A stop is honoured before the first wavelength, between chunks and inside
// every wavelength's solve (between its factorization's fronts, before its
// ports' solves and before its field solve); a point it cuts short is not
// recorded.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/auto.hpp"
#include "backend/choice.hpp"
#include "error/error.hpp"
#include "fdfd/direct.hpp"
#include "halt/ask.hpp"
#include "job/event.hpp"
#include "job/fdfd/device.hpp"
#include "mode/polarization.hpp"
#include "raster/raster.hpp"
#include "run/job.hpp"
#include "run/run.hpp"
#include "run/stop.hpp"

namespace job::fdfd {

// Runs the job into the open run (called by `job::execute`).
error::Result<void> run(const run::Job& job, run::Run& run, const run::Stop& stop);

// The dry run: the device, the grid and its PMLs, every port's place, no
// two ports facing away from each other (`check_facing`), the materials at
// `wavelength_um` and the sweep's ends, the memory, and every port's mode
// found guided at the first and last wavelength solved (each on a strip of
// five columns about its line; the device is not solved).
// It ends early, passing, once `until` (when set) answers true while the
// task is read or its shapes drawn.
// `notes`, when given, gets what the run would record of a port whose
// window's walls clip its mode (its measure, " = " and the share, the
// largest at the two wavelengths checked).
error::Result<void> check(const run::Job& job, const halt::Ask& until = {}, std::vector<std::string>* notes = nullptr);

// The scene of the device: the field window (the grid without the PMLs and
// two cells more, where the grid is large enough), the device layer's z
// range widened by 1 µm, and `wavelength_um`.
error::Result<Scene> scene_of(const Device& device, const stack::Structure& structure);

// The field window of a grid: `margin` cells off each end of an axis when
// the axis is longer than twice the margin, else none.
struct Window {
    std::size_t nx = 0, ny = 0;  // cells
    std::size_t mx = 0, my = 0;  // cells left off at each end
    double dx = 0, dy = 0;
    double x0 = 0, y0 = 0;       // the window's corner
};
Window field_window(const ::fdfd::Grid2d& grid, std::uint64_t pml);

// Intensities of the field window (row after row, nx per row) averaged over
// `factor` × `factor` blocks (the ragged ends dropped), normalised to the
// largest and rounded to three decimals. factor ≥ 1.
raster::Raster coarse(const std::vector<double>& values, const Window& window, std::size_t factor);
// The smallest factor in 2 … m − 1 (m the window's smaller side) that keeps
// the coarse fields of `points` points within 5,000,000 values, else
// max(m, 1).
std::size_t coarsening(const Window& window, std::uint64_t points);
// The peak bytes of solving the device at `wavelengths` wavelengths: the
// first wavelength's solver, kept for its analysis, beside a chunk of solves
// at once (`chunk_of`); each solve with its port excitations and the field's
// in flight.
std::uint64_t peak_bytes(const Device& device, std::size_t wavelengths);
// "fdfd" when the machine's memory can't hold `peak_bytes`, saying both.
error::Result<void> check_memory(const Device& device, std::size_t wavelengths);

// Wavelengths solved at once: max(1, min(⌊8e9 / max(5000·cells, 1)⌋, threads)).
std::size_t chunk_of(std::size_t nx, std::size_t ny, std::size_t threads);
// The index of the wavelength nearest `field_um` (the lowest on a tie), or 0.
std::size_t field_point(const std::vector<double>& wavelengths, const std::optional<double>& field_um);

// The direct solver a job settles on before its first solve, and the note
// of its "direct solver" detail.
struct Settled {
    backend::Choice choice;
    std::string note;
};
// A named choice (or the own backend) as it is; an automatic one by the
// decision for the problem {"fdfd2d", unknowns, symmetric}.
error::Result<Settled> settle(const backend::Choice& choice, std::size_t unknowns);
// An automatic decision: its backend when it can be had, else the own one,
// saying why.
error::Result<Settled> settle_decision(const backend::auto_choice::Decision& decision);

// The S-parameters of an fdfd job over wavelengths, as values.
struct SParameterSweep {
    std::vector<std::string> ports;
    std::vector<double> wavelength_um;
    std::vector<Matrix> s;                             // one per wavelength
    std::vector<std::vector<double>> effective_index;  // per wavelength, per port: Re β / k0
    Pair cell_um{};                                    // (dx, dy)
    mode::Polarization polarization = mode::Polarization::Te;
    std::vector<std::size_t> columns;                  // per wavelength: the plane's slab solves
};

// "wavelength" for a list of more wavelengths than a sweep may have
// (`max_sweep_points`): each is a factorization of its own.
error::Result<void> check_wavelength_count(std::size_t count);

// With `wavelengths`, exactly those (even none, at most `max_sweep_points`);
// else the sweep's or `wavelength_um`. Nothing is written; the first failing
// wavelength in list order decides the error. `until`, when set, is asked
// before each chunk of wavelengths and inside each wavelength's solve; once
// it answers true the call is stopped.
halt::Outcome<SParameterSweep> fdfd_s_parameters(const run::Job& job, const std::optional<std::vector<double>>& wavelengths,
                                                 const halt::Ask& until = {});
// The same for a built device, the first wavelength factorized with `first`
// when given (else by the device's choice).
halt::Outcome<SParameterSweep> s_parameter_sweep(const Device& device, std::vector<double> wavelengths,
                                                 std::optional<::fdfd::direct::Plan> first = std::nullopt,
                                                 const halt::Ask& until = {});

}  // namespace job::fdfd

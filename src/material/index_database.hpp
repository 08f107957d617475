// src/material/index_database.hpp — the numbered dispersion formulas of the
// public refractive-index database.
//
// The database publishes most dispersion data as one of nine numbered
// formulas with coefficients C1, C2, …; a model copied from it (number and
// coefficients as printed) is evaluated here unchanged.
#pragma once

#include <cstdint>
#include <span>

namespace material::index_database {

// The relative permittivity ε = n² of formula `number` at the vacuum
// wavelength λ (µm). Coefficients beyond the list count as 0; a term whose
// leading coefficient is exactly 0 is skipped; an unknown number gives NaN.
// Never fails and never allocates.
double formula(std::uint8_t number, std::span<const double> coefficients, double wavelength_um);

}  // namespace material::index_database

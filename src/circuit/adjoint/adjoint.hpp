// src/circuit/adjoint/adjoint.hpp — derivatives of a compiled circuit by the
// adjoint method, and of a component by finite differences when it gives
// none of its own.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "circuit/solve/circuit.hpp"

namespace circuit::adjoint {

// Y with Aᵀ·Y = G (plain transpose), with one step of refinement; G is P × E
// by rows.
error::Result<std::vector<Complex>> transposed(const solve::SolvedSystem& solved, std::span<const Complex> g,
                                               std::size_t columns);

// One n × n derivative per value: the component's own, or finite
// differences of its S-matrix when it gives none.
error::Result<std::vector<SMatrix>> derivatives(const Component& component, std::span<const double> values,
                                                units::Wavelength wavelength, std::string_view instance);

// dS/d values[index] by a four-point central or five-point one-sided
// stencil that stays inside the parameter's range.
error::Result<SMatrix> finite_difference(const Component& component, std::span<const double> values,
                                         std::size_t index, units::Wavelength wavelength);

}  // namespace circuit::adjoint

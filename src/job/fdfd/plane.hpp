// src/job/fdfd/plane.hpp — the permittivity of the device plane by the
// effective-index method.
//
// Every point (x, y) of the plane stands for the vertical column of
// materials through the device layer; the column becomes the effective
// index n of its three-layer slab's fundamental mode (job/slab_index.hpp), and
// the point's permittivity is n². Two points have the same column when the
// same layers' shapes contain them (their layer signature), so the plane
// solves one slab per distinct signature met at the cell centres, once, and
// afterwards answers every sample by looking its signature up. A sample
// whose signature no centre showed (a shape edge, a shape between centres)
// takes the corner cell's index, the table's first entry.
//
//     auto plane = job::fdfd::Plane::make(structure, {2.0, 2.22}, mode::Polarization::Te, grid, 1.55);
//     fdfd::Permittivity eps = job::fdfd::permittivity(std::move(*plane));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "fdfd/fdfd.hpp"
#include "job/event.hpp"
#include "mode/polarization.hpp"
#include "stack/stack.hpp"

namespace job::fdfd {

class Plane {
public:
    // Builds the index table over the cell centres of the grid, row by row,
    // at the vacuum wavelength: the first material outside its range, or a
    // slab that can't be made, ends it with that error. The grid must hold
    // at least one cell.
    static error::Result<Plane> make(stack::Structure structure, const Pair& layer_z, mode::Polarization polarization,
                                     const ::fdfd::Grid2d& grid, double wavelength_um);

    // n² of the column at (x, y); never fails; safe from any thread.
    double operator()(double x, double y) const;

    // The number of distinct columns, each solved once.
    std::size_t columns() const { return indices_.size(); }
    // The effective index of the column at (x, y).
    double index_at(double x, double y) const;

private:
    explicit Plane(stack::Structure structure) : structure_(std::move(structure)) {}

    // The signature of (x, y) into `out` (words_ words).
    void signature(double x, double y, std::uint64_t* out) const;
    // The table entry of a signature, or the first entry.
    std::size_t lookup(const std::uint64_t* sig) const;

    stack::Structure structure_;
    std::size_t layers_ = 0;
    std::size_t words_ = 0;                 // 64-bit words per signature
    std::vector<std::uint64_t> signatures_; // entry e's words at e·words_
    std::vector<double> indices_;           // entry e's effective index
};

// The plane as the solver's permittivity callback (it shares the plane).
::fdfd::Permittivity permittivity(Plane plane);

}  // namespace job::fdfd

// src/facade/conformance/encode.hpp — facade results as JSON values, the
// expected results of the conformance cases.
//
// Shapes, whatever the record: a complex number is [re, im]; a flat list of
// several dimensions becomes nested arrays by its shape; an optional double
// is its number or null, the member present either way; every field of a
// record is one member, none left out and none added. Doubles stay doubles
// (a NaN or an infinity is written null where the number stands, by the
// writer); counts are integers. Members are inserted in any order: the cases
// render with members in byte order of their names.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <string>

#include "facade/fdfd.hpp"
#include "facade/material.hpp"
#include "facade/modes.hpp"
#include "facade/spectrum.hpp"
#include "json/value.hpp"

namespace facade::conformance {

// An array of the numbers, an array of the texts, in order.
json::Value numbers(std::span<const double> values);
json::Value texts(std::span<const std::string> values);

// [re, im].
json::Value complex(double re, double im);
inline json::Value complex(std::complex<double> z) { return complex(z.real(), z.imag()); }

// The values as nested arrays of the shape (row-major): with no entry or one
// entry, one array of all of them; otherwise shape[0] arrays, each nested by
// the rest of the shape. The caller passes exactly the product of the shape's
// entries (a precondition, asserted).
json::Value nested(std::span<const json::Value> values, std::span<const std::size_t> shape);
// `nested` of the [re, im] pairs.
json::Value complexes(std::span<const std::complex<double>> values, std::span<const std::size_t> shape);

json::Value vector_mode(const VectorMode& mode);
json::Value slab_mode(const SlabMode& mode);
json::Value model(const IndexModelInfo& model);
json::Value material(const MaterialInfo& material);
json::Value s_parameters(const SParameters& s);
json::Value spectrum(const Spectrum& spectrum);

}  // namespace facade::conformance

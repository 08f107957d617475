// src/facade/material.hpp — the programmatic surface over the material
// catalogue: what it holds, as plain records, and the index and group index
// of one of its materials at a list of wavelengths.
//
// A material is chosen by the catalogue key of its entry, then an index model
// (by id, or the entry's default), an axis (by name, or the model's only one)
// and the model's temperature and composition (given, or the model's
// defaults). Nothing is cached: every call builds the catalogue afresh.
#pragma once

#include <complex>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "material/catalogue/catalogue.hpp"
#include "material/material.hpp"

namespace facade {

// The caller's choices for one material; every field is optional.
struct IndexOptions {
    std::optional<std::string> model;     // index model id; absent: the entry's default
    std::optional<std::string> axis;      // "isotropic", "ordinary" or "extraordinary"
    std::optional<double> temperature_k;  // absent: the model's default
    std::optional<double> composition;    // absent: the model's default
};

// One index model of a catalogue entry as plain values.
struct IndexModelInfo {
    std::string id;
    std::string name;
    bool is_default = false;                   // the entry's default model
    std::vector<std::string> axes;             // lower-case axis names
    std::pair<double, double> range_um{};      // shortest, longest (µm)
    std::optional<double> temperature_k;       // default temperature, if the model has one
    std::optional<double> composition;         // default composition, if the model has one
    std::string accuracy;
    std::vector<std::string> sources;          // one text per cited source
};

// One catalogue entry as plain values.
struct MaterialInfo {
    std::string id;       // the entry's key
    std::string name;
    std::string formula;  // UTF-8, may hold subscript digits
    std::vector<IndexModelInfo> models;
};

// Every catalogue entry, in catalogue order.
std::vector<MaterialInfo> materials();

// One index model of `entry` as plain values.
IndexModelInfo model_info(const material::catalogue::Entry& entry, const material::catalogue::IndexModel& model);

// The material that `key` and `options` choose.
error::Result<material::Material> material(std::string_view key, const IndexOptions& options);

// The most wavelengths one index call evaluates.
inline constexpr std::size_t max_index_wavelengths = 10000000;
// "wavelength" for more than `max_index_wavelengths`; asked before the list
// is even copied.
error::Result<void> check_index_wavelengths(std::size_t count);

// n + iκ at each wavelength (µm), in input order. Fails on the first
// wavelength that is not positive and finite or lies outside the material's
// range; the material is chosen (and may fail) even for no wavelengths.
// `until`, when given, is asked once every `index_poll_wavelengths`
// wavelengths: stopped once it has answered true.
halt::Outcome<std::vector<std::complex<double>>> refractive_index(std::string_view key,
                                                                  std::span<const double> wavelengths_um,
                                                                  const IndexOptions& options,
                                                                  const halt::Ask& until = {});

// The bulk group index Re(n) − λ·Re(dn/dλ) at each wavelength (µm), with the
// same choice of material and the same checks as `refractive_index`.
halt::Outcome<std::vector<double>> group_index(std::string_view key, std::span<const double> wavelengths_um,
                                               const IndexOptions& options, const halt::Ask& until = {});

// The wavelengths evaluated between two questions of a stop.
inline constexpr std::size_t index_poll_wavelengths = std::size_t{1} << 17;

}  // namespace facade

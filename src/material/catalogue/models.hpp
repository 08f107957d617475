// src/material/catalogue/models.hpp — the published dispersion models of the
// catalogue, one function per publication.
//
// Each function turns a publication's formula and coefficients into a
// `material::Material` with its band of validity and provenance; those with a
// temperature or a composition check it first and build nothing when it is
// out of range ("{} is outside the model's range {} to {}", InvalidValue
// "temperature" or "composition"). All are pure: every call builds its texts
// and lists afresh.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "material/material.hpp"

namespace material::catalogue::models {

// The composition number of alloy names: four decimals, then trailing zeros
// and a trailing point removed (0.3 → "0.3", 1 → "1", 0.12345 → "0.1235").
std::string short_number(double v);

// AlₓGa₁₋ₓAs below the gap, x in [0, 1], T in [103, 313.15] K: a
// four-term Sellmeier in wavenumber with a temperature-dependent gap.
error::Result<Material> gehrsitz(double x, double temperature);
// GaAs, T in [294.15, 368.15] K: the two-step absorption (Pikhtin) form.
error::Result<Material> skauli(double temperature);
// AlₓGa₁₋ₓAs at room temperature, x in [0, 1]: the modified single oscillator.
error::Result<Material> afromowitz(double x);

// InP at exactly 298 K or 77 K: a one-term Sellmeier.
error::Result<Material> pettit_turner(double temperature);
// In₀.₄₉Ga₀.₅₁₋ₓAlₓP lattice matched to GaAs, x in [0, 0.51]: a single oscillator.
error::Result<Material> tanaka(double x);
// In₀.₄₉Ga₀.₅₁P below the gap: a one-term Sellmeier.
error::Result<Material> ferrini_sellmeier();
// In₀.₄₉Ga₀.₅₁P above the gap: n and κ tabulated from 1.9 to 5.5 eV.
error::Result<Material> ferrini_table();
// The provenance shared by the two InGaP models, with the given notes.
Provenance ferrini_provenance(std::string notes);
// The InGaP table as published, in increasing photon energy: E (eV), n, κ, ε₁, ε₂.
const std::array<std::array<double, 5>, 37>& ferrini_rows();

// AlₓGa₁₋ₓN films, samples 1 … 9: [ordinary] or [ordinary, extraordinary].
error::Result<std::vector<Material>> rigler_2013(std::uint8_t sample);
// AlN films, polarity index 0 (Al-polar) or 1 (N-polar): [ordinary, extraordinary].
error::Result<std::vector<Material>> rigler_2015(std::uint8_t index);

// One sample of the AlGaN films.
struct AlGaNSample {
    double x;
    std::uint8_t metal_polar;  // 1 III-metal-polar, 0 N-polar
    std::uint8_t sample;
    double a_te, b_te_nm, a_tm, b_tm_nm;  // NaN where not published
};
const std::array<AlGaNSample, 9>& rigler_2013_samples();
// The name of an AlGaN sample ("GaN" at x = 0).
std::string algan_name(double x);

// Lithium niobate at 21 °C: a three-term Sellmeier from B₁, C₁, B₂, C₂, B₃, C₃
// (Cᵢ squared resonances in µm²); `table` names the table used.
error::Result<Material> zelmon(std::string name, const std::array<double, 6>& coefficients, std::string_view table);
// Congruent lithium niobate, extraordinary, T in [293.15, 523.15] K.
error::Result<Material> jundt(double temperature);
// 5 mol% MgO lithium niobate, T in [293.15, 473.15] K (extraordinary) or
// [293.15, 373.15] K (ordinary).
error::Result<Material> gayer(bool extraordinary, double temperature);

// Corning 7980 fused silica, T in [30, 300] K.
error::Result<Material> leviton_frey(double temperature);

// Crystalline silicon, T in [293, 1600] K: n² = ε(T) + L(T)·A(T)/λ², with
// L(T) from the thermal expansion above 293 K.
error::Result<Material> li_temperature(double temperature);

// The measured thermo-optic coefficients near 1.55 µm, per kelvin, of oxide
// and of stoichiometric nitride, and the range of temperatures they are
// applied over (K).
inline constexpr double kSilicaDnDt = 0.95e-5;
inline constexpr double kNitrideDnDt = 2.45e-5;
inline constexpr double kHeatedLow = 293.15;
inline constexpr double kHeatedHigh = 373.15;

// Fused silica (Malitson's Sellmeier at 20 °C) and LPCVD nitride (Luke's
// Sellmeier, taken at 20 °C) at T in [293.15, 373.15] K: the room-temperature
// ε shifted by 2·n₀·(dn/dT)·(T − 293.15), n₀ the index at 1.55 µm, so that
// dn/dT at 1.55 µm is the measured coefficient. At 293.15 K each is exactly
// the room-temperature model.
error::Result<Material> malitson_heated(double temperature);
error::Result<Material> luke_heated(double temperature);

}  // namespace material::catalogue::models

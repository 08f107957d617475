// src/mode/polarization.hpp — the polarization family of a guided mode.
#pragma once

#include <string_view>

namespace mode {

// TE or TM; printed under the variant names "Te" and "Tm".
enum class Polarization { Te, Tm };

inline std::string_view name(Polarization p) { return p == Polarization::Te ? "Te" : "Tm"; }

}  // namespace mode

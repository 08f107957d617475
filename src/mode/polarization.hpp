// src/mode/polarization.hpp — the polarization of a mode of a planar guide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mode {

// TE: the electric field lies in the plane of the layers; TM: the magnetic
// field does.
enum class Polarization : std::uint8_t { Te = 0, Tm = 1 };

// "Te" or "Tm".
inline const char* debug(Polarization p) { return p == Polarization::Te ? "Te" : "Tm"; }
// "None", or "Some(Te)" / "Some(Tm)".
inline std::string debug(const std::optional<Polarization>& p) {
    return p ? std::string("Some(") + debug(*p) + ")" : std::string("None");
}

}  // namespace mode

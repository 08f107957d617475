// src/fdtd/field.hpp — the few words every part of the FDTD engine shares:
// which field (E or H), the engine's error maker and the complex type.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace fdtd {

using Complex = std::complex<double>;

// Which field: E = 0, H = 1.
enum class Field : std::uint8_t { E = 0, H = 1 };

// "E" or "H".
inline std::string_view name(Field f) { return f == Field::E ? "E" : "H"; }

// Every refusal of the engine: `InvalidValue` with what "fdtd".
inline error::Error invalid(std::string reason) { return error::Error::invalid("fdtd", std::move(reason)); }

}  // namespace fdtd

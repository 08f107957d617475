// Shared helpers of the three-dimensional lattice tests.
#pragma once

#include <string>

#include "error/error.hpp"

namespace three_test {

// "what|reason" of an InvalidValue error, or its full text otherwise.
inline std::string what_reason(const error::Error& e) {
    if (const auto* v = e.as<error::InvalidValue>()) return std::string(v->what) + "|" + v->reason;
    return e.to_text();
}

}  // namespace three_test

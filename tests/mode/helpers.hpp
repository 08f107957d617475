// Shared pieces of the mode tests.
#pragma once

#include <string>

#include "error/error.hpp"

namespace mode_test {

// "what|reason" of an `InvalidValue`, else the message.
inline std::string what_reason(const error::Error& e) {
    const auto* v = e.as<error::InvalidValue>();
    return v ? std::string(v->what) + "|" + v->reason : e.to_text();
}

}  // namespace mode_test

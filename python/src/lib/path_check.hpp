// python/src/lib/path_check.hpp — paths with a NUL byte, refused as the
// interpreter's own `open()` refuses them.
//
// The operating system reads a path only up to its first NUL byte, so
// "a.toml\0.json" would open a.toml (and read it as JSON), and a runs folder
// ending in a NUL would name a folder other than the one the caller gave.
#pragma once

#include "python.hpp"

#include <string_view>

namespace _tavrinel::arg {

// True when the encoded path holds no NUL byte; otherwise false with
// ValueError "embedded null byte" set.
inline bool nul_free(std::string_view encoded) {
    if (encoded.find('\0') == std::string_view::npos) return true;
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
}

}  // namespace _tavrinel::arg

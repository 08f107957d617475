// src/fdtd/sources/sources.hpp — the source records that the time stepping
// applies: real point sources at one Yee node and applied currents with
// complex amplitudes. The operations that add them (dipoles, mode sources,
// beams) build on these records.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "fdfd/three/grid.hpp"
#include "fdtd/field.hpp"
#include "fdtd/waveform.hpp"

namespace fdtd {

// A point source with a real waveform at one Yee node.
struct Source {
    Waveform waveform;
    std::array<std::size_t, 3> cell{};   // x, y, z; array index x + nx·(y + ny·z)
    Field field = Field::E;
    fdfd::three::Axis component = fdfd::three::Axis::X;
};

namespace sources {

// One term of an applied current: component 0..2, the cell's array index and
// the complex amplitude.
struct Term {
    unsigned component = 0;
    std::size_t cell = 0;
    Complex amplitude{0, 0};
};

// A current distribution driven by one waveform: each term adds
// Re(amplitude·W(t)) at its node, W the waveform's complex value.
struct Applied {
    Waveform waveform;
    std::vector<Term> terms;
    Field field = Field::E;
};

}  // namespace sources

// A point probe: one value of its field's component at its cell per
// completed step.
struct Probe {
    std::vector<double> values;
    std::size_t cell = 0;
    Field field = Field::E;
    fdfd::three::Axis component = fdfd::three::Axis::X;
};

}  // namespace fdtd

// Shared helpers of the circuit tests.
#pragma once

#include <memory>
#include <string>

#include "circuit/components/coupler.hpp"
#include "circuit/components/ring.hpp"
#include "circuit/components/waveguide.hpp"
#include "circuit/netlist/netlist.hpp"
#include "circuit/solve/circuit.hpp"
#include "halt/outcome.hpp"

namespace circuit_test {

using namespace circuit;
using namespace circuit::components;

// The result is dereferenced unchecked, so pass only lengths that um() accepts.
inline units::Wavelength wl(double um) { return *units::Wavelength::um(um); }

inline std::string message(const error::Error& e) {
    if (const auto* v = e.as<error::InvalidValue>()) return std::string(v->what) + ": " + v->reason;
    return e.to_text();
}

// The arguments and the fields come in a different order: loss is the third argument but the fifth
// field, after d. guide(2.4, 4.2, 3) sets loss to 3 and leaves d at 0.
inline waveguide::Dispersion guide(double n = 2.4, double ng = 4.2, double loss = 0, double d = 0) {
    return waveguide::Dispersion{wl(1.55), n, ng, d, loss, std::nullopt};
}

template <class T>
ComponentPtr share(T value) {
    // Shared as const, so several instances can hold the same component without one changing it
    // for the others.
    return std::make_shared<const T>(std::move(value));
}

inline ComponentPtr wg(double loss = 0) { return share(waveguide::Waveguide::make(guide(2.4, 4.2, loss))); }
inline ComponentPtr cp() { return share(coupler::Coupler::make()); }

// Fails the test on an error.
template <class T>
T ok(error::Result<T> r) {
    if (!r) {
        ADD_FAILURE() << message(r.error());
        // There is no T to return after an error, so the process ends here, after the failure has
        // been recorded.
        std::abort();
    }
    return std::move(*r);
}
inline void ok(error::Result<void> r) {
    if (!r) {
        ADD_FAILURE() << message(r.error());
        std::abort();
    }
}
// The same for work that can be stopped, which must have run to its end.
template <class T>
T ok(halt::Outcome<T> r) {
    if (!r) {
        // An outcome without a value is either stopped or failed, so stopped() is asked before the
        // error is read.
        ADD_FAILURE() << (r.stopped() ? std::string("stopped") : message(r.error()));
        std::abort();
    }
    // With T void there is nothing to move out, and the function simply returns.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace circuit_test

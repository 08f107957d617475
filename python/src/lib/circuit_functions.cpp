// python/src/lib/circuit_functions.cpp — circuit_spectrum().
#include "errors.hpp"
#include "functions.hpp"
#include "spectrum.hpp"

#include "facade/circuit.hpp"

namespace _tavrinel::functions {

PyObject* circuit_spectrum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* params[] = {"netlist", "wavelength_um"};
    static constexpr Signature sig{"circuit_spectrum", params, 2};
    Matched m;
    std::string netlist;
    std::vector<double> wavelengths;
    if (!match(sig, args, nargs, kwnames, m) || !m.get(0, arg::text, netlist) || !m.get(1, arg::floats(facade::circuit::check_wavelengths), wavelengths))
        return nullptr;
    auto r = without_gil([&] { return facade::circuit::circuit_spectrum(netlist, wavelengths); });
    if (!r) return errors::raise(r.error());
    return spectrum_dict(std::move(*r)).release();
}

}  // namespace _tavrinel::functions

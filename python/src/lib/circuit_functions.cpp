// python/src/lib/circuit_functions.cpp — circuit_spectrum().
#include "errors.hpp"
#include "functions.hpp"
#include "interruptible.hpp"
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
    // On a worker thread, so that Ctrl-C stops a long netlist or spectrum.
    const run::Stop stop = run::Stop::make();
    auto r = interruptible(stop, [&] { return facade::circuit::circuit_spectrum(netlist, wavelengths, stop); });
    if (!r) return nullptr;  // a signal handler's exception, kept while the work stopped
    if (!*r) return errors::raise(r->error());
    if (!**r) {
        // Only a signal handler asks the stop, and its exception is kept.
        PyErr_SetString(PyExc_RuntimeError, "circuit_spectrum stopped without a reason");
        return nullptr;
    }
    return spectrum_dict(std::move(***r)).release();
}

}  // namespace _tavrinel::functions

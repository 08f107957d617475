// python/src/lib/circuit_functions.cpp — circuit_spectrum().
#include "errors.hpp"
#include "functions.hpp"
#include "interruptible.hpp"
#include "spectrum.hpp"

#include "checked/memory.hpp"
#include "circuit/spectrum.hpp"
#include "facade/circuit.hpp"
#include "reclaim/reclaim.hpp"

#include <limits>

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
    // Only a signal handler asks the stop, and its exception is kept.
    const auto stopped = [] {
        PyErr_SetString(PyExc_RuntimeError, "circuit_spectrum stopped without a reason");
        return nullptr;
    };
    // A short description (and not too many wavelengths) mostly compiles in
    // far less time than a worker thread takes to start, and so does a
    // spectrum of little work: both run here, without the interpreter lock.
    // A short description whose compile turns out to be more work (the
    // analysis of many loops) gives up here after a few milliseconds and
    // starts again on the worker.
    // Circuits compiled before are kept (by their exact description) and
    // taken again.
    facade::circuit::Kept& kept = facade::circuit::Kept::process();
    const auto compile = [&] {
        return facade::circuit::compile(netlist, wavelengths, stop, std::numeric_limits<std::size_t>::max(), &kept);
    };
    std::optional<decltype(compile())> compiled;
    if (facade::circuit::short_description(netlist.size(), wavelengths.size())) {
        compiled = without_gil([&] {
            return facade::circuit::compile(netlist, wavelengths, stop, facade::circuit::questions_unstoppable, &kept);
        });
        if (compiled->stopped()) compiled.reset();
    }
    if (!compiled) compiled = interruptible(stop, compile);
    if (!compiled) return nullptr;  // a signal handler's exception, kept while the work stopped
    if (compiled->failed()) return errors::raise(compiled->error());
    if (compiled->stopped()) return stopped();
    const facade::circuit::Compiled& c = **compiled;
    // The solves write straight into the array handed back: NumPy's own
    // allocation, neither zeroed nor copied, aligned as the solves store
    // fastest.
    Ref s = aligned_matrices(wavelengths.size(), c.circuit->ports().size(), ::circuit::Spectrum::out_alignment);
    if (!s) return nullptr;
    auto* data = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(s.get())));
    const std::span<std::complex<double>> values(data, c.values);
    const auto solve = [&] {
        auto r = facade::circuit::solve_into(c, values, stop);
        // A stopped spectrum's circuit is freed after the answer (a large
        // one takes tens of milliseconds), when the caller waits for it.
        if (r.stopped()) reclaim::release_later([&]() noexcept { return std::move(**compiled); });
        return r;
    };
    auto solved = facade::circuit::little(c) ? std::optional(without_gil(solve)) : interruptible(stop, solve);
    if (!solved) return nullptr;
    if (solved->failed()) return errors::raise(solved->error());
    if (solved->stopped()) return stopped();
    // The kept circuits counted again: this one may have made an analysis.
    kept.trim();
    std::vector<std::string> ports;
    for (const auto& p : c.circuit->ports()) ports.push_back(p.name);
    return spectrum_dict(ports, std::move(wavelengths), std::move(s)).release();
}

}  // namespace _tavrinel::functions

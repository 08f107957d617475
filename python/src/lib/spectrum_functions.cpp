// python/src/lib/spectrum_functions.cpp — read_touchstone() and
// write_touchstone().
#include "errors.hpp"
#include "functions.hpp"
#include "interruptible.hpp"
#include "spectrum.hpp"

#include "checked/memory.hpp"
#include "compact/touchstone/touchstone.hpp"
#include "halt/ask.hpp"
#include "reclaim/reclaim.hpp"
#include "run/stop.hpp"

#include "text/text.hpp"

namespace _tavrinel::functions {

PyObject* read_touchstone(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* params[] = {"path", "convention"};
    static constexpr Signature sig{"read_touchstone", params, 2};
    Matched m;
    std::filesystem::path path;
    std::string convention;
    if (!match(sig, args, nargs, kwnames, m) || !m.get(0, arg::path, path) || !m.get(1, arg::text, convention))
        return nullptr;
    // On a worker thread, so that Ctrl-C stops a long read.
    const run::Stop stop = run::Stop::make();
    auto r = interruptible(stop, [&] { return facade::read_touchstone(path, convention, stop); });
    if (!r) return nullptr;  // a signal handler's exception, kept while the read stopped
    if (r->failed()) return errors::raise(r->error());
    // Only a stop ends the call without a result, and only a signal stops it.
    if (r->stopped()) return errors::raise(error::Error::invalid("touchstone", "the read was stopped"));
    return spectrum_dict(std::move(**r)).release();
}

PyObject* write_touchstone(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* params[] = {"path", "ports", "wavelength_um", "s", "convention",
                                             "significant_digits"};
    static constexpr Signature sig{"write_touchstone", params, 6};
    Matched m;
    std::filesystem::path path;
    std::vector<std::string> ports;
    std::vector<double> wavelengths;
    std::vector<std::complex<double>> s;
    arg::Array lengths, values;
    std::string convention;
    std::optional<std::size_t> digits;
    // The ports are counted before they are read: the S-matrix of a single
    // wavelength must fit in a spectrum.
    const auto port_count = [](std::size_t n) -> error::Result<void> {
        if (facade::check_spectrum_size(1, n)) return {};
        return error::invalid("spectrum", text::fmt("{} ports are more than one spectrum holds: their S-matrix at "
                                                    "a single wavelength has more than the {} values of a spectrum",
                                                    n, facade::max_spectrum_values));
    };
    // The wavelengths are counted against the ports given (read before
    // them): the size refused is the spectrum's own.
    const auto wavelength_values = [&ports](PyObject* o, arg::Array& out) -> bool {
        if (!arg::float_view(o, 1, out)) return false;
        if (auto ok = facade::check_spectrum_size(out.count(), ports.size()); !ok) return arg::refuse(ok.error());
        return true;
    };
    if (!match(sig, args, nargs, kwnames, m) || !m.get(0, arg::path, path) ||
        !m.get(1, arg::text_list(port_count), ports) ||
        !m.get(2, wavelength_values, lengths) ||
        !m.get(3, [](PyObject* o, arg::Array& out) { return arg::complex_view(o, 3, out); }, values) ||
        !m.get(4, arg::text, convention) || !m.get(5,
               arg::optional<std::size_t>(arg::count_in({"touchstone precision", "significant_digits", 1,
                                                         compact::touchstone::max_significant_digits})),
               digits)) {
        return nullptr;
    }
    const std::size_t count = lengths.count();
    const std::size_t n = ports.size();
    const std::vector<std::size_t>& shape = values.shape;
    if (shape.size() != 3 || shape[0] != count || shape[1] != n || shape[2] != n) {
        std::string given = "[";
        for (std::size_t i = 0; i < shape.size(); ++i) given += (i ? ", " : "") + std::to_string(shape[i]);
        given += "]";
        const std::string message =
            text::fmt("s must have the shape (nλ, n, n) = ({}, {}, {}), not {}", count, n, n, given);
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return nullptr;
    }
    // The wavelengths and s are copied only once the shape fits and the
    // spectrum is not too large, here on the calling thread (which holds the
    // arrays), in pieces with the pending signal handlers run between them:
    // Ctrl-C during a long copy raises from its handler at the next piece,
    // and the copy is freed.
    if (auto ok = facade::check_spectrum_size(count, n); !ok) return errors::raise(ok.error());
    const halt::Ask signalled = [] { return PyErr_CheckSignals() < 0; };
    if (!arg::copy_argument("wavelength_um", lengths, wavelengths, signalled) ||
        !arg::copy_argument("s", values, s, signalled))
        return nullptr;
    auto spectrum = facade::Spectrum::make(std::move(ports), std::move(wavelengths), std::move(s));
    if (!spectrum) return errors::raise(spectrum.error());
    // On a worker thread, so that Ctrl-C stops a long write (the file is
    // then left as it was).
    const run::Stop stop = run::Stop::make();
    auto r = interruptible(stop, [&] {
        auto written = facade::write_touchstone(path, *spectrum, convention, digits, stop);
        // Stopped: the copy of s goes after the answer, on the worker.
        if (written.stopped()) reclaim::release_later([&]() noexcept { return std::move(*spectrum); });
        return written;
    });
    if (!r) return nullptr;  // a signal handler's exception, kept while the write stopped
    if (r->failed()) return errors::raise(r->error());
    if (r->stopped()) return errors::raise(error::Error::invalid("touchstone", "the write was stopped"));
    Py_RETURN_NONE;
}

}  // namespace _tavrinel::functions

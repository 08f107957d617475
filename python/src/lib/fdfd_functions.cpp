// python/src/lib/fdfd_functions.cpp — fdfd_s_parameters().
#include "errors.hpp"
#include "functions.hpp"
#include "interruptible.hpp"
#include "job_args.hpp"

#include "facade/fdfd.hpp"
#include "run/stop.hpp"

namespace _tavrinel::functions {

PyObject* fdfd_s_parameters(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* params[] = {"path", "text", "format", "wavelength_um"};
    static constexpr Signature sig{"fdfd_s_parameters", params, 4};
    Matched m;
    if (!match(sig, args, nargs, kwnames, m)) return nullptr;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> text;
    std::string format;
    std::optional<std::vector<double>> wavelengths;
    if (!m.get(0, arg::optional<std::filesystem::path>(arg::path), path) ||
        !m.get(1, arg::optional<std::string>(arg::text), text) || !m.get(2, arg::text, format) ||
        !m.get(3, arg::optional<std::vector<double>>(arg::floats(facade::check_fdfd_wavelengths)), wavelengths))
        return nullptr;
    // Both optionals are moved from here and must not be read again; an empty result means that
    // the Python error is already set.
    std::optional<facade::JobSource> source = job_source(std::move(path), std::move(text), format);
    if (!source) return nullptr;

    const run::Stop stop = run::Stop::make();
    // The lambda holds source, wavelengths and stop by reference; they are locals of this function
    // and outlive the call.
    auto r = interruptible(stop, [&] { return facade::fdfd_s_parameters(*source, wavelengths, stop); });
    if (!r) return nullptr;  // a signal handler's exception, kept while the sweep stopped
    if (r->failed()) return errors::raise(r->error());
    // Only a stop ends the call without a result, and only a signal stops it.
    if (r->stopped()) return errors::raise(error::Error::invalid("fdfd", "the S-parameters were stopped"));
    facade::SParameters& done = **r;
    // Both sizes are read before the vectors are moved into arrays below; taken later, count would
    // come from a moved-from vector.
    const std::size_t count = done.wavelength_um.size(), n = done.ports.size();

    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    if (!out::set(d.get(), "ports", out::str_list(done.ports)) ||
        !out::set(d.get(), "wavelength_um", out::array(std::move(done.wavelength_um))))
        return nullptr;
    // The flat results are laid out with the wavelength slowest. With 5 wavelengths and 2 ports, s
    // becomes (5, 2, 2) from 20 values and effective_index (5, 2) from 10; any other number of
    // values makes the reshape fail.
    const std::size_t s_shape[] = {count, n, n};
    Ref s = out::array(std::move(done.s));
    if (!s || !out::set(d.get(), "s", out::reshaped(std::move(s), s_shape))) return nullptr;
    const std::size_t index_shape[] = {count, n};
    Ref indices = out::array(std::move(done.effective_index));
    if (!indices || !out::set(d.get(), "effective_index", out::reshaped(std::move(indices), index_shape)))
        return nullptr;
    // A tuple that could not be built is null, which out::set reports as a failure, so it needs no
    // check of its own.
    Ref cell = Ref::steal(Py_BuildValue("(dd)", done.cell_um[0], done.cell_um[1]));
    if (!out::set(d.get(), "cell_um", cell) || !out::set(d.get(), "polarization", out::str(done.polarization)))
        return nullptr;
    return d.release();
}

}  // namespace _tavrinel::functions

// python/src/lib/mode_functions.cpp — slab_modes() and vector_modes().
#include "errors.hpp"
#include "functions.hpp"
#include "interruptible.hpp"
#include "job_args.hpp"

#include <array>
#include <cmath>

#include "facade/modes.hpp"
#include "mode/vector/memory.hpp"
#include "run/stop.hpp"
#include "text/text.hpp"

namespace _tavrinel::functions {

namespace {

// A sequence of exactly four items, each converted by `convert`.
template <class T, class F>
auto four(F convert) {
    // The returned lambda has the (PyObject*, out) form that m.get takes, and holds convert by
    // copy so that it can outlive the call to four. A failure at item k leaves the items before it
    // already written to out.
    return [convert](PyObject* o, std::array<T, 4>& out) -> bool {
        std::vector<Ref> items;
        if (!arg::sequence_of(o, 4, items)) return false;
        for (std::size_t k = 0; k < 4; ++k)
            if (!convert(items[k].get(), out[k])) return false;
        return true;
    };
}

Ref complex_value(std::complex<double> z) { return Ref::steal(PyComplex_FromDoubles(z.real(), z.imag())); }

// Takes the mode by non-const reference because the vectors are moved out of it: a mode can be
// turned into a dict once, and its x_um and field are spent afterwards.
Ref slab_dict(facade::SlabMode& m) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return d;
    if (!out::set(d.get(), "polarization", out::str(m.polarization)) ||
        !out::set(d.get(), "order", Ref::steal(PyLong_FromSize_t(m.order))) ||
        !out::set(d.get(), "effective_index", out::real(m.effective_index)) ||
        !out::set(d.get(), "x_um", out::array(std::move(m.x_um))) ||
        !out::set(d.get(), "field", out::array(std::move(m.field))))
        return Ref();
    return d;
}

Ref vector_dict(facade::VectorMode& m) {
    // Read before x_um and y_um are moved into their arrays below, as a moved-from vector would
    // report size 0. With 3 y and 4 x positions the shape is {3, 4}, and each field of 12 values
    // becomes 3 rows of 4.
    const std::array<std::size_t, 2> shape{m.y_um.size(), m.x_um.size()};
    Ref d = Ref::steal(PyDict_New());
    if (!d) return d;
    if (!out::set(d.get(), "effective_index", complex_value(m.effective_index)) ||
        !out::set(d.get(), "te_fraction", out::real(m.te_fraction)) ||
        !out::set(d.get(), "x_um", out::array(std::move(m.x_um))) ||
        !out::set(d.get(), "y_um", out::array(std::move(m.y_um))))
        return Ref();
    const std::pair<const char*, std::vector<std::complex<double>>*> components[] = {
        {"ex", &m.ex}, {"ey", &m.ey}, {"ez", &m.ez}, {"hx", &m.hx}, {"hy", &m.hy}, {"hz", &m.hz}};
    for (const auto& [key, values] : components) {
        Ref flat = out::array(std::move(*values));
        if (!flat || !out::set(d.get(), key, out::reshaped(std::move(flat), shape))) return Ref();
    }
    return d;
}

}  // namespace

PyObject* slab_modes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* params[] = {"below", "core", "above", "thickness_um", "polarization", "wavelength_um", "x_um"};
    static constexpr Signature sig{"slab_modes", params, 7};
    Matched m;
    double below = 0, core = 0, above = 0, thickness = 0, wavelength = 0;
    std::string polarization;
    std::vector<double> x;
    // The positions are converted last, so a bad scalar is reported before the long sequence is
    // read.
    if (!match(sig, args, nargs, kwnames, m) || !m.get(0, arg::real, below) || !m.get(1, arg::real, core) ||
        !m.get(2, arg::real, above) || !m.get(3, arg::real, thickness) || !m.get(4, arg::text, polarization) ||
        !m.get(5, arg::real, wavelength) || !m.get(6, arg::floats(facade::check_slab_positions), x))
        return nullptr;
    // On the interruptible worker like the other long calls: the root
    // search and the profiles ask the stop as they go.
    const run::Stop stop = run::Stop::make();
    // done has two layers: empty means a Python exception is already set, otherwise it holds a
    // result that failed, stopped or carries the modes. They are tested in that order, and the
    // modes are read last.
    auto done = interruptible(stop, [&] {
        return facade::slab_modes_until(polarization, x, below, core, above, thickness, wavelength,
                                        [&stop] { return stop.requested(); });
    });
    // A signal handler's exception: the positions (80 MB at ten million)
    // are freed after the caller has it.
    if (!done) {
        worker::release_apart(std::move(x));
        return nullptr;
    }
    auto& solved = *done;
    if (solved.failed()) return errors::raise(solved.error());
    // Stopped only at a request, whose exception was raised above.
    if (solved.stopped()) return errors::raise(error::Error::invalid("slab", "the call was stopped"));
    // modes refers into done, which has to live until the loop below has moved the arrays out of
    // each mode.
    std::vector<facade::SlabMode>& modes = *solved;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(modes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        Ref d = slab_dict(modes[i]);
        if (!d) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return list.release();
}

PyObject* vector_modes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Slots 0 to 9 in the m.get chain below follow this order; inserting a name shifts every later
    // slot.
    static constexpr const char* params[] = {"x_um",          "y_um", "permittivity", "wavelength_um", "count",
                                             "near_index",    "boundaries", "pml_um", "pml_strength", "timeout_s"};
    static constexpr Signature sig{"vector_modes", params, 10};
    Matched m;
    std::vector<double> x, y;
    std::vector<std::complex<double>> eps;
    arg::Array permittivity;
    double wavelength = 0, strength = 0;
    std::size_t count = 0;
    std::optional<double> near, timeout_s;
    std::array<std::string, 4> boundaries;
    std::array<double, 4> pml{};
    // Adapts complex_view to the two-argument converter form. The data is only viewed at this
    // point, and eps is filled from it after the shape check.
    auto view = [](PyObject* o, arg::Array& out) { return arg::complex_view(o, 2, out); };
    // One str is a sequence of its letters: "zero" would be read as the
    // four walls "z", "e", "r", "o".
    auto walls = [](PyObject* o, std::array<std::string, 4>& out) {
        if (PyUnicode_Check(o)) {
            PyErr_SetString(PyExc_TypeError,
                            "boundaries is a sequence of four wall names, west, east, south, north, each \"zero\", "
                            "\"electric\" or \"magnetic\", not one str: write [\"zero\"] * 4 for the same wall "
                            "on every edge");
            return false;
        }
        return four<std::string>(arg::text)(o, out);
    };
    if (!match(sig, args, nargs, kwnames, m) || !m.get(0, arg::floats(facade::check_section_nodes), x) ||
        !m.get(1, arg::floats(facade::check_section_nodes), y) || !m.get(2, view, permittivity) || !m.get(3, arg::real, wavelength) || !m.get(4, arg::count_in({"mode count", "count", 1, mode::vector::kMaxModeCount}), count) ||
        !m.get(5, arg::optional<double>(arg::real), near) || !m.get(6, walls, boundaries) ||
        !m.get(7, four<double>(arg::real), pml) || !m.get(8, arg::real, strength) ||
        !m.get(9, arg::optional<double>(arg::real), timeout_s))
        return nullptr;
    // n nodes bound n - 1 cells: 5 x nodes and 4 y nodes need a permittivity of shape (3, 4). The
    // test for empty keeps the unsigned subtraction from wrapping to a huge count.
    const std::size_t cy = y.empty() ? 0 : y.size() - 1, cx = x.empty() ? 0 : x.size() - 1;
    const std::vector<std::size_t>& shape = permittivity.shape;
    // The dimension count is tested first, so shape[0] and shape[1] are read here only when both
    // exist. The message below takes the same care and prints 0 for a missing dimension: a single
    // dimension of 12 reads [12, 0].
    if (shape.size() != 2 || shape[0] != cy || shape[1] != cx) {
        const std::string message =
            text::fmt("permittivity must have one value per cell, shape (ny, nx) = ({}, {}), not [{}, {}]", cy, cx,
                      shape.size() > 0 ? shape[0] : 0, shape.size() > 1 ? shape[1] : 0);
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return nullptr;
    }
    // The permittivity is copied only once its shape fits the nodes and the
    // section fits the machine.
    if (auto ok = facade::check_section_cells(x.size(), y.size()); !ok) return errors::raise(ok.error());
    if (!arg::copy_argument("permittivity", permittivity, eps)) return nullptr;
    // x, y and eps are given away here, so the checks that need the node counts have to come
    // before this line, and the solve sees only section.
    facade::CrossSection section = facade::CrossSection::make(std::move(x), std::move(y), std::move(eps));
    section.boundaries = std::move(boundaries);
    section.pml_um = pml;
    section.pml_strength = strength;
    std::optional<run::Stop> stop = stop_after(timeout_s);
    if (!stop) return nullptr;

    // The solver gets the stop itself, not a function that asks it as in slab_modes. section and
    // *stop are held by reference and have to outlive the solve.
    auto r = interruptible(*stop, [&] { return facade::vector_modes(section, wavelength, count, near, *stop); });
    if (!r) return nullptr;  // a signal handler's exception, kept while the solve stopped
    if (r->failed()) return errors::raise(r->error());
    if (r->stopped()) {
        // A stop that came with a signal handler's exception left r empty and returned above, so
        // one that arrives here is reported as the timeout. NaN fills the message when no timeout
        // was given, as an empty optional must not be dereferenced.
        const std::string message =
            text::fmt("the mode solve stopped at its timeout, {} s", timeout_s ? *timeout_s : std::nan(""));
        PyErr_SetString(PyExc_TimeoutError, message.c_str());
        return nullptr;
    }
    std::vector<facade::VectorMode>& modes = **r;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(modes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        Ref d = vector_dict(modes[i]);
        if (!d) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    // The solve's memory goes back to the system before the call returns.
    r.reset();
    // Has to follow r.reset(), which frees the modes' storage so that it can be given back. The
    // modes reference dangles from that point, and only list is used after it.
    release_free_memory_unlocked();
    return list.release();
}

}  // namespace _tavrinel::functions

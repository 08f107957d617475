// python/src/lib/material_functions.cpp — materials(), refractive_index()
// and group_index().
#include "errors.hpp"
#include "functions.hpp"
#include "interruptible.hpp"

#include "facade/material.hpp"
#include "halt/ask.hpp"
#include "run/stop.hpp"

#include <functional>

namespace _tavrinel::functions {

namespace {

Ref model_dict(const facade::IndexModelInfo& m) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return d;
    Ref range = Ref::steal(Py_BuildValue("(dd)", m.range_um.first, m.range_um.second));
    // The chain stops at the first key that fails. Returning an empty Ref then drops d, so no
    // half-filled dict goes up, and each caller passes the failure on until materials() returns
    // nullptr.
    if (!out::set(d.get(), "id", out::str(m.id)) || !out::set(d.get(), "name", out::str(m.name)) ||
        !out::set(d.get(), "default", out::boolean(m.is_default)) ||
        !out::set(d.get(), "axes", out::str_list(m.axes)) || !out::set(d.get(), "range_um", range) ||
        !out::set(d.get(), "temperature_k", out::optional_real(m.temperature_k)) ||
        !out::set(d.get(), "composition", out::optional_real(m.composition)) ||
        !out::set(d.get(), "accuracy", out::str(m.accuracy)) ||
        !out::set(d.get(), "sources", out::str_list(m.sources))) {
        return Ref();
    }
    return d;
}

Ref material_dict(const facade::MaterialInfo& info) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return d;
    // PyList_New leaves every slot null, so the list must stay private until the loop has filled
    // them. Dropping it early on a failure is allowed, since a list's destructor skips null slots.
    Ref models = Ref::steal(PyList_New(static_cast<Py_ssize_t>(info.models.size())));
    if (!models) return Ref();
    for (std::size_t i = 0; i < info.models.size(); ++i) {
        Ref m = model_dict(info.models[i]);
        if (!m) return Ref();
        // PyList_SET_ITEM takes over the reference without counting it, hence release(): with
        // get() the Ref would drop it too, and the dict would be freed while the list still points
        // at it.
        PyList_SET_ITEM(models.get(), static_cast<Py_ssize_t>(i), m.release());
    }
    if (!out::set(d.get(), "id", out::str(info.id)) || !out::set(d.get(), "name", out::str(info.name)) ||
        !out::set(d.get(), "formula", out::str(info.formula)) || !out::set(d.get(), "models", models)) {
        return Ref();
    }
    return d;
}

// The position of a name here is the slot number that read_index_call passes to m.get, so the two
// must change together: "axis" is the fourth name and is read as slot 3.
constexpr const char* index_params[] = {"material", "wavelength_um", "model", "axis", "temperature_k", "composition"};

// The six arguments of refractive_index and group_index.
struct IndexCall {
    std::string key;
    std::vector<double> wavelengths;
    facade::IndexOptions options;
};

// Conversion runs in parameter order and stops at the first failure, so call may be partly filled
// when this returns false; both callers then return nullptr without looking at it.
bool read_index_call(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     IndexCall& call) {
    Matched m;
    return match(sig, args, nargs, kwnames, m) && m.get(0, arg::text, call.key) &&
           m.get(1, arg::floats(facade::check_index_wavelengths), call.wavelengths) &&
           m.get(2, arg::optional<std::string>(arg::text), call.options.model) &&
           m.get(3, arg::optional<std::string>(arg::text), call.options.axis) &&
           m.get(4, arg::optional<double>(arg::real), call.options.temperature_k) &&
           m.get(5, arg::optional<double>(arg::real), call.options.composition);
}

// Evaluates `index(stopped)`: a few pieces of wavelengths here without the
// interpreter lock (less work than starting a worker thread), more on the
// interruptible worker, so that Ctrl-C stops them between pieces.
template <class Index>
auto evaluate(const IndexCall& call, Index index) -> std::optional<decltype(index(halt::Ask()))> {
    // A count equal to index_poll_wavelengths still takes this path. Its result converts to an
    // optional that holds a value, so an empty optional from evaluate can come only from
    // interruptible.
    if (call.wavelengths.size() <= facade::index_poll_wavelengths)
        return without_gil([&] { return index(halt::Ask()); });
    const run::Stop stop = run::Stop::make();
    // The lambdas refer to stop and index in this stack frame, so the evaluation must have ended
    // before this function returns.
    return interruptible(stop, [&] { return index([&] { return stop.requested(); }); });
}

// A stop that no signal handler's exception came with (a handler that
// returned): Python hears it as the evaluation's error.
PyObject* stopped_evaluation() {
    return errors::raise(error::Error::invalid("wavelength", "the evaluation was stopped"));
}

}  // namespace

PyObject* materials(PyObject*, PyObject*) {
    // Keeps the interpreter lock: the catalogue is small and this cannot fail.
    const std::vector<facade::MaterialInfo> all = facade::materials();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < all.size(); ++i) {
        Ref d = material_dict(all[i]);
        if (!d) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return list.release();
}

PyObject* refractive_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature sig{"refractive_index", index_params, 2};
    IndexCall call;
    if (!read_index_call(sig, args, nargs, kwnames, call)) return nullptr;
    auto r = evaluate(call, [&](const halt::Ask& until) {
        return facade::refractive_index(call.key, call.wavelengths, call.options, until);
    });
    if (!r) return nullptr;  // a signal handler's exception, kept while the evaluation stopped
    // The order matters: r is opened only once it is known to hold a result, and the result only
    // once it has neither failed nor stopped. In **r the first star opens the optional, the second
    // the result.
    if (r->failed()) return errors::raise(r->error());
    if (r->stopped()) return stopped_evaluation();
    return out::array(std::move(**r)).release();
}

PyObject* group_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature sig{"group_index", index_params, 2};
    IndexCall call;
    if (!read_index_call(sig, args, nargs, kwnames, call)) return nullptr;
    // The steps, argument slots and stop handling are those of refractive_index and only the
    // facade call differs, so a change to the shared steps belongs in both.
    auto r = evaluate(call, [&](const halt::Ask& until) {
        return facade::group_index(call.key, call.wavelengths, call.options, until);
    });
    if (!r) return nullptr;  // a signal handler's exception, kept while the evaluation stopped
    if (r->failed()) return errors::raise(r->error());
    if (r->stopped()) return stopped_evaluation();
    return out::array(std::move(**r)).release();
}

}  // namespace _tavrinel::functions

// python/src/lib/conformance_functions.cpp — _conformance().
#include "errors.hpp"
#include "functions.hpp"

#include "facade/conformance/cases.hpp"

namespace _tavrinel::functions {

namespace {

// {"name", "function", "args", "result", "ignore"} of one case.
Ref case_dict(const facade::conformance::Case& c) {
    // A fresh strong reference. Whichever return is taken below, the Ref drops a half-filled dict
    // by itself, so no path has to release it by hand.
    Ref d = Ref::steal(PyDict_New());
    if (!d) return d;
    // out::set answers false for a null value, so a failed conversion and a failed insertion both
    // end in the single empty return below, with the Python error still pending.
    if (!out::set(d.get(), "name", out::str(c.name)) || !out::set(d.get(), "function", out::str(c.function)) ||
        !out::set(d.get(), "args", out::str(c.args)) || !out::set(d.get(), "result", out::str(c.result)) ||
        !out::set(d.get(), "ignore", out::str_list(c.ignore))) {
        return Ref();
    }
    return d;
}

}  // namespace

PyObject* conformance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* params[] = {"scratch"};
    static constexpr Signature sig{"_conformance", params, 1};
    Matched m;
    std::filesystem::path scratch;
    if (!match(sig, args, nargs, kwnames, m) || !m.get(0, arg::path, scratch)) return nullptr;
    // The path was converted beforehand, so the lambda uses no Python object; the dicts are built
    // only after it returns.
    auto r = without_gil([&] { return facade::conformance::conformance(scratch); });
    if (!r) return errors::raise(r.error());
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < r->size(); ++i) {
        Ref d = case_dict((*r)[i]);
        if (!d) return nullptr;
        // PyList_SET_ITEM steals the reference, hence release().
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return list.release();
}

}  // namespace _tavrinel::functions

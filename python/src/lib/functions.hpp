// python/src/lib/functions.hpp — the functions of the module, one per facade
// call. Each is wrapped by `guarded` in the module's table (module.cpp).
#pragma once

#include "frame.hpp"

namespace _tavrinel::functions {

// Material functions (material_functions.cpp).
PyObject* materials(PyObject* module, PyObject* unused);
PyObject* refractive_index(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* group_index(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Mode functions (mode_functions.cpp).
PyObject* slab_modes(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* vector_modes(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Job functions (job_functions.cpp).
PyObject* check_job(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* run_job(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// FDFD functions (fdfd_functions.cpp).
PyObject* fdfd_s_parameters(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Circuit functions (circuit_functions.cpp).
PyObject* circuit_spectrum(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Touchstone functions (spectrum_functions.cpp).
PyObject* read_touchstone(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* write_touchstone(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The conformance cases (conformance_functions.cpp).
PyObject* conformance(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A JSON list of numbers as a float64 array (number_list.cpp).
PyObject* number_list(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace _tavrinel::functions

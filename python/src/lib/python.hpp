// python/src/lib/python.hpp — the interpreter's and NumPy's C APIs, included
// the same way by every file of the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// One table of NumPy entry points for the whole module, filled by the
// execution step (module.cpp); the other files only refer to it.
#define PY_ARRAY_UNIQUE_SYMBOL tav_numpy_api
#ifndef TAV_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

// python/src/lib/module.cpp — the module `_tavrinel`: its definition in the
// interpreter's multi-phase form and the execution step that fills it.
//
// Nothing here is initialised at load time: the tables are function-local
// statics, built on the first call of the init function.
#define TAV_NUMPY_IMPORT
#include "python.hpp"

#include "functions.hpp"
#include "worker.hpp"
#include "pool/pool.hpp"
#include "reclaim/blocks.hpp"
#include "sparse/kernels.hpp"

namespace _tavrinel {
namespace {

constexpr const char* core_version = TAV_VERSION;

// A function of the module: its entry and its docstring (text signature
// first). Adding a function is one row here, in its place in the order.
PyMethodDef* function_table() {
    using namespace functions;
    static PyMethodDef table[] = {
        {"materials", reinterpret_cast<PyCFunction>(&guarded<&materials>), METH_NOARGS,
         "materials()\n--\n\nThe catalogue's materials, each a dict, its models dicts."},
        {"refractive_index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&refractive_index>)),
         METH_FASTCALL | METH_KEYWORDS,
         "refractive_index(material, wavelength_um, model=None, axis=None, temperature_k=None, composition=None)"
         "\n--\n\nn + i\xce\xba of a material at each wavelength (\xc2\xb5m)."},
        {"group_index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&group_index>)),
         METH_FASTCALL | METH_KEYWORDS,
         "group_index(material, wavelength_um, model=None, axis=None, temperature_k=None, composition=None)"
         "\n--\n\nThe bulk group index of a material at each wavelength (\xc2\xb5m)."},
        {"slab_modes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&slab_modes>)),
         METH_FASTCALL | METH_KEYWORDS,
         "slab_modes(below, core, above, thickness_um, polarization, wavelength_um, x_um)\n--\n\nA slab's guided "
         "modes, each a dict."},
        {"vector_modes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&vector_modes>)),
         METH_FASTCALL | METH_KEYWORDS,
         "vector_modes(x_um, y_um, permittivity, wavelength_um, count, near_index, boundaries, pml_um, pml_strength, "
         "timeout_s)\n--\n\nA cross-section's full-vector modes, each a dict with its fields as `(ny, nx)` arrays."},
        {"check_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&check_job>)),
         METH_FASTCALL | METH_KEYWORDS, "check_job(path, text, format)\n--\n\nChecks a job without running it."},
        {"run_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&run_job>)),
         METH_FASTCALL | METH_KEYWORDS,
         "run_job(path, text, format, runs_dir, timeout_s)\n--\n\nRuns a job into a folder under `runs_dir`: a dict "
         "of its folder, its events (JSON text,\none each) and why it stopped early, if it did."},
        {"fdfd_s_parameters", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&fdfd_s_parameters>)),
         METH_FASTCALL | METH_KEYWORDS,
         "fdfd_s_parameters(path, text, format, wavelength_um)\n--\n\nAn `\"fdfd\"` job's S-parameters, a dict with S "
         "as an `(n\xce\xbb, n, n)` array."},
        {"circuit_spectrum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&circuit_spectrum>)),
         METH_FASTCALL | METH_KEYWORDS,
         "circuit_spectrum(netlist, wavelength_um)\n--\n\nA circuit's spectrum from its netlist as JSON."},
        {"read_touchstone", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&read_touchstone>)),
         METH_FASTCALL | METH_KEYWORDS, "read_touchstone(path, convention)\n--\n\nA Touchstone file's S-parameters."},
        {"write_touchstone", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&write_touchstone>)),
         METH_FASTCALL | METH_KEYWORDS,
         "write_touchstone(path, ports, wavelength_um, s, convention, significant_digits)\n--\n\nWrites S-matrices "
         "`(n\xce\xbb, n, n)` to a Touchstone file."},
        {"_number_list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&number_list>)),
         METH_FASTCALL | METH_KEYWORDS,
         "_number_list(data)\n--\n\nA JSON list of numbers and nulls (bytes) as a float64 array, null as NaN."},
        {"_conformance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<&conformance>)),
         METH_FASTCALL | METH_KEYWORDS,
         "_conformance(scratch)\n--\n\nThe fa\xc3\xa7" "ade's conformance cases ([`facade::conformance`]), computed "
         "here: dicts of the case's\nname, function, arguments and result (JSON text each) and the members to "
         "ignore."},
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// Appends `name` to the module's `__all__` (made on the first call), then
// sets the attribute. Steals `value`.
int add(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return -1;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(value);
            return -1;
        }
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr || PyModule_AddObjectRef(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(value);
            return -1;
        }
    }
    PyObject* n = PyUnicode_FromString(name);
    const int appended = n != nullptr ? PyList_Append(all, n) : -1;
    Py_XDECREF(n);
    Py_DECREF(all);
    if (appended < 0) {
        Py_DECREF(value);
        return -1;
    }
    const int r = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return r;
}

int exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "expected a module, got %s", Py_TYPE(module)->tp_name);
        return -1;
    }
    if (_import_array() < 0) return -1;
    // What a caller frees after its call (its results) leaves the process
    // at once: only calls keep freed blocks for reuse (see reclaim/blocks.hpp).
    reclaim::blocks::keep_only_in_calls();
    // While the address space has room: see map_blas_buffers, and
    // take_thread_locals for the importing thread.
    sparse::kernels::map_blas_buffers();
    pool::take_thread_locals();
    // The calls still running when the interpreter exits (in daemon threads,
    // or in a thread whose join a Ctrl-C cut short) are stopped, and end,
    // with the worker threads, before the process's static state goes: the
    // interpreter runs this once no Python code runs any more. Py_AtExit
    // keeps at most 32 functions, so one registration, made again (and the
    // threads opened again) only by an interpreter started anew after an
    // exit ran it.
    static bool closes_at_exit = false;
    if (!closes_at_exit) {
        worker::open();
        closes_at_exit = Py_AtExit([] {
            closes_at_exit = false;
            worker::close();
        }) == 0;
    }
    if (add(module, "core_version", PyUnicode_FromString(core_version)) < 0) return -1;
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return -1;
    for (PyMethodDef* def = function_table(); def->ml_name != nullptr; ++def) {
        PyObject* f = PyCFunction_NewEx(def, module, module_name);
        if (f == nullptr) {
            Py_DECREF(module_name);
            return -1;
        }
        // Under the function object's own __name__.
        PyObject* fname = PyObject_GetAttrString(f, "__name__");
        const char* s = fname != nullptr ? PyUnicode_AsUTF8(fname) : nullptr;
        const int r = s != nullptr ? add(module, s, f) : (Py_DECREF(f), -1);
        Py_XDECREF(fname);
        if (r < 0) {
            Py_DECREF(module_name);
            return -1;
        }
    }
    Py_DECREF(module_name);
    return 0;
}

}  // namespace
}  // namespace _tavrinel

PyMODINIT_FUNC PyInit__tavrinel() {
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void*>(&_tavrinel::exec)},
        {0, nullptr},
    };
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT,
        "_tavrinel",
        "",
        0,
        nullptr,
        slots,
        nullptr,
        nullptr,
        nullptr,
    };
    return PyModuleDef_Init(&definition);
}

// python/src/lib/errors.cpp — core errors as exceptions of `tavrinel.errors`.
#include "errors.hpp"

#include <string>
#include <variant>

namespace _tavrinel::errors {

namespace {

// Fills `kwargs` with the variant's fields, in order, and names the class.
struct Fill {
    PyObject* kwargs;
    const char* operator()(const error::InvalidValue& e) const {
        return put("what", out::str(e.what)) && put("reason", out::str(e.reason)) ? "InvalidValue" : nullptr;
    }
    const char* operator()(const error::OutsideValidity& e) const {
        return put("material", out::str(e.material)) && put("wavelength_um", out::real(e.wavelength_um)) &&
                       put("shortest_um", out::real(e.shortest_um)) && put("longest_um", out::real(e.longest_um))
                   ? "OutsideValidity"
                   : nullptr;
    }
    const char* operator()(const error::Io& e) const {
        return put("path", out::str(e.path)) && put("reason", out::str(e.reason)) ? "IoError" : nullptr;
    }
    const char* operator()(const error::Parse& e) const {
        return put("what", out::str(e.what)) && put("reason", out::str(e.reason)) ? "ParseError" : nullptr;
    }
    const char* operator()(const error::Netlist&) const { return "NetlistError"; }
    const char* operator()(const error::Gpu& e) const { return put("reason", out::str(e.reason)) ? "GpuError" : nullptr; }
    const char* operator()(const error::Farm&) const { return "Error"; }

    bool put(const char* key, const Ref& value) const { return out::set(kwargs, key, value); }
};

// "<qualified type name>: <str(exc)>" of the pending exception, which is
// cleared.
std::string describe_pending() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string name = "<unknown>";
    if (t && PyType_Check(t.get())) {
        Ref q = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())));
        const char* s = q ? PyUnicode_AsUTF8(q.get()) : nullptr;
        if (s != nullptr) name = s;
        PyErr_Clear();
    }
    std::string text = "<exception str() failed>";
    Ref str = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
    Py_ssize_t n = 0;
    const char* s = str ? PyUnicode_AsUTF8AndSize(str.get(), &n) : nullptr;
    if (s != nullptr) text.assign(s, static_cast<std::size_t>(n));
    PyErr_Clear();
    return name + ": " + text;
}

// The pending exception as an object (the interpreter ran out of memory
// making the fall-back: that is the error to raise then).
Ref take_pending() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

// Whether the pending exception is one that ends a program rather than an
// error of a class: KeyboardInterrupt or SystemExit from a signal handler
// that ran while the error was being built (anything derived from
// BaseException but not from Exception). Such an exception reaches the
// caller as itself, never folded into the fall-back.
bool pending_is_exit() {
    PyObject* type = PyErr_Occurred();
    return type != nullptr && !PyErr_GivenExceptionMatches(type, PyExc_Exception);
}

Ref fallback(const std::string& message) {
    if (pending_is_exit()) return take_pending();
    const std::string text = message + " (and tavrinel.errors failed: " + describe_pending() + ")";
    Ref s = out::str(text);
    if (!s) return take_pending();
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, s.get()));
    if (!exc) return take_pending();
    return exc;
}

}  // namespace

namespace {

// `exception`, with `class_name` (when given) in place of the variant's own
// class.
Ref make(const error::Error& error, const char* class_name) {
    // A signal that arrived while the work ran: its handler runs now, before
    // any Python code of the error classes could run it, and what it raises
    // (KeyboardInterrupt for Ctrl-C) is the exception the caller gets.
    if (PyErr_CheckSignals() < 0) return take_pending();
    const std::string message = error.to_text();
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return fallback(message);
    const char* cls = std::visit(Fill{kwargs.get()}, error.kind());
    if (cls == nullptr) return fallback(message);
    if (class_name != nullptr) cls = class_name;
    Ref module = Ref::steal(PyImport_ImportModule("tavrinel.errors"));
    if (!module) return fallback(message);
    Ref type = Ref::steal(PyObject_GetAttrString(module.get(), cls));
    if (!type) return fallback(message);
    Ref msg = out::str(message);
    Ref args = msg ? Ref::steal(PyTuple_Pack(1, msg.get())) : Ref();
    if (!args) return fallback(message);
    Ref exc = Ref::steal(PyObject_Call(type.get(), args.get(), kwargs.get()));
    if (!exc) return fallback(message);
    if (!PyExceptionInstance_Check(exc.get())) {
        Ref text = out::str("exceptions must derive from BaseException");
        Ref err = text ? Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get())) : Ref();
        if (!err) return take_pending();
        return err;
    }
    return exc;
}

PyObject* set(Ref exc, const error::Error& error) {
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    else if (!PyErr_Occurred())
        PyErr_Format(PyExc_MemoryError, "raising the error %s needs more memory than is free",
                     error.to_text().c_str());
    return nullptr;
}

}  // namespace

Ref exception(const error::Error& error) { return make(error, nullptr); }
Ref out_of_range(const error::Error& error) { return make(error, "OutOfRange"); }
PyObject* raise(const error::Error& error) { return set(exception(error), error); }
PyObject* raise_out_of_range(const error::Error& error) { return set(out_of_range(error), error); }

}  // namespace _tavrinel::errors

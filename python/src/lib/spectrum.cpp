// python/src/lib/spectrum.cpp — the spectrum dictionary.
#include "spectrum.hpp"

#include <cstdint>
#include <cstring>

#include "checked/checked.hpp"
#include "text/text.hpp"

namespace _tavrinel {

Ref spectrum_dict(facade::Spectrum&& spectrum) {
    const std::size_t count = spectrum.wavelengths.size(), n = spectrum.ports.size();
    const std::size_t shape[] = {count, n, n};
    Ref flat = out::array(std::move(spectrum.s));
    if (!flat) return Ref();
    Ref s = out::reshaped(std::move(flat), shape);
    if (!s) return Ref();
    return spectrum_dict(spectrum.ports, std::move(spectrum.wavelengths), std::move(s));
}

Ref aligned_matrices(std::size_t wavelengths, std::size_t n, std::size_t alignment) {
    const auto values = checked::product<std::size_t>(wavelengths, n, n);
    const auto bytes = values ? checked::product<std::size_t>(*values, sizeof(std::complex<double>)) : std::nullopt;
    const auto held = bytes ? checked::add(*bytes, alignment - 1) : std::nullopt;
    // Said as a copy that can't be held is: which call, how many values, how much.
    const auto short_of_memory = [&](const char* why) {
        const Converting& c = converting();
        const std::string m =
            text::fmt("{}{}the S-matrices of {} wavelengths of {} ports need {}: {}", *c.call ? c.call : "",
                      *c.call ? "(): " : "", wavelengths, n, text::bytes_or_more(held), why);
        PyErr_SetString(PyExc_MemoryError, m.c_str());
        return Ref();
    };
    if (!held || *held > static_cast<std::size_t>(NPY_MAX_INTP)) return short_of_memory("more than can be addressed");
    npy_intp size[1] = {static_cast<npy_intp>(*held)};
    Ref whole = Ref::steal(PyArray_SimpleNew(1, size, NPY_UINT8));
    if (!whole) {
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return whole;
        PyErr_Clear();
        return short_of_memory("more than is free");
    }
    auto* const base = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(whole.get())));
    const std::size_t skip = (alignment - reinterpret_cast<std::uintptr_t>(base) % alignment) % alignment;
    char* const data = base + skip;
    // The bytes around the values are the base array's too, which Python
    // reads (`s.base`): zeros, never what the memory held before. The
    // values themselves are each written by the solves before the array
    // is handed out.
    std::memset(base, 0, skip);
    std::memset(data + *bytes, 0, *held - skip - *bytes);
#ifdef TAV_POISON_ROOM
    std::memset(data, 0xFF, *bytes);  // NaNs: a value the solves forget spreads into the results
#endif
    npy_intp dims[3] = {static_cast<npy_intp>(wavelengths), static_cast<npy_intp>(n), static_cast<npy_intp>(n)};
    Ref s = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_CDOUBLE), 3, dims, nullptr, data,
                                            NPY_ARRAY_CARRAY, nullptr));
    if (!s) return s;
    // Steals the reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(s.get()), whole.release()) != 0) return Ref();
    return s;
}

Ref spectrum_dict(std::span<const std::string> ports, std::vector<double>&& wavelengths, Ref s) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return d;
    if (!out::set(d.get(), "ports", out::str_list(ports))) return Ref();
    if (!out::set(d.get(), "wavelength_um", out::array(std::move(wavelengths)))) return Ref();
    if (!out::set(d.get(), "s", s)) return Ref();
    return d;
}

}  // namespace _tavrinel

// python/src/lib/frame.cpp — argument matching, conversions and results.
#include "frame.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "errors.hpp"
#include "halt/ask.hpp"
#include "path_check.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"
#include "worker.hpp"

namespace _tavrinel {

// ---- argument matching -------------------------------------------------------

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) s += " and ";
            else if (i + 1 == names.size()) s += ", and ";
            else s += ", ";
        }
        s += '\'';
        s += names[i];
        s += '\'';
    }
    return s;
}

// The type check comes first because the comparison requires a str; that comparison raises
// nothing, so a mismatch leaves no error behind. The parameter names have to be ASCII.
bool keyword_is(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

}  // namespace

// One record per thread: match() starts it afresh for each call, and the memory and thread errors
// further down read it to name the call they belong to.
Converting& converting() {
    thread_local Converting c;
    return c;
}

// Sorts the arguments of a vectorcall into one slot per parameter, in signature order. The slots
// take no reference of their own, so they are good only while the caller's argument array is. An
// optional parameter that was not given keeps a null slot.
bool match(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Matched& out) {
    const std::size_t n = sig.params.size();
    out = Matched{};
    out.sig = &sig;
    // Set before the first check, so a failure at any later point of the call is reported under
    // this name and not under that of the thread's previous call.
    converting() = Converting{sig.name, ""};
    const auto given = static_cast<std::size_t>(nargs);
    // This has to come before the copy loop, which writes slot[i] for each positional argument
    // without a bound of its own.
    if (given > n) {
        const char* verb = given == 1 ? "was" : "were";
        if (sig.required == n) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu %s given", sig.name, n,
                         given, verb);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu %s given",
                         sig.name, sig.required, n, given, verb);
        }
        return false;
    }
    for (std::size_t i = 0; i < given; ++i) out.slot[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t i = 0;
            while (i < n && !keyword_is(key, sig.params[i])) ++i;
            if (i == n) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.name, key);
                return false;
            }
            // Catches a parameter given both by position and by keyword, since the positional
            // arguments are already in their slots.
            if (out.slot[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
                             sig.params[i]);
                return false;
            }
            // Keyword values follow the positional ones in the same array, in the order of
            // kwnames. With nargs = 2, the value of the first keyword is args[2].
            out.slot[i] = args[nargs + k];
        }
    }
    // Required parameters come first in the signature, so only the first sig.required slots are
    // looked at. All missing names are gathered, so that one error lists them together.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (out.slot[i] == nullptr) missing.push_back(sig.params[i]);
    }
    if (!missing.empty()) {
        const std::string names = quoted_list(missing);
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s", sig.name, missing.size(),
                     missing.size() == 1 ? "argument" : "arguments", names.c_str());
        return false;
    }
    return true;
}

// Takes the pending exception out while the callback runs, because Python code must not be called
// with an error set, and puts it back afterwards. Without a pending exception the callback is not
// run.
void annotate_pending(const std::function<void(PyObject*)>& annotate) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr) {
        // Normalizing does not attach the traceback to the instance, so it is done here for a
        // callback that looks at the exception.
        if (tb != nullptr) PyException_SetTraceback(value, tb);
        annotate(value);
    }
    // An error left by the callback is dropped: the original exception is the one to report.
    // PyErr_Restore then takes back the three references that PyErr_Fetch handed out.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

// Notes are a best effort. A null note (its text could not be made) or a failing add_note, as on a
// Python before 3.11, only clears the error and leaves the exception without the note.
void add_note(PyObject* exception, PyObject* note) {
    Ref r = note ? Ref::steal(PyObject_CallMethod(exception, "add_note", "O", note)) : Ref();
    if (!r) PyErr_Clear();
}

void note_parameter(const char* param) {
    annotate_pending([param](PyObject* e) {
        add_note(e, Ref::steal(PyUnicode_FromFormat("while processing '%s'", param)).get());
    });
}

// ---- argument kinds -----------------------------------------------------------

namespace arg {

namespace {

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

const char* dtype_of(std::size_t item) { return item == 8 ? "float64" : "complex128"; }

// "<call>(): <param> of <count> <dtype> values needs <bytes>", the context as
// far as it is known.
std::string copy_message(std::size_t count, std::size_t item, const std::string& why) {
    const Converting& c = converting();
    const auto bytes = checked::mul<std::uint64_t>(count, item);
    std::string who = *c.call ? text::fmt("{}(): ", c.call) : std::string();
    std::string what = *c.param ? text::fmt("copying the argument '{}' ", c.param) : std::string("copying an array ");
    return text::fmt("{}{}of {} {} values needs {}: {}", who, what, count, dtype_of(item),
                     text::bytes_or_more(bytes), why);
}

// The array's dtype as NumPy writes it ("float64", ">f8").
std::string dtype_name(PyArrayObject* a) {
    Ref dt = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    const char* got = dt ? PyUnicode_AsUTF8(dt.get()) : nullptr;
    if (got == nullptr) PyErr_Clear();
    return got != nullptr ? got : "another dtype";
}

std::string shape_text(std::span<const std::size_t> shape) {
    // Written as Python writes a tuple: "(3,)" for one extent, "(2, 3)" for two and "()" for none.
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

// Whether the array still has the dtype, byte order and extents that the
// view checked; otherwise false with ValueError set, saying that it changed
// `when`.
bool as_viewed(const Array& view, const char* when) {
    PyArrayObject* a = view.array;
    const int nd = PyArray_NDIM(a);
    // The number of dimensions is compared before the extents, and the loop runs only while same
    // holds, so view.shape[d] is never read past its end.
    bool same = PyArray_TYPE(a) == view.typenum && PyArray_ISNOTSWAPPED(a) &&
                static_cast<std::size_t>(nd) == view.shape.size();
    for (int d = 0; same && d < nd; ++d) same = static_cast<std::size_t>(PyArray_DIMS(a)[d]) == view.shape[d];
    if (same) return true;
    std::vector<std::size_t> now(PyArray_DIMS(a), PyArray_DIMS(a) + nd);
    const char* was = view.typenum == NPY_CDOUBLE ? "complex128" : "float64";
    const std::string m = text::fmt("the array was changed {}: it was {} of shape {}, it is {} of shape {}", when, was,
                                    shape_text(view.shape), dtype_name(a), shape_text(now));
    PyErr_SetString(PyExc_ValueError, m.c_str());
    return false;
}

// Copies an n-dimensional strided array of 8- or 16-byte items into `out` in C
// index order. memcpy: strides need not be multiples of the item size. False
// with MemoryError set when the copy cannot be held. The room is taken first,
// untouched; the values are then written in pieces of `copy_piece_bytes`,
// and `until`, when given, is asked between two pieces: once it answers
// true, `out` is freed and the answer is false. What it runs (a signal
// handler) may change the array too: the copy goes on only with the array
// as it began, otherwise ValueError.
template <class T>
bool copy_strided(const Array& view, std::vector<T>& out, const halt::Ask* until = nullptr) {
    PyArrayObject* a = view.array;
    // Reading later arguments may run Python code, such as an __index__ method, that resizes the
    // array or changes its dtype after the view was checked.
    if (!as_viewed(view, "while the arguments after it were read")) return false;
    const int nd = PyArray_NDIM(a);
    // Kept here: a resize may move the array's own extents and strides.
    npy_intp dims[NPY_MAXDIMS], strides[NPY_MAXDIMS];
    std::copy_n(PyArray_DIMS(a), nd, dims);
    std::copy_n(PyArray_STRIDES(a), nd, strides);
    // Becomes empty as soon as the product overflows, which also ends the loop. An array without
    // dimensions keeps the product 1, its single item.
    std::optional<std::size_t> total = std::size_t{1};
    for (int d = 0; d < nd && total; ++d) total = checked::mul(*total, static_cast<std::size_t>(dims[d]));
    if (!total || !checked::bytes_for<T>(*total) || *total > out.max_size()) {
        const std::string m = copy_message(view.count(), sizeof(T), "more than can be addressed");
        PyErr_SetString(PyExc_MemoryError, m.c_str());
        return false;
    }
    try {
        out.clear();
        // With the full capacity taken here, the resize calls below never reallocate, so they
        // neither fail for lack of memory nor move what has been copied.
        out.reserve(*total);
    } catch (const std::bad_alloc&) {
        const std::string m = copy_message(*total, sizeof(T), "more than is free");
        PyErr_SetString(PyExc_MemoryError, m.c_str());
        return false;
    }
    // The strided loop below relies on this: it advances an index before comparing it with the
    // extent, so an extent of 0 would never match and the walk would leave the array.
    if (*total == 0) return true;
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    const std::size_t piece = copy_piece_bytes / sizeof(T);
    // Whether the array is still the one being copied, as it was.
    const auto unchanged = [&] {
        // as_viewed compares dtype and extents only. The data pointer and strides are compared as
        // well, since the copy goes on from the base and strides saved at its start.
        if (!as_viewed(view, "while it was copied")) return false;
        bool same = PyArray_DATA(a) == base;
        for (int d = 0; same && d < nd; ++d) same = PyArray_STRIDES(a)[d] == strides[d];
        if (!same) PyErr_SetString(PyExc_ValueError, "the array was changed while it was copied: its memory moved");
        return same;
    };
    // Before each piece but the first: false (with `out` freed) once stopped
    // or changed.
    const auto go_on = [&] {
        // The order matters: the question is asked first, because answering it may run the handler
        // that changes the array, and only then is the array compared. No question is asked while
        // out is empty, so an array that fits in one piece is copied without a pause.
        if (out.empty() || until == nullptr || !*until || (!(*until)() && unchanged())) return true;
        // Swapping with an empty vector gives the memory back at once; clear() would keep the
        // capacity.
        std::vector<T>().swap(out);
        return false;
    };
    // Memory already in C order needs no index arithmetic: out.size() is the progress, and each
    // piece is one memcpy from the same offset.
    if (PyArray_IS_C_CONTIGUOUS(a)) {
        while (out.size() < *total) {
            if (!go_on()) return false;
            const std::size_t done = out.size(), k = std::min(piece, *total - done);
            out.resize(done + k);  // within the room taken
            std::memcpy(out.data() + done, base + done * sizeof(T), k * sizeof(T));
        }
        return true;
    }
    // Odometer over all but the last axis; the last axis is the inner loop,
    // cut where a piece ends.
    npy_intp index[NPY_MAXDIMS] = {};
    // An array without dimensions is treated as one row of one item; the step after the row then
    // finds no axis to advance and ends the copy.
    const npy_intp inner = nd > 0 ? dims[nd - 1] : 1;
    const npy_intp inner_stride = nd > 0 ? strides[nd - 1] : 0;
    std::size_t left = piece;  // of the current piece
    for (;;) {
        const char* row = base;
        // Each row start is computed afresh from the index. The strides are signed, so reversed
        // views, whose strides are negative, work too.
        for (int d = 0; d + 1 < nd; ++d) row += index[d] * strides[d];
        for (npy_intp i = 0; i < inner;) {
            if (left == 0) {
                if (!go_on()) return false;
                left = piece;
            }
            // Ends the run at the row's end or the piece's end, whichever is first. With inner =
            // 10, i = 0 and left = 4 the run is items 0 to 3; the next pass asks go_on(), refills
            // left and goes on at item 4.
            const npy_intp end = inner - i > static_cast<npy_intp>(left) ? i + static_cast<npy_intp>(left) : inner;
            const std::size_t done = out.size();
            out.resize(done + static_cast<std::size_t>(end - i));  // within the room taken
            T* dst = out.data() + done;
            const char* p = row + i * inner_stride;
            left -= static_cast<std::size_t>(end - i);
            for (; i < end; ++i) {
                std::memcpy(dst++, p, sizeof(T));
                p += inner_stride;
            }
        }
        // Advances the index like an odometer, second-to-last axis first. For dims (2, 3, 4) the
        // rows go (0,0), (0,1), (0,2), (1,0), (1,1), (1,2); the step after that resets both axes
        // and leaves d at -1, which ends the copy.
        int d = nd - 2;
        while (d >= 0 && ++index[d] == dims[d]) index[d--] = 0;
        if (d < 0) return true;
    }
}

// Checks the array without copying or converting it: a list, a float32 array or one in foreign
// byte order is refused, not cast. The shape is stored by value so that as_viewed can later tell
// whether the array still matches.
bool typed_view(PyObject* o, int ndim, int typenum, const char* dtype, Array& out) {
    if (!PyArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "expected a NumPy array of %s with %d dimension%s, got %s", dtype, ndim,
                     ndim == 1 ? "" : "s", type_name(o));
        return false;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_TYPE(a) != typenum || !PyArray_ISNOTSWAPPED(a)) {
        const std::string got = dtype_name(a);
        PyErr_Format(PyExc_TypeError, "expected a NumPy array of %s in native byte order, got one of %s", dtype,
                     got.c_str());
        return false;
    }
    if (PyArray_NDIM(a) != ndim) {
        PyErr_Format(PyExc_TypeError, "expected a NumPy array with %d dimension%s, got %d", ndim,
                     ndim == 1 ? "" : "s", PyArray_NDIM(a));
        return false;
    }
    out.array = a;
    out.typenum = typenum;
    out.shape.assign(PyArray_DIMS(a), PyArray_DIMS(a) + ndim);
    return true;
}

}  // namespace

// The size is passed along, so NUL characters inside the str are kept. A str with lone surrogates
// has no UTF-8 form and fails with the interpreter's own error.
bool text(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", type_name(o));
        return false;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) return false;
    out.assign(s, static_cast<std::size_t>(n));
    return true;
}

// Takes a str or an os.PathLike that yields one; bytes paths are refused. The filesystem encoding
// is used instead of plain UTF-8, so names that Python decoded with surrogate escapes get their
// original bytes back.
bool path(PyObject* o, std::filesystem::path& out) {
    Ref p = Ref::steal(PyOS_FSPath(o));
    if (!p) return false;
    if (!PyUnicode_Check(p.get())) {
        PyErr_Format(PyExc_TypeError, "expected a str path, got %s", type_name(p.get()));
        return false;
    }
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(p.get()));
    if (!encoded) return false;
    const std::string_view bytes(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    if (!nul_free(bytes)) return false;
    out = std::filesystem::path(std::string(bytes));
    return true;
}

bool real(PyObject* o, double& out) {
    const double x = PyFloat_AsDouble(o);
    // -1.0 is both a legal value and the error mark, so only a pending exception tells the two
    // apart. The test on the value first spares that lookup for other numbers.
    if (x == -1.0 && PyErr_Occurred()) return false;
    out = x;
    return true;
}

bool count(PyObject* o, std::size_t& out) {
    // Goes through __index__, so a float such as 3.0 is refused instead of truncated. A negative
    // integer, or one beyond size_t, then fails with OverflowError.
    Ref i = Ref::steal(PyNumber_Index(o));
    if (!i) return false;
    const std::size_t v = PyLong_AsSize_t(i.get());
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// lo and hi serve only the message here: a value that fits size_t is handed on without being
// compared with them, so the range itself is for the caller to check. An integer that does not
// fit, such as -1, is reported as out of range with its digits.
bool count_within(PyObject* o, const CountBounds& bounds, std::size_t& out) {
    Ref i = Ref::steal(PyNumber_Index(o));
    if (!i) return false;
    const std::size_t v = PyLong_AsSize_t(i.get());
    // SIZE_MAX is also the error mark; without a pending exception it is a genuine value.
    if (v != static_cast<std::size_t>(-1) || !PyErr_Occurred()) {
        out = v;
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    Ref digits = Ref::steal(PyObject_Str(i.get()));
    const char* shown = digits ? PyUnicode_AsUTF8(digits.get()) : nullptr;
    // The conversion to text may itself fail, for example on an integer beyond Python's digit
    // limit; that error is then the one reported.
    if (shown == nullptr) return false;
    errors::raise_out_of_range(error::Error::invalid(
        bounds.what, text::fmt("{} must be from {} to {}, got {}", bounds.name, bounds.lo, bounds.hi, shown)));
    return false;
}

bool texts(PyObject* o, CountCheck check, std::vector<std::string>& out) {
    // A str is itself a sequence of one-character strs, so it is refused first; otherwise "ab"
    // would be read as the two texts "a" and "b".
    if (PyUnicode_Check(o) || !PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "expected a sequence of str, got %s", type_name(o));
        return false;
    }
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    // The count is checked before anything is reserved or read, so a refused length costs no
    // memory.
    if (auto ok = check(static_cast<std::size_t>(n)); !ok) return refuse(ok.error());
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The length was taken once, but reading an item may run Python code. If the sequence has
        // shrunk since, this fails with IndexError and the call ends.
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        std::string s;
        if (!item || !text(item.get(), s)) return false;
        out.push_back(std::move(s));
    }
    return true;
}

// Saturates at SIZE_MAX instead of wrapping, so that an array too large to address can still be
// described in an error. An empty shape counts as one item.
std::size_t Array::count() const {
    std::size_t n = 1;
    for (std::size_t e : shape)
        if (__builtin_mul_overflow(n, e, &n)) return SIZE_MAX;
    return n;
}

bool float_view(PyObject* o, int ndim, Array& out) { return typed_view(o, ndim, NPY_DOUBLE, "float64", out); }
bool complex_view(PyObject* o, int ndim, Array& out) {
    return typed_view(o, ndim, NPY_CDOUBLE, "complex128", out);
}
bool copy(const Array& a, std::vector<double>& out) { return copy_strided(a, out); }
bool copy(const Array& a, std::vector<std::complex<double>>& out) { return copy_strided(a, out); }
bool copy(const Array& a, std::vector<double>& out, const halt::Ask& until) {
    return copy_strided(a, out, &until);
}
bool copy(const Array& a, std::vector<std::complex<double>>& out, const halt::Ask& until) {
    return copy_strided(a, out, &until);
}

// View and copy in one step, for arguments that need no pause during the copy. The values come out
// in C order, and shape is written only on success.
bool float_array(PyObject* o, int ndim, std::vector<double>& out, std::vector<std::size_t>& shape) {
    Array a;
    if (!float_view(o, ndim, a) || !copy(a, out)) return false;
    shape = std::move(a.shape);
    return true;
}

bool complex_array(PyObject* o, int ndim, std::vector<std::complex<double>>& out,
                   std::vector<std::size_t>& shape) {
    Array a;
    if (!complex_view(o, ndim, a) || !copy(a, out)) return false;
    shape = std::move(a.shape);
    return true;
}

// Lets a converter end with one return statement: the error becomes the pending exception and
// false tells the caller to stop.
bool refuse(const error::Error& e) {
    errors::raise(e);
    return false;
}

bool sequence_of(PyObject* o, std::size_t n, std::vector<Ref>& items) {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return false;
    Ref sequence = Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
    if (!sequence) return false;
    // Asks for collections.abc.Sequence because PySequence_Check accepts nearly anything with
    // __getitem__. Lists and tuples pass; a NumPy array, which is not registered as a Sequence,
    // gets the TypeError below.
    const int is = PyObject_IsInstance(o, sequence.get());
    if (is < 0) return false;
    if (is == 0) {
        PyErr_Format(PyExc_TypeError, "expected a sequence of length %zu, got %s", n, type_name(o));
        return false;
    }
    const Py_ssize_t len = PySequence_Size(o);
    if (len < 0) return false;
    if (static_cast<std::size_t>(len) != n) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length %zu (got %zd)", n, len);
        return false;
    }
    items.clear();
    for (Py_ssize_t i = 0; i < len; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        if (!item) return false;
        // Each item is held by a reference of its own, so it stays alive even if converting
        // another item changes the sequence.
        items.push_back(std::move(item));
    }
    return true;
}

}  // namespace arg

// ---- results ------------------------------------------------------------------

namespace out {

Ref str_list(std::span<const std::string> items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Ref s = str(items[i]);
        if (!s) return Ref();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return list;
}

namespace {

// Whether the text holds only ASCII.
bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The str of a long text in pieces, as `str_list` below says.
Ref str_in_pieces(std::string& text, const halt::Ask& until) {
    // Works in two passes: the first only reads, to learn whether all the text is ASCII, and the
    // second copies while handing back the source pages it has finished with. Text with any other
    // character goes through str() in one go, with its source still whole.
    const std::size_t piece = arg::copy_piece_bytes;
    const reclaim::PagePieces pieces(text.data(), text.size(), piece);
    // Checked whole first, so that no page goes back before the way is known.
    for (std::size_t i = 0; i < pieces.count(); ++i) {
        if (i > 0 && until()) return Ref();
        if (!ascii(std::string_view(text).substr(i * piece, piece))) return str(text);
    }
    // A maximum character of 127 gives the compact form with one byte per character, so the text's
    // size is also its length and its bytes can be copied in unchanged.
    Ref s = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    if (!s) return s;
    auto* to = static_cast<char*>(PyUnicode_DATA(s.get()));
    for (std::size_t i = 0; i < pieces.count(); ++i) {
        if (until()) return Ref();
        const std::size_t at = i * piece, n = std::min(piece, text.size() - at);
        std::memcpy(to + at, text.data() + at, n);
        // Only after the memcpy: a piece that was given back is not read again, which keeps the
        // text and its str from both being held in full.
        pieces.give_back(i);
    }
    return s;
}

}  // namespace

Ref str_list(std::vector<std::string>&& items, const halt::Ask& until) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return list;
    std::size_t bytes = 0;  // of short texts since the last question
    for (std::size_t i = 0; i < items.size(); ++i) {
        Ref s;
        if (items[i].size() > arg::copy_piece_bytes) {
            s = str_in_pieces(items[i], until);
        } else {
            // Short texts ask nothing on their own, so their sizes are added up and the question
            // is put once the sum passes one piece. A long list of short texts can thus still be
            // stopped.
            bytes += items[i].size();
            if (bytes > arg::copy_piece_bytes) {
                bytes = 0;
                if (until()) return Ref();
            }
            s = str(items[i]);
        }
        if (!s) return Ref();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return list;
}

// Accepts the result of a conversion directly: a null value returns false and keeps its error
// pending, so callers can chain several calls with ||. The dict takes its own reference and the
// caller's Ref keeps and later drops its own.
bool set(PyObject* dict, const char* key, const Ref& value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

namespace {

const char* const buffer_name = "tavrinel result buffer";

template <class T>
void free_buffer(PyObject* capsule) {
    // Runs when the last array that uses the buffer is gone. The name has to be the one the
    // capsule was made with, or PyCapsule_GetPointer returns null.
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, buffer_name));
}

template <class T>
Ref owning_array(std::vector<T>&& values, int typenum) {
    // The vector moves to the heap (its buffer stays where it is) and a
    // capsule that deletes it becomes the array's base.
    auto* owned = new std::vector<T>(std::move(values));
    Ref capsule = Ref::steal(PyCapsule_New(owned, buffer_name, &free_buffer<T>));
    // Until the capsule exists nothing else owns the vector, so it is deleted by hand here; from
    // then on the capsule's destructor does it.
    if (!capsule) {
        delete owned;
        return Ref();
    }
    npy_intp dims[1] = {static_cast<npy_intp>(owned->size())};
    // The array points straight into the vector's buffer without a copy, so the buffer must live
    // as long as the array; the base object set below ensures that.
    Ref array = Ref::steal(PyArray_SimpleNewFromData(1, dims, typenum, owned->data()));
    if (!array) return Ref();
    // Steals the capsule reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0) {
        return Ref();
    }
    return array;
}

}  // namespace

Ref array(std::vector<double>&& values) { return owning_array(std::move(values), NPY_DOUBLE); }
Ref array(std::vector<std::complex<double>>&& values) { return owning_array(std::move(values), NPY_CDOUBLE); }

Ref reshaped(Ref flat, std::span<const std::size_t> shape) {
    if (!flat) return flat;
    npy_intp dims[NPY_MAXDIMS];
    // Checked before the loop below fills dims, which has room for NPY_MAXDIMS entries.
    if (shape.size() > NPY_MAXDIMS) {
        PyErr_SetString(PyExc_ValueError, "too many dimensions");
        return Ref();
    }
    for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = static_cast<npy_intp>(shape[i]);
    PyArray_Dims newshape{dims, static_cast<int>(shape.size())};
    // The flat array is contiguous, so the result is a view of the same buffer and keeps it alive
    // after flat is dropped. The product of the extents must equal the number of values, otherwise
    // NumPy raises ValueError.
    return Ref::steal(
        PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &newshape, NPY_CORDER));
}

}  // namespace out

// ---- the boundary ---------------------------------------------------------------

namespace {

// "<call>(): an allocation failed: the call needs more memory than is free",
// followed by ": <needed>" when the call said how much it needed.
std::string failed_allocation(std::string_view needed = {}) {
    // Building this text allocates and may throw in turn, so the noexcept callers wrap it in a try
    // of their own.
    const Converting& c = converting();
    std::string why = "an allocation failed: the call needs more memory than is free";
    if (!needed.empty()) why = text::fmt("{}: {}", why, needed);
    return *c.call ? text::fmt("{}(): {}", c.call, why) : why;
}

}  // namespace

// Gives a MemoryError raised without a text, as the interpreter does when an allocation fails, a
// message that names the call. Any other result or exception passes through unchanged, and an
// error that already has arguments keeps them.
PyObject* named_memory_error(PyObject* result) noexcept {
    if (result != nullptr || !PyErr_ExceptionMatches(PyExc_MemoryError)) return result;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The instance keeps its traceback and notes; only its empty text is
    // given one. Should that fail too, the exception stays as it was.
    if (type == PyExc_MemoryError && value != nullptr) {
        Ref args = Ref::steal(PyObject_GetAttrString(value, "args"));
        if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 0) {
            try {
                const std::string m = failed_allocation();
                Ref named = Ref::steal(Py_BuildValue("(s)", m.c_str()));
                // str() of an exception is made from args, so replacing the tuple changes the
                // message while the instance stays the same.
                if (named) PyObject_SetAttrString(value, "args", named.get());
            } catch (...) {
            }
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    return nullptr;
}

void enter_unlocked() {
    // The throw reaches Python as the RuntimeError about the exiting interpreter, through
    // raise_current_exception.
    if (!worker::Threads::all().enter_here()) throw worker::Closed();
}
void leave_unlocked() noexcept { worker::Threads::all().leave_here(); }

// To be called only from inside a catch block: the bare throw picks up the exception being
// handled, and without one the program ends. The first matching handler wins, so the specific
// types stand before std::exception.
void raise_current_exception() noexcept {
    try {
        throw;
    } catch (const checked::OutOfMemory& e) {
        try {
            PyErr_SetString(PyExc_MemoryError, failed_allocation(e.what()).c_str());
        } catch (...) {
            // Composing the message can run out of memory too. An exception leaving this noexcept
            // function would end the process, so the plain MemoryError is set instead.
            PyErr_NoMemory();
        }
    } catch (const std::bad_alloc&) {
        try {
            PyErr_SetString(PyExc_MemoryError, failed_allocation().c_str());
        } catch (...) {
            PyErr_NoMemory();
        }
    } catch (const worker::SpawnFailed&) {
        // Starting a thread maps its stack: what fails first when the
        // address space runs short.
        const char* const why = "no thread could be started to run the call: the process lacks the memory for its "
                                "stack (or has as many threads as it may)";
        const Converting& c = converting();
        if (*c.call)
            PyErr_Format(PyExc_MemoryError, "%s(): %s", c.call, why);
        else
            PyErr_SetString(PyExc_MemoryError, why);
    } catch (const worker::Closed&) {
        const char* const why = "the interpreter is exiting: the call was not started";
        const Converting& c = converting();
        if (*c.call)
            PyErr_Format(PyExc_RuntimeError, "%s(): %s", c.call, why);
        else
            PyErr_SetString(PyExc_RuntimeError, why);
    } catch (const std::exception& e) {
        // BaseException is used so that a general "except Exception" in the calling code does not
        // swallow an internal fault.
        PyErr_Format(PyExc_BaseException, "tavrinel internal fault: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_BaseException, "tavrinel internal fault: an unknown C++ exception");
    }
}

}  // namespace _tavrinel

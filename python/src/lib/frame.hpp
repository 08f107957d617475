// python/src/lib/frame.hpp — what every function of the module shares:
// owned references, argument matching, argument conversions, results handed
// to NumPy without a copy, running without the interpreter lock, and the
// boundary that turns any C++ exception into a Python exception.
#pragma once

#include "python.hpp"

#include <complex>
#include <cxxabi.h>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "halt/ask.hpp"
#include "reclaim/blocks.hpp"

namespace _tavrinel {

// An owned (strong) reference, released when dropped. Only touched with the
// interpreter lock held.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (may be null).
    static Ref steal(PyObject* o) { return Ref(o); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    // Without the lock (a thread ended by the finalizing interpreter, whose
    // stack unwinds: see without_gil) the reference is left, not dropped.
    ~Ref() {
        if (p_ != nullptr && PyGILState_Check()) Py_DECREF(p_);
    }

    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference over to the caller.
    PyObject* release() { return std::exchange(p_, nullptr); }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// ---- argument matching -------------------------------------------------------

// How a function takes its arguments: every parameter by position or by name,
// the first `required` ones required.
struct Signature {
    const char* name;  // the function's name, without "()"
    std::span<const char* const> params;
    std::size_t required;
};

// The arguments of one call matched to the parameters: borrowed references,
// null for a parameter not given. Sized for the widest function.
struct Matched {
    static constexpr std::size_t max_params = 10;
    PyObject* slot[max_params] = {};
    const Signature* sig = nullptr;

    // Converts parameter i with `convert(PyObject*, T&) -> bool`; on failure
    // the pending exception gets the note "while processing '<name>'".
    template <class T, class F>
    bool get(std::size_t i, F&& convert, T& out) const;
};

// Matches a fast call with keywords against `sig`. False with a TypeError set
// when the arguments don't fit.
bool match(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Matched& out);

// Calls `annotate` with the pending exception (normalized: an instance) and
// puts the exception back; an exception raised while annotating is dropped.
// Does nothing when no exception is pending.
void annotate_pending(const std::function<void(PyObject*)>& annotate);
// Adds `note` (a str; null: nothing) to the notes of `exception` that its
// traceback prints (BaseException.add_note); a failure is ignored.
void add_note(PyObject* exception, PyObject* note);
// Adds the note "while processing '<param>'" to the pending exception; a
// failure to add it is ignored.
void note_parameter(const char* param);

// The call and the parameter being converted on this thread, for the
// messages of a copy or an allocation that fails ("" when none).
struct Converting {
    const char* call = "";
    const char* param = "";
};
Converting& converting();

template <class T, class F>
bool Matched::get(std::size_t i, F&& convert, T& out) const {
    converting().param = sig->params[i];
    const bool ok = convert(slot[i], out);
    converting().param = "";
    if (ok) return true;
    note_parameter(sig->params[i]);
    return false;
}

// ---- argument kinds -----------------------------------------------------------
// Each takes a borrowed object, writes the converted value and returns true,
// or returns false with a Python exception set.
namespace arg {

// A `str` as UTF-8 text.
bool text(PyObject* o, std::string& out);
// A file-system path: a `str` or an object whose `__fspath__` gives a `str`.
bool path(PyObject* o, std::filesystem::path& out);
// Anything the interpreter converts to a double.
bool real(PyObject* o, double& out);
// A non-negative `int` (or `__index__`) as an unsigned machine word.
bool count(PyObject* o, std::size_t& out);

// The bounds of a count parameter and the `what` of its refusals.
struct CountBounds {
    const char* what;  // as the core's own refusals of the parameter name it
    const char* name;  // the parameter
    std::size_t lo, hi;
};
// A count as `count` reads it, but an integer that no count holds (negative,
// 2**64 and beyond) raises the class `OutOfRange` of `tavrinel.errors` (an
// InvalidValue and an OverflowError) with `what` and the reason "{name} must
// be from {lo} to {hi}, got {}", as the values a count holds but the
// parameter does not take are refused. Those pass here, to the core's own
// checks.
bool count_within(PyObject* o, const CountBounds& bounds, std::size_t& out);
inline auto count_in(CountBounds bounds) {
    return [bounds](PyObject* o, std::size_t& out) { return count_within(o, bounds, out); };
}

// A NumPy array argument whose dtype and dimensions were checked, not yet
// copied: a borrowed array and its extents. Its element count is known
// without touching the data, so a bound is checked before anything is copied
// (a view with zero strides can claim any number of elements).
struct Array {
    PyArrayObject* array = nullptr;
    int typenum = NPY_NOTYPE;
    std::vector<std::size_t> shape;
    // The product of the extents, saturating.
    std::size_t count() const;
};
// A NumPy array of `float64` (or `complex128`) in native byte order with
// exactly `ndim` dimensions, any strides.
bool float_view(PyObject* o, int ndim, Array& out);
bool complex_view(PyObject* o, int ndim, Array& out);
// Copies the array in C index order; false with MemoryError set, saying for
// which call and argument how much was needed, when the copy can't be held.
// Code run by the arguments converted after the view (an `__index__`, a
// `__float__`) may have changed the array meanwhile: another dtype over the
// same bytes, another shape, a resized buffer. Its checks were made on what
// the view saw, so such an array is refused with ValueError, never read.
bool copy(const Array& a, std::vector<double>& out);
bool copy(const Array& a, std::vector<std::complex<double>>& out);
// The bytes copied between two questions of a stop: 4 MiB.
inline constexpr std::size_t copy_piece_bytes = std::size_t{4} << 20;
// The same, asking `until` between two pieces of `copy_piece_bytes`: false
// with `out` freed once it answers true (the stop sets the exception), or
// once what it ran (a signal handler) has changed the array.
bool copy(const Array& a, std::vector<double>& out, const halt::Ask& until);
bool copy(const Array& a, std::vector<std::complex<double>>& out, const halt::Ask& until);

// The copy of an array argument viewed earlier, made once the checks that
// needed other arguments passed; a failure carries the note of `param`.
template <class T>
bool copy_argument(const char* param, const Array& a, std::vector<T>& out) {
    converting().param = param;
    const bool ok = copy(a, out);
    converting().param = "";
    if (!ok) note_parameter(param);
    return ok;
}
// The same, asking `until` between pieces of the copy; a stop's exception
// is left as it is.
template <class T>
bool copy_argument(const char* param, const Array& a, std::vector<T>& out, const halt::Ask& until) {
    bool stop = false;
    converting().param = param;
    const bool ok = copy(a, out, [&] { return stop = until(); });
    converting().param = "";
    if (!ok && !stop) note_parameter(param);
    return ok;
}

// A view and its copy at once; `shape` receives the extents.
bool float_array(PyObject* o, int ndim, std::vector<double>& out, std::vector<std::size_t>& shape);
bool complex_array(PyObject* o, int ndim, std::vector<std::complex<double>>& out,
                   std::vector<std::size_t>& shape);

// The core's check of how many values an array argument may hold, asked
// before the copy; its error is raised as the core's exception.
using CountCheck = error::Result<void> (*)(std::size_t count);
// Raises the error of a failed count check; false.
bool refuse(const error::Error& e);

// A sequence of `str` that is not itself a `str`, of as many items as
// `check` lets through. The length is checked before any item is read, and
// exactly that many are read: a lazy sequence (a view with zero strides, a
// range) can claim any length, or yield more items than it claims.
bool texts(PyObject* o, CountCheck check, std::vector<std::string>& out);
inline auto text_list(CountCheck check) {
    return [check](PyObject* o, std::vector<std::string>& out) { return texts(o, check, out); };
}

// A one-dimensional float64 array of as many values as `check` lets
// through, viewed (to be copied later by `copy_argument`).
inline auto float_values(CountCheck check) {
    return [check](PyObject* o, Array& out) -> bool {
        if (!float_view(o, 1, out)) return false;
        if (auto ok = check(out.count()); !ok) return refuse(ok.error());
        return true;
    };
}
// The same, copied at once.
inline auto floats(CountCheck check) {
    return [check](PyObject* o, std::vector<double>& out) -> bool {
        Array a;
        return float_values(check)(o, a) && copy(a, out);
    };
}

// `collections.abc.Sequence` of exactly `n` items; fills `items` with new
// references. TypeError for a non-sequence, ValueError for another length.
bool sequence_of(PyObject* o, std::size_t n, std::vector<Ref>& items);

// "X or None": None (or a missing optional argument) gives nothing.
template <class T, class F>
auto optional(F convert) {
    return [convert](PyObject* o, std::optional<T>& out) -> bool {
        if (o == nullptr || o == Py_None) {
            out.reset();
            return true;
        }
        T value{};
        if (!convert(o, value)) return false;
        out = std::move(value);
        return true;
    };
}

}  // namespace arg

// ---- results ------------------------------------------------------------------
namespace out {

inline Ref str(std::string_view s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}
inline Ref real(double x) { return Ref::steal(PyFloat_FromDouble(x)); }
inline Ref optional_real(const std::optional<double>& x) {
    return x ? real(*x) : Ref::borrow(Py_None);
}
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

// A list of `str`.
Ref str_list(std::span<const std::string> items);
// The same, taking the texts over: made in pieces of `arg::copy_piece_bytes` of
// text with `until` asked between them, each piece's pages handed back
// once copied (a run's events reach gigabytes, a second to convert whole),
// so that the texts are fit only to be freed afterwards. Null once `until`
// has answered true (the stop sets the exception). A long text that is not
// all ASCII is converted in one go.
Ref str_list(std::vector<std::string>&& items, const halt::Ask& until);
// Sets d[key] = value; false with the error pending when value is null or the
// insertion fails.
bool set(PyObject* dict, const char* key, const Ref& value);

// A one-dimensional array that takes over the buffer of `values` without a
// copy: the array's base owns the buffer and frees it with the array.
Ref array(std::vector<double>&& values);
Ref array(std::vector<std::complex<double>>&& values);
// The same array seen as `shape` in C order: a view of the same memory.
Ref reshaped(Ref flat, std::span<const std::size_t> shape);

}  // namespace out

// ---- the interpreter lock --------------------------------------------------------

// A daemon thread that takes the interpreter lock back once the interpreter
// has begun to finalize is ended there by the interpreter (pthread_exit): the
// thread's stack is unwound by a forced unwind, which passes through this
// module's frames as long as none is noexcept, no destructor takes the lock
// and no catch-all swallows it. Every place here that takes the lock back is
// written so, and the boundary lets the unwind through.

// Counts a call that runs on its caller's thread without the interpreter
// lock, so that the process's exit waits for it (see worker::Threads); once
// the process exits, throws worker::Closed and counts nothing.
void enter_unlocked();
void leave_unlocked() noexcept;

// Runs `f` with the interpreter lock released and takes it back, also when
// `f` throws (not in a destructor: see above). Little work only: it cannot
// be asked to stop, and the process's exit waits for it.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    enter_unlocked();
    PyThreadState* state = PyEval_SaveThread();
    try {
        decltype(f()) r = [&] {
            // The blocks it frees kept for reuse until it ends.
            const reclaim::blocks::InCall in_call;
            return f();
        }();
        leave_unlocked();
        PyEval_RestoreThread(state);
        return r;
    } catch (...) {
        leave_unlocked();
        PyEval_RestoreThread(state);
        throw;
    }
}

// ---- the boundary ---------------------------------------------------------------

// Raises the exception for a C++ exception that reached a function's boundary
// (call inside a catch block): MemoryError for a failed allocation or a
// worker thread that could not start, otherwise an internal fault, a
// BaseException carrying the fault's message.
void raise_current_exception() noexcept;
// A function's result: a MemoryError without a message (the interpreter's
// own, when one of its allocations failed) is replaced by one that names the
// call, as a failed allocation of the core's says it.
PyObject* named_memory_error(PyObject* result) noexcept;

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using PlainFunction = PyObject* (*)(PyObject*, PyObject*);

// A call starts with nothing being converted and, on its way out, gives the
// caller's back: code run by an argument (a `__float__`, a signal handler)
// may call the module while an outer call converts its arguments.
struct Reentered {
    Converting outer = std::exchange(converting(), Converting{});
    Reentered() = default;
    Reentered(const Reentered&) = delete;
    Reentered& operator=(const Reentered&) = delete;
    ~Reentered() { converting() = outer; }
};

// The entry the interpreter calls: the function itself inside a boundary that
// no C++ exception crosses. Only the forced unwind of a thread the
// interpreter ends (see above) goes on through it, as through the
// interpreter's own frames.
template <FastFunction F>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Reentered reentered;
    try {
        return named_memory_error(F(self, args, nargs, kwnames));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}
template <PlainFunction F>
PyObject* guarded(PyObject* self, PyObject* unused) {
    const Reentered reentered;
    try {
        return named_memory_error(F(self, unused));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

}  // namespace _tavrinel

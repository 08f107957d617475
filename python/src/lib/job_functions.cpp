// python/src/lib/job_functions.cpp — check_job() and run_job(), and the two
// conversions they share with other functions: a job given as a path or a
// text, and `timeout_s` as a stop token.
#include "errors.hpp"
#include "functions.hpp"
#include "interruptible.hpp"
#include "job_args.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "facade/job.hpp"
#include "halt/ask.hpp"
#include "run/stop.hpp"
#include "text/text.hpp"

namespace _tavrinel {

std::optional<facade::JobSource> job_source(std::optional<std::filesystem::path> path, std::optional<std::string> text,
                                            const std::string& format) {
    if (path && !text) return facade::JobSource::from_path(std::move(*path));
    if (!path && text) return facade::JobSource::from_text(std::move(*text), format);
    PyErr_SetString(PyExc_ValueError, "a job is a path or a text, not both");
    return std::nullopt;
}

std::optional<run::Stop> stop_after(const std::optional<double>& timeout_s) {
    if (!timeout_s) return run::Stop::make();
    const double t = *timeout_s;
    if (!(t > 0) || !std::isfinite(t)) {
        const std::string message = text::fmt("timeout_s must be positive and finite, or None, not {}", t);
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return std::nullopt;
    }
    const double ns = std::round(t * 1e9);
    if (!(ns < 9.2e18)) return run::Stop::make();
    return run::Stop::make(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

namespace functions {
namespace {

// The job arguments shared by both functions: path, text, format, converted
// in that order, then the check that exactly one of path and text is given.
bool read_source(const Matched& m, std::optional<facade::JobSource>& source) {
    std::optional<std::filesystem::path> path;
    std::optional<std::string> text;
    std::string format;
    if (!m.get(0, arg::optional<std::filesystem::path>(arg::path), path) ||
        !m.get(1, arg::optional<std::string>(arg::text), text) || !m.get(2, arg::text, format))
        return false;
    source = job_source(std::move(path), std::move(text), format);
    return source.has_value();
}

Ref path_object(const std::filesystem::path& p) {
    Ref pathlib = Ref::steal(PyImport_ImportModule("pathlib"));
    if (!pathlib) return Ref();
    Ref cls = Ref::steal(PyObject_GetAttrString(pathlib.get(), "Path"));
    if (!cls) return Ref();
    const std::string& native = p.native();
    Ref s = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
    if (!s) return Ref();
    return Ref::steal(PyObject_CallOneArg(cls.get(), s.get()));
}

// Names the run folder on the pending exception, which a signal handler
// raised while run_job ran (Ctrl-C's KeyboardInterrupt): the run's result is
// dropped, so this is the caller's only way to its folder. The attribute
// `run_dir` is the folder as a pathlib.Path (None when the stop came before
// the folder was made) and a note, which the traceback prints, says the
// same. Either is left out when it cannot be added; the exception stays.
// Returns null, for the caller to return with the exception pending.
PyObject* name_run_dir(const std::filesystem::path& dir) {
    annotate_pending([&dir](PyObject* e) {
        Ref path = dir.empty() ? Ref::borrow(Py_None) : path_object(dir);
        if (!path) return;
        if (PyObject_SetAttrString(e, "run_dir", path.get()) < 0) PyErr_Clear();
        const Ref note = Ref::steal(
            dir.empty() ? PyUnicode_FromString("run_job() was interrupted before it made a run folder")
                        : PyUnicode_FromFormat("run_job() was interrupted; its run folder is %S", path.get()));
        add_note(e, note.get());
    });
    return nullptr;
}

}  // namespace

PyObject* check_job(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* params[] = {"path", "text", "format"};
    static constexpr Signature sig{"check_job", params, 3};
    Matched m;
    if (!match(sig, args, nargs, kwnames, m)) return nullptr;
    std::optional<facade::JobSource> source;
    if (!read_source(m, source)) return nullptr;
    // On the interruptible worker, as run_job: a Ctrl-C stops the check (a
    // 3-D job's port modes take seconds) and its exception is raised.
    const run::Stop stop = run::Stop::make();
    std::vector<std::string> notes;
    auto r = interruptible(stop, [&] { return facade::check_job(*source, stop, &notes); });
    if (!r) return nullptr;  // a signal handler's exception, kept while the check stopped
    if (!*r) return errors::raise(r->error());
    // What the run would say of its results (a port window that clips its
    // mode) comes as a warning each: the job is valid.
    for (const std::string& note : notes)
        if (PyErr_WarnEx(PyExc_UserWarning, note.c_str(), 1) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* run_job(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* params[] = {"path", "text", "format", "runs_dir", "timeout_s"};
    static constexpr Signature sig{"run_job", params, 5};
    Matched m;
    if (!match(sig, args, nargs, kwnames, m)) return nullptr;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> text;
    std::string format;
    std::filesystem::path runs_dir;
    std::optional<double> timeout_s;
    if (!m.get(0, arg::optional<std::filesystem::path>(arg::path), path) ||
        !m.get(1, arg::optional<std::string>(arg::text), text) || !m.get(2, arg::text, format) ||
        !m.get(3, arg::path, runs_dir) || !m.get(4, arg::optional<double>(arg::real), timeout_s))
        return nullptr;
    // All five are converted before the combination and timeout checks.
    std::optional<facade::JobSource> source = job_source(std::move(path), std::move(text), format);
    if (!source) return nullptr;
    std::optional<run::Stop> stop = stop_after(timeout_s);
    if (!stop) return nullptr;
    // An empty path names no folder: the system's own complaint would show
    // the empty path alone, ": No such file or directory".
    if (runs_dir.empty()) {
        PyErr_SetString(PyExc_ValueError, "runs_dir is empty: give the folder to make the run folder in, e.g. \"runs\"");
        return nullptr;
    }

    std::filesystem::path made;  // the run folder, once there is one
    auto r = interruptible(*stop, [&] { return facade::run_job(*source, runs_dir, *stop, &made); });
    if (!r) return name_run_dir(made);  // a signal handler's exception, kept while the job stopped
    if (!*r) return errors::raise(r->error());
    facade::JobRun& done = **r;
    // Long events' texts (GBs for a view) are freed on a call's thread after
    // the answer, converted or not.
    struct Release {
        std::vector<std::string>& events;
        ~Release() {
            if (std::any_of(events.begin(), events.end(),
                            [](const std::string& e) { return e.size() > arg::copy_piece_bytes; }))
                worker::release_apart(std::move(events));
        }
    } release{done.events};

    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    // The events in pieces, the pending signal handlers run between them: a
    // view's events reach GBs, a second to convert, and Ctrl-C meanwhile
    // raises from its handler at the next piece.
    bool interrupted = false;
    const halt::Ask signalled = [&interrupted] { return interrupted = PyErr_CheckSignals() < 0; };
    if (!out::set(d.get(), "dir", path_object(done.dir)) ||
        !out::set(d.get(), "events", out::str_list(std::move(done.events), signalled)) ||
        !out::set(d.get(), "stopped", done.stopped ? out::str(*done.stopped) : Ref::borrow(Py_None)))
        return interrupted ? name_run_dir(done.dir) : nullptr;
    return d.release();
}

}  // namespace functions
}  // namespace _tavrinel

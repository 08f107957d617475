// python/src/lib/interruptible.hpp — long calls that a signal can interrupt.
//
// The facade call runs on a worker thread; the calling thread waits for it
// without the interpreter lock and, every 50 ms, takes the lock just long
// enough to run pending signal handlers. When a handler raises (Ctrl-C), the
// work is asked to stop through its stop token and the handler's exception is
// kept; once the work has ended, that exception wins over the result.
#pragma once

#include "frame.hpp"
#include "worker.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "checked/memory.hpp"
#include "reclaim/reclaim.hpp"
#include "run/stop.hpp"

namespace _tavrinel {

inline constexpr std::chrono::milliseconds signal_check_period{50};

// Runs `work` (a callable returning a value) on a worker thread. Called and
// returns with the interpreter lock held. Returns the work's result, or
// nothing with the kept exception pending when a signal handler raised (the
// result, dropped, is freed by the worker after it has answered). An
// exception thrown by the work is rethrown (the kept exception is dropped).
// When the process exits the work is stopped as by a signal (its result
// dropped; RuntimeError pending), and a call begun after that throws
// worker::Closed.
template <class Work>
std::optional<std::invoke_result_t<Work&>> interruptible(const run::Stop& stop, Work&& work) {
    struct State {
        // The thread's state while the lock is released, else null.
        PyThreadState* thread = nullptr;
        // Inside PyEval_RestoreThread.
        bool taking = false;
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        bool kept = false;
        // Drops a kept exception still owned here, with the lock; on a way
        // out by a C++ exception (the work's, rethrown) the lock is taken
        // back first. A thread the interpreter ended as it took the lock
        // (see frame.hpp) has no lock: it leaves the exception as it is.
        ~State() {
            if (thread != nullptr) PyEval_RestoreThread(std::exchange(thread, nullptr));
            if (taking) return;
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
        }
        void lock() {
            taking = true;
            PyEval_RestoreThread(std::exchange(thread, nullptr));
            taking = false;
        }
    } state;
    state.thread = PyEval_SaveThread();
    worker::Dropping<std::remove_reference_t<Work>> dropping(work);
    using Result = std::invoke_result_t<worker::Dropping<std::remove_reference_t<Work>>&>;
    std::optional<Result> result;
    try {
        result.emplace(worker::run(dropping, signal_check_period, [&] {
            state.lock();
            if (PyErr_CheckSignals() < 0) {
                PyErr_Fetch(&state.type, &state.value, &state.tb);
                state.kept = true;
            }
            state.thread = PyEval_SaveThread();
            return state.kept;
        }, [&]() noexcept {
            // A kept exception asks the stop, or the process's exit: either
            // way the result is dropped.
            dropping.drop();
            stop.request();
        }, stop.deadline()));
    } catch (abi::__forced_unwind&) {
        throw;  // a tick's thread ended by the finalizing interpreter (see frame.hpp)
    } catch (...) {
        // The work's exception, or no call started: the lock is taken back
        // here, not in a destructor.
        state.lock();
        throw;
    }
    state.lock();
    if (state.kept) {
        PyErr_Restore(std::exchange(state.type, nullptr), std::exchange(state.value, nullptr),
                      std::exchange(state.tb, nullptr));
        return std::nullopt;
    }
    if (!*result) {
        // Stopped by the process's exit, its result dropped.
        const char* const why = "the call was stopped: the interpreter is exiting";
        if (*converting().call)
            PyErr_Format(PyExc_RuntimeError, "%s(): %s", converting().call, why);
        else
            PyErr_SetString(PyExc_RuntimeError, why);
        return std::nullopt;
    }
    return std::move(*result);
}

// Hands the memory the allocator keeps free back to the system, without the
// interpreter lock (see reclaim::release_free_memory): a call's arrays freed
// into its worker's arena would otherwise stay resident after it returns.
inline void release_free_memory_unlocked() {
    if (!worker::Threads::all().enter_here()) return;  // the process exits: nothing to hand back
    PyThreadState* thread = PyEval_SaveThread();
    reclaim::release_free_memory();
    worker::Threads::all().leave_here();
    PyEval_RestoreThread(thread);
}

}  // namespace _tavrinel

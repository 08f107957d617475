// src/checked/apart.hpp — a library call that cannot be asked to stop, run
// apart so that its caller can.
//
// Some library steps (an ordering, a symbolic analysis) take a tenth of a
// second or more and never look at a stop. `run_apart` runs such a step on a
// thread of its own while the calling thread asks its stop: at once, then
// every `period` until the step ends. When the stop answers true first the
// caller goes on at once and the step runs to its end alone; its result is
// dropped with the state it shares (which the step must own: it may outlive
// the caller's frame). Its thread is joined by the calling thread's
// `reclaim::Releases` when one is bound (once the caller's answer is out; every later
// call, fork and the module's exit wait for that), or right away otherwise.
//
// Long loops elsewhere ask their stop by amount of work (halt::Meter); this
// one asks by the clock because the calling thread does no work to count:
// it only waits on another thread, inside a library that reports no
// progress. The wait ends at once when the step does (the condition
// variable wakes it), so `period` bounds only how late a stop is heard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "halt/outcome.hpp"
#include "reclaim/reclaim.hpp"

namespace checked {

// Runs `step()` (noexcept, owning what it touches) apart while asking
// `until()` on the calling thread: done once the step has ended, stopped
// when the stop answered true first. Without a thread to run it on, the step
// runs here (after one question, as it would have been asked before).
template <class Step, class Until>
halt::Outcome<void> run_apart(Step step, Until&& until, std::chrono::milliseconds period) {
    struct State {
        explicit State(Step s) : step(std::move(s)) {}
        Step step;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<State> state;
    try {
        state = std::make_shared<State>(std::move(step));
    } catch (...) {
        if (until()) return halt::stopped;
        step();
        return {};
    }
    std::jthread thread;
    try {
        thread = std::jthread([state]() noexcept {
            state->step();
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->done = true;
            }
            state->cv.notify_all();
        });
    } catch (...) {
        // No thread: the step runs here.
        if (until()) return halt::stopped;
        state->step();
        return {};
    }
    // A std::jthread joins when it dies: on every way out (a stop callback
    // that throws included), unless handed to the calling thread's releases
    // after a stop.
    for (;;) {
        if (until()) {
            if (reclaim::Releases* r = reclaim::Releases::here()) r->keep([&]() noexcept { return std::move(thread); });
            return halt::stopped;
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->cv.wait_for(lock, period, [&] { return state->done; })) break;
    }
    return {};
}

}  // namespace checked

// python/src/lib/worker.hpp — one piece of work on one worker thread, watched.
//
// The calling thread hands a long computation to a worker thread and, while
// waiting, wakes every `period` to run a check of its own (the Python module
// checks for pending signals there). The worker sends one empty message when
// the work ends, however it ends, so the wait returns at once. This part knows
// nothing of Python, so the C++ tests exercise it directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "pool/pool.hpp"

namespace _tavrinel::worker {

// A channel of empty messages with one sender and one receiver. `send` never
// fails from the receiver's point of view: the flag is set before the
// notification, and the receiver also looks at it after every timeout.
class Channel {
public:
    void send() noexcept {
        sent_.store(true, std::memory_order_release);
        try {
            std::lock_guard<std::mutex> lock(mutex_);
        } catch (...) {
            // The flag alone reaches the receiver at its next timeout.
        }
        cv_.notify_all();
    }
    // Waits up to `timeout`; true once a message has been sent.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return sent_.load(std::memory_order_acquire); });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> sent_{false};
};

// Thrown on the calling thread when no worker thread can be started.
struct SpawnFailed : std::runtime_error {
    SpawnFailed() : std::runtime_error("failed to spawn thread") {}
};

// Runs `work()` on a new thread and returns its result. While it runs, the
// calling thread calls `tick()` after every `period` without a message; once a
// tick has returned true (it asked the work to stop) no further tick is made
// and the caller only waits. An exception thrown by the work is rethrown here
// after the worker has been joined; the worker never outlives the call.
template <class Work, class Tick>
std::invoke_result_t<Work&> run(Work& work, std::chrono::milliseconds period, Tick&& tick) {
    using R = std::invoke_result_t<Work&>;
    static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "the work returns a value");
    Channel channel;
    std::optional<R> result;
    std::exception_ptr fault;
    std::thread thread;
    try {
        thread = std::thread([&] {
            try {
                // Before the work can run out of memory (see pool.hpp).
                pool::take_thread_locals();
                result.emplace(work());
            } catch (...) {
                fault = std::current_exception();
            }
            channel.send();
        });
    } catch (const std::system_error&) {
        throw SpawnFailed();
    }
    // Join on every way out, including a tick that throws.
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{thread};
    bool stopping = false;
    while (!channel.wait_for(period)) {
        if (!stopping) stopping = tick();
    }
    thread.join();
    if (fault) std::rethrow_exception(fault);
    return std::move(*result);
}

}  // namespace _tavrinel::worker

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
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

#include "checked/memory.hpp"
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

// Worker threads that have answered their call and are still releasing its
// memory (see checked::Releases). Every call joins them before it starts, so
// none begins beside a half-released predecessor; the module joins them when
// the interpreter finalizes, and every fork waits for them first (a child
// must not inherit a thread it cannot join). Never destroyed: no exit-time
// destructor races a thread that is still releasing.
class Finishing {
public:
    static Finishing& all() {
        static Finishing* const f = [] {
            auto* made = new Finishing;
            pthread_atfork(&Finishing::before_fork, &Finishing::after_fork, &Finishing::after_fork);
            return made;
        }();
        return *f;
    }
    // Keeps `thread` for a later join; joins it now when it cannot be kept.
    void adopt(std::thread thread) noexcept {
        try {
            std::lock_guard<std::mutex> lock(list_);
            threads_.push_back(std::move(thread));
            return;
        } catch (...) {
        }
        join_one(thread);
    }
    // Joins every thread adopted so far.
    void join() noexcept {
        std::lock_guard<std::mutex> joining(joining_);
        join_taken(take());
    }

private:
    Finishing() = default;
    std::vector<std::thread> take() noexcept {
        std::lock_guard<std::mutex> lock(list_);
        return std::exchange(threads_, {});
    }
    static void join_one(std::thread& t) noexcept {
        try {
            if (t.joinable()) t.join();
        } catch (...) {
            // Only a thread joining itself fails, which a finishing worker never does.
        }
    }
    static void join_taken(std::vector<std::thread> threads) noexcept {
        for (std::thread& t : threads) join_one(t);
    }
    // Held across the fork, so no thread is adopted between the joins and it.
    static void before_fork() {
        Finishing& f = all();
        f.joining_.lock();
        f.list_.lock();
        join_taken(std::exchange(f.threads_, {}));
    }
    static void after_fork() {
        Finishing& f = all();
        f.list_.unlock();
        f.joining_.unlock();
    }

    std::mutex joining_, list_;
    std::vector<std::thread> threads_;
};

// Joins the worker threads still releasing memory (see `Finishing`).
inline void settle() noexcept { Finishing::all().join(); }

// Runs `work()` on a new thread and returns its result. While it runs, the
// calling thread calls `tick()` after every `period` without a message; once a
// tick has returned true (it asked the work to stop) no further tick is made
// and the caller only waits. An exception thrown by the work is rethrown here.
// The worker answers before it releases what the work's releases kept after
// such a stop (see checked::Releases); it is joined by the next call, at the
// interpreter's end or before a fork, whichever comes first.
template <class Work, class Tick>
std::invoke_result_t<Work&> run(Work& work, std::chrono::milliseconds period, Tick&& tick) {
    using R = std::invoke_result_t<Work&>;
    static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "the work returns a value");
    settle();
    // Shared with the worker, which still uses them after its answer.
    struct Shared {
        Channel channel;
        checked::Releases releases;
    };
    const auto shared = std::make_shared<Shared>();
    std::optional<R> result;
    std::exception_ptr fault;
    std::thread thread;
    try {
        thread = std::thread([&work, &result, &fault, shared] {
            {
                const checked::Releases::Bind bind(shared->releases);
                try {
                    // Before the work can run out of memory (see pool.hpp).
                    pool::take_thread_locals();
                    result.emplace(work());
                } catch (...) {
                    fault = std::current_exception();
                }
            }
            shared->channel.send();
            // Nothing of the caller's frame is touched from here on.
            shared->releases.release();
        });
    } catch (const std::system_error&) {
        throw SpawnFailed();
    }
    // Join on a way out before the answer (a tick that throws).
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{thread};
    bool stopping = false;
    while (!shared->channel.wait_for(period)) {
        if (stopping) continue;
        stopping = tick();
        if (stopping) shared->releases.defer();
    }
    Finishing::all().adopt(std::move(thread));
    if (fault) std::rethrow_exception(fault);
    return std::move(*result);
}

}  // namespace _tavrinel::worker

// python/src/lib/worker.hpp — one piece of work on a worker thread, watched.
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
#include <new>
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
#include "reclaim/reclaim.hpp"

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

// Thrown on the calling thread by a call that begins once the process has
// begun to exit (see `Threads::close`): it never starts.
struct Closed : std::runtime_error {
    Closed() : std::runtime_error("the process is exiting") {}
};

// The threads that run the calls. A thread outlives its call and waits for
// the next: each thread holds its own allocator arena and the thread pool
// that serves it. With a fresh thread per call, the pool's threads started
// again with every call and the arenas passed from thread to thread, each
// keeping part of what its last call freed resident, so repeated calls grew
// the process. A call takes a waiting thread or, when every one
// is busy (calls from several Python threads), starts another; calls never
// wait for each other. Once a thread has answered it releases what its call
// kept (see reclaim::Releases) before it waits again. Every call waits for
// those releases before it starts, so none begins beside a half-released
// predecessor; so does every fork (a child has none of these threads and
// forgets them) and `settle`, which also ends the waiting threads. When the
// process exits, `close` stops every call still running, waits for all of
// them to end and ends the threads, before anything a call uses (the pool,
// the libraries' and the core's static state) is destroyed. Never destroyed
// itself.
class Threads {
public:
    // One call for a thread: `run(context)` runs the call and answers it.
    struct Job {
        void (*run)(void*) = nullptr;
        void* context = nullptr;
    };

    // A call listed while it runs, so that `close` can stop it:
    // `stop(context)` asks it to stop, from any thread, without blocking. The
    // call is listed from its start until it answers (see `answered`).
    struct Running {
        void (*stop)(void*) noexcept = nullptr;
        void* context = nullptr;
        Running* prev = nullptr;
        Running* next = nullptr;
    };

    static Threads& all() {
        static Threads* const t = [] {
            auto* made = new Threads;
            pthread_atfork(&Threads::before_fork, &Threads::after_fork_in_parent, &Threads::after_fork_in_child);
            return made;
        }();
        return *t;
    }

    // Waits until no thread is releasing a call's memory, calling `tick()`
    // (without the lock) after every `period` that ends without it. False as
    // soon as a tick answers true; true once released, or once `deadline`
    // has passed. (A stopped call's release may wait for a library step it
    // left running apart, for seconds.)
    template <class Tick>
    bool wait_released(std::chrono::milliseconds period, Tick& tick,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!released_.wait_for(lock, period, [&] { return releasing_ == 0; })) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline) return true;
            lock.unlock();
            const bool stop = tick();
            lock.lock();
            if (stop) return false;
        }
        return true;
    }

    // Runs `job` on a waiting thread, or on a new one, listing `running`
    // (when given) until the job answers. Throws SpawnFailed when no thread
    // can be started, and Closed once the process exits.
    void start(Job job, Running* running = nullptr) {
        Thread* t = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) throw Closed();
            if (!waiting_.empty()) {
                t = waiting_.back();
                waiting_.pop_back();
            }
        }
        if (t == nullptr) t = spawn();
        {
            lock_nothrow();
            std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
            if (closed_) {
                // Closed meanwhile: the idle thread ends here, as `close`
                // ends the waiting ones.
                lock.unlock();
                t->end();
                delete t;
                throw Closed();
            }
            ++busy_;
            if (running != nullptr) {
                running->prev = nullptr;
                running->next = running_;
                if (running_ != nullptr) running_->prev = running;
                running_ = running;
            }
        }
        t->give(job);
    }

    // Called by a thread that has answered, before its releases: its call
    // (`running`, when listed) is no longer stopped by `close`.
    void answered(Running* running = nullptr) noexcept {
        lock_nothrow();
        ++releasing_;
        if (running != nullptr) {
            if (running->prev != nullptr) running->prev->next = running->next;
            if (running->next != nullptr) running->next->prev = running->prev;
            if (running_ == running) running_ = running->next;
            running->prev = running->next = nullptr;
        }
        mutex_.unlock();
    }

    // A release counted by `answered` that no thread took, done on the
    // calling thread.
    void released_here() noexcept {
        lock_nothrow();
        --releasing_;
        mutex_.unlock();
        released_.notify_all();
    }

    // A call that runs on its caller's thread, without the interpreter lock
    // (little work that cannot be asked to stop): `close` waits for it to
    // end. False, and nothing counted, once the process exits.
    bool enter_here() noexcept {
        lock_nothrow();
        const bool open = !closed_;
        if (open) ++here_;
        mutex_.unlock();
        return open;
    }
    void leave_here() noexcept {
        lock_nothrow();
        --here_;
        mutex_.unlock();
        released_.notify_all();
    }

    // Waits for the releases, then ends the waiting threads and joins them.
    void settle() noexcept {
        std::vector<Thread*> ending;
        try {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait(lock, [&] { return releasing_ == 0; });
            ending = std::exchange(waiting_, {});
        } catch (...) {
            return;  // the threads stay; the process ends them
        }
        end(ending);
    }

    // Calls start again after `close`: an interpreter started anew in the
    // same process imports the module again.
    void open() noexcept {
        lock_nothrow();
        closed_ = false;
        mutex_.unlock();
    }

    // When the process exits: from now on no call starts (Closed), every
    // call still running is asked to stop, and once all of them have ended
    // (their releases too) and those running on their callers' threads
    // have returned, the threads end. A call's thread may use all the
    // process's state until it rests again, so the exit waits for that.
    void close() noexcept {
        std::vector<Thread*> ending;
        try {
            std::unique_lock<std::mutex> lock(mutex_);
            closed_ = true;
            for (Running* r = running_; r != nullptr; r = r->next) r->stop(r->context);
            released_.wait(lock, [&] { return busy_ == 0 && here_ == 0; });
            ending = std::exchange(waiting_, {});
        } catch (...) {
            return;  // the threads stay; the process ends them
        }
        end(ending);
    }

private:
    // One long-lived thread and the job handed to it.
    class Thread {
    public:
        void give(Job job) noexcept {
            {
                lock_nothrow(mutex_);
                job_ = job;
                mutex_.unlock();
            }
            wake_.notify_one();
        }
        // Asks the waiting thread to end and joins it.
        void end() noexcept {
            lock_nothrow(mutex_);
            ending_ = true;
            mutex_.unlock();
            wake_.notify_one();
            try {
                if (thread_.joinable()) thread_.join();
            } catch (...) {
                // Only a thread joining itself fails, which never happens here.
            }
        }
        std::thread thread_;

        void loop() noexcept {
            for (;;) {
                Job job;
                {
                    lock_nothrow(mutex_);
                    std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
                    while (job_.run == nullptr && !ending_) wake_.wait(lock);
                    if (job_.run == nullptr) return;
                    job = std::exchange(job_, Job{});
                }
                job.run(job.context);
                if (!Threads::all().rest(this)) return;
            }
        }

    private:
        std::mutex mutex_;
        std::condition_variable wake_;
        Job job_;
        bool ending_ = false;
    };

    Threads() = default;

    static void end(std::vector<Thread*>& ending) noexcept {
        for (Thread* t : ending) {
            t->end();
            delete t;
        }
    }

    // Locks `m`, retrying: locking a healthy mutex does not fail.
    static void lock_nothrow(std::mutex& m) noexcept {
        for (;;) {
            try {
                m.lock();
                return;
            } catch (...) {
            }
        }
    }
    void lock_nothrow() noexcept { lock_nothrow(mutex_); }

    Thread* spawn() {
        std::unique_ptr<Thread> t = std::make_unique<Thread>();
        try {
            t->thread_ = std::thread([p = t.get()] { p->loop(); });
        } catch (const std::system_error&) {
            throw SpawnFailed();
        }
        return t.release();
    }

    // A thread that has released its call waits for the next; false when
    // there is no room to keep it, and then the thread ends, detached.
    bool rest(Thread* t) noexcept {
        lock_nothrow();
        --releasing_;
        --busy_;
        bool kept = true;
        try {
            waiting_.push_back(t);
        } catch (...) {
            kept = false;
        }
        mutex_.unlock();
        released_.notify_all();
        if (!kept) {
            try {
                t->thread_.detach();
            } catch (...) {
                // Only an unjoinable thread fails to detach, which a running one is not.
            }
        }
        return kept;
    }

    // Held across the fork, once no thread releases, so that the child's
    // copy of this state is consistent.
    static void before_fork() {
        Threads& t = all();
        t.lock_nothrow();
        std::unique_lock<std::mutex> lock(t.mutex_, std::adopt_lock);
        t.released_.wait(lock, [&] { return t.releasing_ == 0; });
        lock.release();
    }
    static void after_fork_in_parent() { all().mutex_.unlock(); }
    // The child has none of the parent's threads: it forgets them (their
    // records stay allocated, never touched).
    static void after_fork_in_child() {
        Threads& t = all();
        t.waiting_ = {};
        t.releasing_ = 0;
        t.busy_ = 0;
        t.here_ = 0;
        t.running_ = nullptr;
        t.mutex_.unlock();
    }

    std::mutex mutex_;
    // Notified when a thread rests and when a call on its caller's thread
    // returns.
    std::condition_variable released_;
    std::vector<Thread*> waiting_;
    std::size_t releasing_ = 0;
    std::size_t busy_ = 0;       // threads given a job, until they rest
    std::size_t here_ = 0;       // calls on their callers' threads (enter_here)
    Running* running_ = nullptr; // the listed calls not yet answered
    bool closed_ = false;
};

// Waits for the threads still releasing memory, then ends the waiting ones
// (see `Threads`).
inline void settle() noexcept { Threads::all().settle(); }

// When the process exits: stops every running call, waits for their ends
// and ends the threads; no call starts afterwards (see `Threads::close`).
inline void close() noexcept { Threads::all().close(); }
inline void open() noexcept { Threads::all().open(); }

// Runs `work()` on a worker thread and returns its result. While it runs, the
// calling thread calls `tick()` after every `period` without a message; once a
// tick has returned true (the work is to stop) no further tick is made and
// the caller only waits. An exception thrown by the work is rethrown here.
// The stop itself is `request()`, made after the work's releases are
// deferred (see reclaim::Releases): whatever the work frees once it sees the
// stop is kept for after the answer, never freed before it. So is what it
// frees once its own `deadline` (on the monotonic clock), when it has one,
// has passed. The worker answers, then releases what was kept; the next call
// waits for that, ticking as it waits: a tick that answers true, or the
// call's deadline passing, ends the wait, and the work then begins beside the
// releases with its stop already requested (or its deadline passed), which
// it answers at its first question. When the process exits (`close`), the
// stop is requested as by a tick, from the exiting thread; a call begun
// after that throws Closed.
template <class Work, class Tick, class Request>
std::invoke_result_t<Work&> run(Work& work, std::chrono::milliseconds period, Tick&& tick, Request&& request,
                                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    using R = std::invoke_result_t<Work&>;
    using Asked = std::remove_reference_t<Request>;
    static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "the work returns a value");
    Threads& threads = Threads::all();
    bool stopping = !threads.wait_released(period, tick, deadline);
    // Shared with the worker, which still uses them after its answer.
    struct Shared {
        Channel channel;
        reclaim::Releases releases;
        Work* work = nullptr;
        std::optional<R>* result = nullptr;
        std::exception_ptr* fault = nullptr;
        Asked* request = nullptr;
        Threads::Running running;      // listed until the answer: the exit stops the call through it
        std::shared_ptr<Shared> self;  // the worker's hold, dropped once it is done
    };
    const auto shared = std::make_shared<Shared>();
    std::optional<R> result;
    std::exception_ptr fault;
    shared->work = &work;
    shared->result = &result;
    shared->fault = &fault;
    shared->request = &request;
    // The exit's stop, as a tick's: only while the call is listed, so while
    // this frame (and `request`'s) still waits for the answer.
    shared->running.context = shared.get();
    shared->running.stop = [](void* context) noexcept {
        Shared* s = static_cast<Shared*>(context);
        s->releases.defer();
        (*s->request)();
    };
    shared->self = shared;
    if (deadline) shared->releases.defer_at(*deadline);
    if (stopping) {
        shared->releases.defer();
        request();
    }
    const auto job = [](void* context) {
        // The blocks it frees, until its releases are done, kept for reuse
        // (released when the last call running ends).
        const reclaim::blocks::InCall in_call;
        const std::shared_ptr<Shared> s = std::exchange(static_cast<Shared*>(context)->self, nullptr);
        {
            const reclaim::Releases::Bind bind(s->releases);
            try {
                // Before the work can run out of memory (see pool.hpp).
                pool::take_thread_locals();
                s->result->emplace((*s->work)());
            } catch (...) {
                *s->fault = std::current_exception();
            }
        }
        // What it freed and kept for reuse leaves before its answer (after
        // it, once its caller waits only for its end): under an address-space
        // limit the caller then finds the process as large as before the
        // call; without one, up to 64 MiB of it stay for the next call.
        if (!s->releases.deferring()) reclaim::blocks::settle_kept();
        Threads::all().answered(&s->running);
        s->channel.send();
        // Nothing of the caller's frame is touched from here on.
        s->releases.release();
    };
    try {
        threads.start({job, shared.get()}, &shared->running);
    } catch (...) {
        shared->self.reset();
        throw;
    }
    // The work uses this frame until it answers: wait for that on a way out
    // before the answer (a tick that throws).
    struct Answer {
        Channel& channel;
        bool had = false;
        ~Answer() {
            if (!had)
                while (!channel.wait_for(std::chrono::hours(1))) {
                }
        }
    } answer{shared->channel};
    while (!shared->channel.wait_for(period)) {
        if (stopping) continue;
        stopping = tick();
        if (!stopping) continue;
        shared->releases.defer();
        request();
    }
    answer.had = true;
    if (fault) std::rethrow_exception(fault);
    return std::move(*result);
}

// Frees `owner` on a call's thread once the caller has its answer, as a
// stopped call's kept buffers are (the next call waits for it); here and now
// when no thread can take it.
template <class Owner>
void release_apart(Owner&& owner) noexcept {
    using Held = std::remove_cvref_t<Owner>;
    static_assert(std::is_nothrow_move_constructible_v<Held>, "moving the owner must not throw");
    Held* held = new (std::nothrow) Held(std::move(owner));
    if (held == nullptr) return;
    // Counted as releasing from before its thread takes it until that thread
    // rests again: a call begun meanwhile waits for it, and so finds the
    // process as large as once it is freed.
    Threads& threads = Threads::all();
    threads.answered();
    try {
        threads.start({[](void* context) { delete static_cast<Held*>(context); }, held});
    } catch (...) {
        delete held;
        threads.released_here();
    }
}

// The work of a call whose caller drops its result once the call has been
// asked to stop (a signal's exception wins over it): after `drop`, made once
// the releases defer, the result is handed to them, to be freed by the
// worker after its answer rather than by the caller before it returns (a
// run's events reach gigabytes, a tenth of a second to free), and nothing is
// returned.
template <class Work>
class Dropping {
public:
    using Result = std::invoke_result_t<Work&>;

    explicit Dropping(Work& work) noexcept : work_(work) {}

    std::optional<Result> operator()() {
        std::optional<Result> r(work_());
        if constexpr (std::is_nothrow_move_constructible_v<Result>) {
            if (dropped_.load(std::memory_order_acquire)) {
                reclaim::release_later([&]() noexcept { return std::move(*r); });
                return std::nullopt;
            }
        }
        return r;
    }
    // From the calling thread, after the releases were deferred (in `run`'s
    // request): the result will be dropped.
    void drop() noexcept { dropped_.store(true, std::memory_order_release); }

private:
    Work& work_;
    std::atomic<bool> dropped_{false};
};

}  // namespace _tavrinel::worker

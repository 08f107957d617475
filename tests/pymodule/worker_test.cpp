// The worker thread behind the module's interruptible calls, without Python.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "../../python/src/lib/worker.hpp"
#include "checked/apart.hpp"
#include "checked/memory.hpp"
#include "reclaim/reclaim.hpp"
#include "run/stop.hpp"

namespace {

using namespace std::chrono_literals;
using _tavrinel::worker::run;

// A long computation that stops only when asked: it counts its steps and
// returns how it ended.
struct LongWork {
    run::Stop stop;
    std::atomic<long> steps{0};
    std::string operator()() {
        while (!stop.reason()) {
            steps.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(100us);
        }
        return stop.reason() == run::StopReason::Requested ? "requested" : "timeout";
    }
};

TEST(Worker, TicksWhileTheWorkRunsAndStopsItThroughTheToken) {
    LongWork work{run::Stop::make()};
    int ticks = 0, after_the_request = 0;
    bool asked = false;
    // A tick "sees a signal" once the work has begun (its first step is the
    // event waited for, however many ticks a busy machine takes to get
    // there): it requests the stop and reports it.
    const std::string how = run(work, 1ms, [&] {
        if (asked) ++after_the_request;
        ++ticks;
        if (work.steps.load() == 0) return false;
        asked = true;
        return true;
    }, [&] { work.stop.request(); });
    EXPECT_EQ(how, "requested");
    EXPECT_TRUE(asked);
    // No tick after the one that asked for the stop, however long the work
    // takes to notice.
    EXPECT_EQ(after_the_request, 0);
    EXPECT_GE(ticks, 1);
    EXPECT_GT(work.steps.load(), 0);
}

TEST(Worker, WorkThatStopsByItsDeadlineEndsTheWait) {
    // The work runs until a tick has been made and its deadline has passed,
    // in whichever order they come: no outcome depends on the machine's
    // speed.
    const run::Stop stop = run::Stop::after_seconds(0.02);
    std::atomic<int> ticks{0};
    auto work = [&]() -> std::string {
        while (ticks.load() == 0 || !stop.reason()) std::this_thread::sleep_for(100us);
        return stop.reason() == run::StopReason::Timeout ? "timeout" : "requested";
    };
    EXPECT_EQ(run(work, 1ms, [&] { return ++ticks, false; }, [] {}), "timeout");
    EXPECT_GE(ticks.load(), 1);
}

TEST(Worker, AQuickResultIsNoticedWithoutWaitingForThePeriod) {
    // With a period of an hour, the call returns only because the worker's
    // message ends the wait; no tick is ever made.
    auto work = [] { return 42; };
    int ticks = 0;
    EXPECT_EQ(run(work, std::chrono::hours(1), [&] { return ++ticks, false; }, [] {}), 42);
    EXPECT_EQ(ticks, 0);
}

TEST(Worker, AnExceptionOfTheWorkIsRethrownOnTheCallingThread) {
    auto work = []() -> int { throw std::length_error("broken invariant"); };
    int ticks = 0;
    try {
        run(work, std::chrono::hours(1), [&] { return ++ticks, false; }, [] {});
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "broken invariant");
    }
    EXPECT_EQ(ticks, 0);
}

TEST(Worker, AFaultAfterAStopRequestStillReachesTheCaller) {
    run::Stop stop = run::Stop::make();
    auto work = [&]() -> int {
        while (!stop.requested()) std::this_thread::sleep_for(100us);
        throw std::runtime_error("fault while stopping");
    };
    EXPECT_THROW(run(work, 1ms, [] { return true; }, [&] { stop.request(); }), std::runtime_error);
}

TEST(Worker, MoveOnlyResultsCrossBackThroughTheJoin) {
    auto work = [] { return std::make_unique<std::string>(1000, 'x'); };
    auto r = run(work, 1ms, [] { return false; }, [] {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1000u);
}

// A one-shot event.
class Event {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(m_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool is_set() {
        std::lock_guard<std::mutex> lock(m_);
        return set_;
    }
    // Waits until set; false only if a broken worker never lets it be set
    // (the bound keeps such a fault from hanging the suite).
    bool wait() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return set_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// A buffer whose release waits for the caller to have its answer, and notes
// whether it had to wait for nothing (released before the answer).
struct Buffer {
    Event* answered;
    std::atomic<int>* released;
    std::atomic<bool>* early;
    Buffer(Event* a, std::atomic<int>* r, std::atomic<bool>* e) : answered(a), released(r), early(e) {}
    Buffer(Buffer&& o) noexcept
        : answered(std::exchange(o.answered, nullptr)), released(o.released), early(o.early) {}
    ~Buffer() {
        if (answered == nullptr) return;
        if (!answered->is_set()) {
            // Blocks the release of a kept buffer until the caller answers.
            if (!answered->wait()) early->store(true);
        }
        released->fetch_add(1);
    }
};

TEST(Worker, AStoppedCallAnswersBeforeItsKeptBuffersAreReleased) {
    // Two calls: the first is stopped by its tick, the second is not. Each
    // hands a buffer over as it ends, kept through the releases or as the
    // result (which a stopped caller drops, see Dropping); only the stopped
    // one's release waits for the answer (held here until the caller has
    // it). Unstopped, the buffer is not kept: it is released before the
    // answer, or with the result, without waiting.
    for (const bool as_result : {false, true}) {
        for (const bool stop_it : {true, false}) {
            Event answered, at_once;
            at_once.set();
            std::atomic<int> released{0};
            std::atomic<bool> early{false};
            run::Stop stop = run::Stop::make();
            std::atomic<bool> begun{false};
            auto work = [&] {
                Buffer buffer(stop_it ? &answered : &at_once, &released, &early);
                if (stop_it) {
                    begun.store(true);
                    while (!stop.requested()) std::this_thread::sleep_for(100us);
                }
                if (!as_result) {
                    reclaim::release_later([&] { return std::move(buffer); });
                    reclaim::release_free_memory();
                }
                return buffer;
            };
            _tavrinel::worker::Dropping<decltype(work)> dropping(work);
            auto r = run(dropping, 1ms, [&] { return begun.load(); }, [&] {
                if (as_result) dropping.drop();
                stop.request();
            });
            EXPECT_EQ(r.has_value(), !(stop_it && as_result));
            r.reset();  // the caller's result, when it has one
            // The answer is here while the kept buffer still waits for it.
            EXPECT_EQ(released.load(), stop_it ? 0 : 1) << as_result;
            answered.set();
            _tavrinel::worker::settle();
            EXPECT_EQ(released.load(), 1) << as_result;
            EXPECT_FALSE(early.load()) << as_result;
        }
    }
}

// What is released apart is freed on a call's thread, not the caller's.
TEST(Worker, AnOwnerReleasedApartIsFreedOnAnotherThread) {
    Event freed;
    std::thread::id where;
    struct Owner {
        Event* freed;
        std::thread::id* where;
        Owner(Event* f, std::thread::id* w) : freed(f), where(w) {}
        Owner(Owner&& o) noexcept : freed(std::exchange(o.freed, nullptr)), where(o.where) {}
        ~Owner() {
            if (freed == nullptr) return;
            *where = std::this_thread::get_id();
            freed->set();
        }
    };
    _tavrinel::worker::release_apart(Owner(&freed, &where));
    ASSERT_TRUE(freed.wait());
    EXPECT_NE(where, std::this_thread::get_id());
    _tavrinel::worker::settle();
}

// The work that sees its stop finds its releases already deferred: what it
// frees on its way out (and a step it leaves running apart) waits for the
// answer. The stop is held back from the caller's side until the work has
// looked, so an order that made the stop visible first would be caught every
// time.
TEST(Worker, AStopIsSeenOnlyWithTheReleasesDeferred) {
    run::Stop stop = run::Stop::make();
    std::atomic<bool> begun{false}, deferring{false};
    Event looked;
    auto work = [&] {
        begun.store(true);
        while (!stop.requested()) std::this_thread::sleep_for(100us);
        deferring.store(reclaim::Releases::deferring_here() != nullptr);
        looked.set();
        return 1;
    };
    EXPECT_EQ(run(work, 1ms, [&] { return begun.load(); },
                  [&] {
                      stop.request();
                      looked.wait();
                  }),
              1);
    EXPECT_TRUE(looked.is_set());
    EXPECT_TRUE(deferring.load());
}

// A call that stops at its own deadline has its releases deferred from
// then on, as after a request; before a deadline to come they are not.
TEST(Worker, ReleasesAreDeferredFromTheCallsDeadline) {
    const run::Stop passed = run::Stop::make(std::chrono::nanoseconds(0));
    auto after = [&] {
        while (!passed.reason()) std::this_thread::sleep_for(100us);
        return reclaim::Releases::deferring_here() != nullptr;
    };
    EXPECT_TRUE(run(after, std::chrono::hours(1), [] { return false; }, [] {}, passed.deadline()));
    const run::Stop later = run::Stop::make(std::chrono::hours(1));
    auto before = [] { return reclaim::Releases::deferring_here() != nullptr; };
    EXPECT_FALSE(run(before, std::chrono::hours(1), [] { return false; }, [] {}, later.deadline()));
}

// A call stopped once begun, which keeps a buffer whose release waits for
// `answered`.
void stopped_call_keeping(Event& answered, std::atomic<int>& released, std::atomic<bool>& early) {
    std::atomic<bool> begun{false};
    run::Stop stop = run::Stop::make();
    auto first = [&] {
        Buffer buffer(&answered, &released, &early);
        begun.store(true);
        while (!stop.requested()) std::this_thread::sleep_for(100us);
        reclaim::release_later([&] { return std::move(buffer); });
        return 1;
    };
    run(first, 1ms, [&] { return begun.load(); }, [&] { stop.request(); });
}

TEST(Worker, TheNextCallBeginsOnceThePreviousHasReleased) {
    Event answered;
    std::atomic<int> released{0};
    std::atomic<bool> early{false};
    stopped_call_keeping(answered, released, early);
    EXPECT_EQ(released.load(), 0);
    // The release ends once answered: the next call's work sees it done.
    answered.set();
    auto second = [&] { return released.load(); };
    EXPECT_EQ(run(second, std::chrono::hours(1), [] { return false; }, [] {}), 1);
    EXPECT_FALSE(early.load());
}

// While the previous call still releases (its step apart may run on for
// seconds), the next call waits for it asking its tick as it waits: a tick
// that answers true, or the call's deadline passing, starts the work at once
// with its stop requested (or its deadline passed). Without the release
// ending, a call that waited for it would not answer here.
TEST(Worker, TheNextCallHearsItsStopWhileThePreviousReleases) {
    for (const bool by_deadline : {false, true}) {
        Event answered;
        std::atomic<int> released{0};
        std::atomic<bool> early{false};
        stopped_call_keeping(answered, released, early);
        const run::Stop next = by_deadline ? run::Stop::make(std::chrono::nanoseconds(0)) : run::Stop::make();
        int ticks = 0;
        auto second = [&] {
            while (!next.reason()) std::this_thread::sleep_for(100us);
            return released.load();
        };
        EXPECT_EQ(run(second, 1ms, [&] { return ++ticks, !by_deadline; }, [&] { next.request(); }, next.deadline()),
                  0);
        EXPECT_EQ(next.reason(), by_deadline ? run::StopReason::Timeout : run::StopReason::Requested);
        if (!by_deadline) {
            EXPECT_EQ(ticks, 1);
        }
        answered.set();
        _tavrinel::worker::settle();
        EXPECT_EQ(released.load(), 1);
        EXPECT_FALSE(early.load());
    }
}

// A library step run apart (an ordering that cannot be asked to stop): the
// stopped call answers while the step still runs, and the next call begins
// only once the step has ended and its thread has been joined.
TEST(Worker, AStoppedCallAnswersBeforeTheStepItRanApartEnds) {
    Event gate;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    run::Stop stop = run::Stop::make();
    std::atomic<bool> begun{false};
    auto first = [&] {
        begun.store(true);
        return checked::run_apart(
            [&gate, ended]() noexcept {
                gate.wait();
                ended->store(true);
            },
            [&] { return stop.requested(); }, 1ms).done();
    };
    EXPECT_FALSE(run(first, 1ms, [&] { return begun.load(); }, [&] { stop.request(); }));
    EXPECT_FALSE(ended->load());
    gate.set();
    auto second = [&] { return ended->load() && ended.use_count() == 1; };
    EXPECT_TRUE(run(second, std::chrono::hours(1), [] { return false; }, [] {}));
}

TEST(Worker, SuccessiveCallsRunOnOneThread) {
    // A thread per call would leave each call's allocator arena behind. A
    // new thread starts its own count (a thread's id may be reused).
    auto count = [] {
        thread_local int calls = 0;
        return ++calls;
    };
    const int first = run(count, std::chrono::hours(1), [] { return false; }, [] {});
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(run(count, std::chrono::hours(1), [] { return false; }, [] {}), first + k);
}

TEST(Worker, CallsFromSeveralThreadsRunAtOnce) {
    // Each call's work waits until every call's work has begun: calls made
    // one after another would never get there (the bounded wait fails).
    constexpr int kCalls = 3;
    std::mutex m;
    std::condition_variable cv;
    int begun = 0;
    std::vector<std::thread::id> ids(kCalls);
    std::vector<int> met(kCalls, 0);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCalls; ++c)
        callers.emplace_back([&, c] {
            auto work = [&] {
                std::unique_lock<std::mutex> lock(m);
                ++begun;
                cv.notify_all();
                const bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return begun == kCalls; });
                return std::make_pair(all ? 1 : 0, std::this_thread::get_id());
            };
            const auto r = run(work, std::chrono::hours(1), [] { return false; }, [] {});
            met[c] = r.first;
            ids[c] = r.second;
        });
    for (std::thread& t : callers) t.join();
    for (int c = 0; c < kCalls; ++c) EXPECT_EQ(met[c], 1) << "call " << c;
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
}

TEST(Worker, AForkedChildRunsCallsOfItsOwn) {
    // The parent's waiting thread does not exist in the child, which starts
    // its own.
    auto seven = [] { return 7; };
    ASSERT_EQ(run(seven, std::chrono::hours(1), [] { return false; }, [] {}), 7);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto six = [] { return 6; };
        const int a = run(six, std::chrono::hours(1), [] { return false; }, [] {});
        const int b = run(seven, std::chrono::hours(1), [] { return false; }, [] {});
        _exit(a == 6 && b == 7 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(run(seven, std::chrono::hours(1), [] { return false; }, [] {}), 7);
}

// The process's exit (close): the calls still running are asked to stop, as
// a tick would ask, and close returns only once they have ended, their
// releases and the calls running on their callers' threads too; a call
// begun afterwards is refused. Closing is for good, so it runs in a child.
TEST(Worker, TheExitStopsTheRunningCallsAndWaitsForThem) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        using _tavrinel::worker::Threads;
        int failed = 0;
        LongWork work{run::Stop::make()};
        std::atomic<bool> ended{false}, released{false}, here_left{false};
        // A buffer the stopped work hands to its releases: freed after the
        // answer, before close returns.
        struct Kept {
            std::atomic<bool>* released;
            explicit Kept(std::atomic<bool>* r) : released(r) {}
            Kept(Kept&& o) noexcept : released(std::exchange(o.released, nullptr)) {}
            ~Kept() {
                if (released != nullptr) released->store(true);
            }
        };
        auto body = [&] {
            std::string how = work();
            reclaim::release_later([&]() noexcept { return Kept(&released); });
            ended.store(true);
            return how;
        };
        std::string how;
        std::thread caller([&] {
            // A caller that never ticks a stop itself: only the exit asks.
            how = run(body, std::chrono::hours(1), [] { return false; }, [&]() noexcept { work.stop.request(); });
        });
        // A call on its caller's thread, which close waits for.
        Event entered, go_on;
        std::thread here([&] {
            if (!Threads::all().enter_here()) return;
            entered.set();
            go_on.wait();
            here_left.store(true);
            Threads::all().leave_here();
        });
        while (work.steps.load() == 0) std::this_thread::sleep_for(100us);
        if (!entered.wait()) ++failed;
        std::atomic<bool> closed{false};
        std::thread closing([&] {
            _tavrinel::worker::close();
            closed.store(true);
        });
        // Once nothing more may start here, close is waiting: it cannot
        // return while the call here runs, which is let go only now. Once it
        // has returned, every call has ended and released.
        while (Threads::all().enter_here()) {
            Threads::all().leave_here();
            std::this_thread::sleep_for(100us);
        }
        if (closed.load()) ++failed;
        go_on.set();
        closing.join();
        if (!ended.load() || !released.load() || !here_left.load()) ++failed;
        caller.join();
        here.join();
        if (how != "requested") ++failed;
        // Nothing starts afterwards: neither a call on a thread nor one here.
        bool refused = false;
        auto seven = [] { return 7; };
        try {
            run(seven, std::chrono::hours(1), [] { return false; }, [] {});
        } catch (const _tavrinel::worker::Closed&) {
            refused = true;
        }
        if (!refused || Threads::all().enter_here()) ++failed;
        _exit(failed == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child forked while the parent's calls run has none of them: its exit
// closes at once instead of waiting for calls that never end there.
TEST(Worker, AChildForkedWhileCallsRunExitsWithoutWaitingForThem) {
    using _tavrinel::worker::Threads;
    LongWork work{run::Stop::make()};
    std::thread caller([&] { run(work, std::chrono::hours(1), [] { return false; }, [&] { work.stop.request(); }); });
    Event entered, go_on;
    std::thread here([&] {
        if (!Threads::all().enter_here()) return;
        entered.set();
        go_on.wait();
        Threads::all().leave_here();
    });
    while (work.steps.load() == 0) std::this_thread::sleep_for(100us);
    ASSERT_TRUE(entered.wait());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _tavrinel::worker::close();
        _exit(0);
    }
    // A child that waits for the parent's calls never ends: it is ended
    // after a bound far beyond what closing an idle child takes.
    int status = 0;
    pid_t ended = 0;
    for (int k = 0; k < 30000 && ended == 0; ++k) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(1ms);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    work.stop.request();
    go_on.set();
    caller.join();
    here.join();
    EXPECT_EQ(ended, child) << "the child's exit waited for its parent's calls";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// src/pool/pool.hpp — the helpers over the one process-wide work-stealing pool.
//
// The pool is oneTBB's default arena: the system never configures it, so its
// size is the number of available hardware threads (or that of an explicit
// arena a caller — a test — runs us in). Every parallel pass goes through
// these helpers; results are gathered in input order so that they never
// depend on scheduling, and no locks are taken. Every piece runs with its
// caller's releases bound (`detail::Piece`).
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "checked/memory.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "reclaim/reclaim.hpp"

namespace pool {

// Has the calling thread allocate the thread-local data of every loaded
// library that it lacks, now (see threads.cpp): where that is left to the
// first touch, a thread that first touches it when memory has run out ends
// the process.
void take_thread_locals();

// Whether the address-space limit (RLIMIT_AS) leaves at least `bytes` above
// what the process maps now; true without a limit, false when the mapped
// size can't be read.
bool address_room(double bytes);

// Has the allocator hold an arena for the next thread that a call starts
// for a step of its own (checked::run_apart), made once per process by a
// thread that ends at once: a thread's first allocation takes an arena a
// thread that ended left, or reserves a new one (64 MiB of address space)
// that stays with the process. Asked before a job measures its room, so
// that the first job whose step runs apart finds the process as large as
// every later one does.
void spare_arena();

// Whether a parallel pass may run on the pool's threads: true without an
// address-space limit. Under one, every thread the pool may run is started
// first, before any work of the pass (see threads.cpp), and the answer is
// false when the room left does not cover starting them. The helpers below
// run a pass on the calling thread then; their results are the same.
bool room_for_threads();

namespace detail {
// Runs before every piece of a parallel pass, on the thread that runs it:
// the first time on a thread, that thread takes its thread-local data.
void enter();

// A piece of a pass runs with its caller's releases bound (see
// reclaim::Releases), so that what it hands over after a stop waits, as the
// caller's own, until the caller has its answer; with none when the caller
// has none.
class Piece {
public:
    explicit Piece(reclaim::Releases* caller) noexcept : bind_(caller) { enter(); }
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;

private:
    reclaim::Releases::Bind bind_;
};
}  // namespace detail

// The number of threads of the arena the caller runs in.
inline std::size_t threads() {
    const int n = oneapi::tbb::this_task_arena::max_concurrency();
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Thrown by a loop that finds the work around it cancelled: a task beside it
// threw (out of memory, say), so the loop has skipped chunks and nothing after
// it may read its output. The exception ends the task it is thrown in; the
// pool drops it, because the group already carries the exception that
// cancelled it, and that one reaches the caller of the outermost loop.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "the thread pool: the work was cancelled"; }
};

// Throws `Cancelled` when the task the caller runs in belongs to a cancelled
// group (never outside the pool's tasks).
inline void throw_if_cancelled() {
    if (oneapi::tbb::is_current_task_group_canceling()) throw Cancelled();
}

namespace detail {
// The pool's pass of for_chunks and for_chunks_kept: f(begin, end) on each of
// the `chunks` chunks of `grain` entries covering [0, n), the chunks split
// between the threads by `partitioner`.
template <class F, class Partitioner>
void chunks_on_pool(std::size_t n, std::size_t grain, std::size_t chunks, F& f, Partitioner& partitioner) {
    reclaim::Releases* const caller = reclaim::Releases::here();
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, chunks, 1),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
            const Piece piece(caller);
            for (std::size_t c = r.begin(); c != r.end(); ++c) {
                // A range of several chunks skips those not yet begun once
                // the work is cancelled, as the pool skips whole ranges.
                if (oneapi::tbb::is_current_task_group_canceling()) return;
                const std::size_t b = c * grain;
                const std::size_t e = b + grain < n ? b + grain : n;
                f(b, e);
            }
        },
        partitioner);
}
// The calling thread's pass of for_chunks and for_chunks_kept: the same
// chunks one after another, first to last or, when `backwards`, last to
// first; throws Cancelled (before a chunk or after the last) inside
// cancelled work.
template <class F>
void chunks_on_caller(std::size_t n, std::size_t grain, std::size_t chunks, F& f, bool backwards) {
    for (std::size_t k = 0; k < chunks; ++k) {
        throw_if_cancelled();
        const std::size_t c = backwards ? chunks - 1 - k : k;
        const std::size_t b = c * grain;
        f(b, b + grain < n ? b + grain : n);
    }
    throw_if_cancelled();
}
// Whether a loop hands its pieces to the pool: not when the caller's arena
// has one thread (the pool would only make a task of every piece and run it
// on the caller all the same), nor without room for the pool's threads.
inline bool to_pool() { return threads() > 1 && room_for_threads(); }
}  // namespace detail

// Calls f(begin, end) on disjoint chunks covering [0, n), each at most
// `grain` long (grain 0 counts as 1). The chunking is fixed by n and grain,
// never by the scheduler, so a body that writes only its own chunk gives the
// same result on any number of threads.
//
// Inside a task whose group is cancelled, the pool skips the chunks not yet
// begun; the loop then throws `Cancelled` instead of returning, at every
// depth of nesting, so that no caller goes on with a partial result.
template <class F>
void for_chunks(std::size_t n, std::size_t grain, F&& f) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t chunks = (n + grain - 1) / grain;
    if (chunks == 1 || !detail::to_pool()) {
        detail::chunks_on_caller(n, grain, chunks, f, false);
        return;
    }
    const oneapi::tbb::simple_partitioner simple;
    detail::chunks_on_pool(n, grain, chunks, f, simple);
    throw_if_cancelled();
}

// What a pass repeated over the same arrays keeps between its calls: which
// thread ran which chunks, or on the caller alone, which way it went (see
// for_chunks_kept). One per repeated pass, used by one caller at a time.
// Made turning, it has a pass on the caller alone go through its chunks the
// other way at each call: for arrays too large for the caller's caches,
// where a call that begins with the chunks the last one ended with finds
// them still there (over arrays that stay in the caches, one way suits the
// processor's prefetching better).
class Kept {
public:
    Kept() = default;
    explicit Kept(bool turning) : turning_(turning) {}
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

private:
    template <class F>
    friend void for_chunks_kept(std::size_t, std::size_t, Kept&, F&&);
    oneapi::tbb::affinity_partitioner partitioner_;
    bool turning_ = false;
    bool backwards_ = false;  // turning on the caller alone: this call goes last to first
};

// Calls f(begin, end) on the chunks of for_chunks(n, grain, f) — the same
// chunks, so a body that writes only its own chunk gives the same result —
// and records in `kept` which thread ran which chunks: a later call with the
// same `kept`, n and grain hands each chunk to the thread that ran it last
// time, while a thread that is free still takes chunks from one that is
// behind. A pass repeated many times over the same arrays (the sweeps of an
// orthogonalisation, say) then finds each chunk in the caches of the thread
// that worked it last instead of another's. Where the chunks run on the
// caller alone and `kept` is turning, each call goes through them the other
// way from the last one, so that it begins with the chunks the last one
// touched most recently. Cancelled work behaves as in for_chunks.
template <class F>
void for_chunks_kept(std::size_t n, std::size_t grain, Kept& kept, F&& f) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t chunks = (n + grain - 1) / grain;
    if (chunks == 1 || !detail::to_pool()) {
        const bool backwards = kept.backwards_;
        kept.backwards_ = kept.turning_ && !backwards;
        detail::chunks_on_caller(n, grain, chunks, f, backwards);
        return;
    }
    detail::chunks_on_pool(n, grain, chunks, f, kept.partitioner_);
    throw_if_cancelled();
}

// Calls f(begin, end) on the chunks of for_chunks(n, grain, f) — the same
// chunks, so a body that writes only its own chunk gives the same result —
// in batches of `batch` whole chunks (0 counts as 1), one pass each. After
// each batch [begin, end), asks go_on(begin, end) whether to go on: once it
// answers false, no later batch runs and the answer is false. For a long
// pass that asks its stop (or counts its work in a `Meter`) by amount of
// work between batches.
template <class F, class GoOn>
bool for_batches(std::size_t n, std::size_t grain, std::size_t batch, F&& f, GoOn&& go_on) {
    if (grain == 0) grain = 1;
    if (batch == 0) batch = 1;
    // A batch of all chunks or more is one batch (and grain · batch never
    // overflows).
    const std::size_t span = batch >= (n + grain - 1) / grain ? n : grain * batch;
    for (std::size_t b = 0; b < n; b += span) {
        const std::size_t e = n - b > span ? b + span : n;
        // Batches start at multiples of the grain: their chunks are those of
        // one loop over [0, n).
        for_chunks(e - b, grain, [&](std::size_t x, std::size_t y) { f(b + x, b + y); });
        if (!go_on(b, e)) return false;
    }
    return true;
}

// The same, asking `until` (when set) between two batches, never after the
// last: stopped once it has answered true.
template <class F>
halt::Outcome<void> for_batches_until(std::size_t n, std::size_t grain, std::size_t batch, const halt::Ask& until,
                                      F&& f) {
    const auto go_on = [&](std::size_t, std::size_t e) { return e == n || !until(); };
    if (!for_batches(n, grain, batch, std::forward<F>(f), go_on)) return halt::stopped;
    return {};
}

// Calls f(begin, end) on the chunks of for_chunks(n, grain, f) — the same
// chunks, so a body that writes only its own chunk gives the same result —
// counting one unit of work on `meter` before each chunk: with a step of k
// the stop is asked before every k-th chunk, at the same chunk counts on any
// number of threads. Once the meter has stopped, no chunk not yet begun is
// begun, on any thread, and the answer is stopped (the chunks that ran are
// then meaningless); a pass whose last question answered false is done.
template <class F>
halt::Outcome<void> for_chunks_until(std::size_t n, std::size_t grain, halt::Meter& meter, F&& f) {
    for_chunks(n, grain, [&](std::size_t b, std::size_t e) {
        if (meter.add(1)) return;
        f(b, e);
    });
    if (meter.stopped()) return halt::stopped;
    return {};
}

// Calls f(i) for every i in [0, n).
template <class F>
void for_each_index(std::size_t n, F&& f) {
    for_chunks(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) f(i);
    });
}

namespace detail {
// What a map answers when its work was cancelled before every index ran.
inline std::unexpected<error::Error> map_cancelled() {
    return std::unexpected(error::Error::invalid("the thread pool", "the work was cancelled"));
}
}  // namespace detail

// Indexed parallel map: out[i] = f(i) for i in [0, n), in input order.
// f returns `error::Result<T>`; the answer is the results, or the error of the
// smallest index that failed (the first error in input order), or an error
// when the loop was cancelled before every index ran.
template <class T, class F>
error::Result<std::vector<T>> map_indexed(std::size_t n, F&& f) {
    std::vector<std::optional<error::Result<T>>> slots(n);
    try {
        for_each_index(n, [&](std::size_t i) { slots[i].emplace(f(i)); });
    } catch (const Cancelled&) {
        // The exception in flight ends the work all the same.
        return detail::map_cancelled();
    }
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) {
        if (!s) return detail::map_cancelled();
        if (!s->has_value()) return std::unexpected(std::move(s->error()));
        out.push_back(std::move(**s));
    }
    return out;
}

// Indexed parallel map of work that can be stopped: out[i] = f(i) for i in
// [0, n), in input order, f returning `halt::Outcome<T>`. Once an index has
// answered stopped, no index not yet begun is begun, on any thread. The
// answer is the results; else the error of the smallest index that failed
// (errors first: which indices a stop skips depends on the scheduling, an
// index's own error does not); else stopped. Cancelled work answers an error
// as map_indexed does.
template <class T, class F>
halt::Outcome<std::vector<T>> map_indexed_until(std::size_t n, F&& f) {
    std::vector<std::optional<halt::Outcome<T>>> slots(n);
    // Sticky: an index that sees it set skips its work.
    std::atomic<bool> halted{false};
    try {
        for_each_index(n, [&](std::size_t i) {
            if (halted.load(std::memory_order_relaxed)) return;
            if (slots[i].emplace(f(i)).stopped()) halted.store(true, std::memory_order_relaxed);
        });
    } catch (const Cancelled&) {
        // The exception in flight ends the work all the same.
        return detail::map_cancelled();
    }
    const bool stopped = halted.load(std::memory_order_relaxed);
    for (auto& s : slots) {
        if (!s) {
            if (!stopped) return detail::map_cancelled();
            continue;
        }
        if (s->failed()) return halt::failure_of(std::move(*s));
    }
    if (stopped) return halt::stopped;
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(**s));
    return out;
}

// Calls make(i) for every i in [0, n), possibly in parallel, and take(i)
// after make(i) in index order, one at a time, with at most `in_flight`
// indices (0 counts as 1) begun and not yet taken: index i may reuse what
// index i − in_flight held. For output made in parallel and written in
// order without being held whole.
template <class Make, class Take>
void ordered(std::size_t n, std::size_t in_flight, Make&& make, Take&& take) {
    if (n == 0) return;
    if (in_flight == 0) in_flight = 1;
    if (in_flight == 1 || !detail::to_pool()) {
        for (std::size_t i = 0; i < n; ++i) {
            throw_if_cancelled();
            make(i);
            take(i);
        }
        throw_if_cancelled();
        return;
    }
    std::size_t next = 0;
    reclaim::Releases* const caller = reclaim::Releases::here();
    oneapi::tbb::parallel_pipeline(
        in_flight,
        oneapi::tbb::make_filter<void, std::size_t>(oneapi::tbb::filter_mode::serial_in_order,
                                                    [&](oneapi::tbb::flow_control& fc) -> std::size_t {
                                                        if (next == n) fc.stop();
                                                        return next < n ? next++ : 0;
                                                    }) &
            oneapi::tbb::make_filter<std::size_t, std::size_t>(oneapi::tbb::filter_mode::parallel,
                                                               [&](std::size_t i) {
                                                                   const detail::Piece piece(caller);
                                                                   make(i);
                                                                   return i;
                                                               }) &
            oneapi::tbb::make_filter<std::size_t, void>(oneapi::tbb::filter_mode::serial_in_order,
                                                        [&](std::size_t i) {
                                                            const detail::Piece piece(caller);
                                                            take(i);
                                                        }));
    throw_if_cancelled();
}

// Calls make(i) and take(i) as ordered(n, in_flight, make, take) does,
// counting units(i) of work on `meter` just before take(i): in index order,
// one take at a time, so that the stop is asked at the same indices on any
// number of threads. take(i) answers error::Result<void>. Once the meter
// has stopped (before the pass too) or a take has failed, no index not yet
// begun is begun, on any thread, and nothing more is counted or taken: the
// answer is then stopped, or that failure, and what was taken before
// stands. Cancelled work throws as in ordered.
template <class Units, class Make, class Take>
halt::Outcome<void> ordered_until(std::size_t n, std::size_t in_flight, halt::LocalMeter& meter, Units&& units,
                                  Make&& make, Take&& take) {
    // Sticky, and read by the makers on every thread: the meter itself is
    // only the takers' (one at a time).
    std::atomic<bool> halted{meter.stopped()};
    error::Result<void> taken;
    ordered(
        n, in_flight,
        [&](std::size_t i) {
            if (halted.load(std::memory_order_relaxed)) return;
            make(i);
        },
        [&](std::size_t i) {
            if (halted.load(std::memory_order_relaxed)) return;
            if (meter.add(units(i))) {
                halted.store(true, std::memory_order_relaxed);
                return;
            }
            taken = take(i);
            if (!taken) halted.store(true, std::memory_order_relaxed);
        });
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (halted.load(std::memory_order_relaxed)) return halt::stopped;
    return {};
}

// Runs two callables, possibly in parallel, and waits for both.
template <class A, class B>
void join(A&& a, B&& b) {
    if (!room_for_threads()) {
        a();
        b();
        return;
    }
    reclaim::Releases* const caller = reclaim::Releases::here();
    oneapi::tbb::parallel_invoke(
        [&] {
            const detail::Piece piece(caller);
            a();
        },
        [&] {
            const detail::Piece piece(caller);
            b();
        });
}

// A scope of tasks: `spawn` adds one, `wait` (also run on destruction) waits
// for all of them. Without room for the pool's threads when the scope opens,
// `spawn` runs its task at once, on the calling thread.
class Scope {
public:
    Scope() : inline_(!room_for_threads()) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { group_.wait(); }
    template <class F>
    void spawn(F&& f) {
        if (inline_) {
            f();
            return;
        }
        group_.run([g = std::forward<F>(f), caller = reclaim::Releases::here()] {
            const detail::Piece piece(caller);
            g();
        });
    }
    void wait() { group_.wait(); }

private:
    bool inline_;
    oneapi::tbb::task_group group_;
};

}  // namespace pool

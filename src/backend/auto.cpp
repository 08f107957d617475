// src/backend/auto.cpp — choosing a direct solver from benchmark records.
#include "backend/auto.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "backend/direct.hpp"
#include "pool/pool.hpp"
#include "text/date.hpp"
#include "text/text.hpp"

namespace backend::auto_choice {

namespace {

// The name of the own backend, against which every other is measured.
constexpr std::string_view kOwn = "tavrinel";
// A record stands for the problem when its size is within a factor of 4
// of the problem's: |ln(n_record / n_problem)| <= ln 4.
constexpr double kSizeRatioLimit = 1.3862943611198906;
// Another backend is chosen only when at least this many times faster.
constexpr double kLeastSpeedup = 1.1;
// kLeastSpeedup as the percentage the messages quote.
constexpr int kLeastSpeedupPercent = 10;
// Growth of a factorization's memory with the unknowns: n^(4/3) for a 3D
// grid, n log n otherwise.
constexpr double kMemoryExponent3d = 4.0 / 3.0;

}  // namespace

namespace {

struct Shared {
    std::shared_mutex lock;
    State state;
    bool ready = false;
    bool poisoned = false;
};

Shared& shared_state() {
    static Shared s;
    return s;
}

std::int64_t total_key(double x) {
    const auto b = std::bit_cast<std::int64_t>(x);
    return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

double size_ratio(Index a, Index b) {
    return std::abs(std::log(static_cast<double>(std::max<Index>(a, 1)) / static_cast<double>(std::max<Index>(b, 1))));
}

// YYYY-MM-DD of a time in seconds since 1970-01-01 UTC.
std::string utc_date(std::uint64_t when) {
    const auto seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(when, std::numeric_limits<std::int64_t>::max()));
    return text::utc_from_seconds(seconds).date;
}

}  // namespace

std::optional<State>& override_slot() {
    thread_local std::optional<State> slot;
    return slot;
}

Decision decide(const Problem& problem) {
    std::shared_ptr<const std::vector<Measured>> records;
    std::shared_ptr<const std::function<std::optional<std::uint64_t>()>> free_memory;
    if (const auto& o = override_slot()) {
        records = o->records;
        free_memory = o->free_memory;
    } else {
        Shared& s = shared_state();
        bool usable = true;
        {
            std::shared_lock<std::shared_mutex> read(s.lock);
            if (!s.ready && !s.poisoned) {
                read.unlock();
                std::unique_lock<std::shared_mutex> write(s.lock);
                if (!s.ready && !s.poisoned) {
                    try {
                        s.state.records = std::make_shared<const std::vector<Measured>>();
                        s.ready = true;
                    } catch (...) {
                        s.poisoned = true;
                    }
                }
                write.unlock();
                read.lock();
            }
            usable = !s.poisoned;
            if (usable) {
                records = s.state.records;
                free_memory = s.state.free_memory;
            }
        }
    }
    if (!records || records->empty()) return Decision::own("no benchmark records on this machine");
    std::vector<std::string> available;
    if (auto listed = direct_solvers()) {
        for (const Listed& l : *listed)
            if (l.capabilities) available.push_back(l.name);
    } else {
        available = {"tavrinel"};
    }
    std::optional<std::uint64_t> free;
    if (free_memory && *free_memory) free = (*free_memory)();
    return choose(problem, *records, available, pool::threads(), free);
}

namespace {

// The passing records run on the thread count nearest `threads` (the
// smaller of two as near), with a finite positive time.
std::vector<const Measured*> nearest_threads(const std::vector<const Measured*>& passing, Index threads) {
    auto distance = [&](Index t) { return t > threads ? t - threads : threads - t; };
    Index best_threads = passing.front()->threads;
    for (const Measured* r : passing) {
        const Index d = distance(r->threads), bd = distance(best_threads);
        if (d < bd || (d == bd && r->threads < best_threads)) best_threads = r->threads;
    }
    std::vector<const Measured*> cohort;
    for (const Measured* r : passing)
        if (r->threads == best_threads && r->seconds > 0.0 && std::isfinite(r->seconds)) cohort.push_back(r);
    return cohort;
}

// Backend b's record of the cohort nearest the problem's size (within
// kSizeRatioLimit, the faster of two as near) among those with an own record
// of the same size; null when there is none.
const Measured* representative(const std::vector<const Measured*>& cohort, const std::string& b, Index unknowns) {
    const Measured* rep = nullptr;
    double rep_ratio = 0.0;
    for (const Measured* r : cohort) {
        if (r->backend != b) continue;
        const double ratio = size_ratio(r->unknowns, unknowns);
        if (!(ratio <= kSizeRatioLimit)) continue;
        bool own_same = false;
        for (const Measured* o : cohort)
            if (o->backend == kOwn && o->unknowns == r->unknowns) own_same = true;
        if (!own_same) continue;
        if (!rep || total_key(ratio) < total_key(rep_ratio) ||
            (ratio == rep_ratio && total_key(r->seconds) < total_key(rep->seconds))) {
            rep = r;
            rep_ratio = ratio;
        }
    }
    return rep;
}

// The own backend's best time in the cohort at `unknowns`.
double own_seconds(const std::vector<const Measured*>& cohort, Index unknowns) {
    double own_time = 0.0;
    bool first = true;
    for (const Measured* o : cohort)
        if (o->backend == kOwn && o->unknowns == unknowns && (first || o->seconds < own_time)) {
            own_time = o->seconds;
            first = false;
        }
    return own_time;
}

// The bytes the problem would need with the record's backend, scaled from
// the record's memory: by the size ratio to the power kMemoryExponent3d for
// a three-dimensional kind, by n log n otherwise.
double memory_need(const Problem& problem, const Measured& record) {
    const double n_problem = static_cast<double>(std::max<Index>(problem.unknowns, 2));
    const double m = static_cast<double>(*record.memory);
    const double rn = static_cast<double>(std::max<Index>(record.unknowns, 2));
    return problem.kind.find("3d") != std::string::npos ? m * std::pow(n_problem / rn, kMemoryExponent3d)
                                                         : m * (n_problem * std::log2(n_problem)) / (rn * std::log2(rn));
}

}  // namespace

Decision choose(const Problem& problem, const std::vector<Measured>& records, const std::vector<std::string>& available,
                Index threads, std::optional<std::uint64_t> free) {
    std::vector<const Measured*> kind;
    for (const Measured& r : records)
        if (r.kind == problem.kind && r.symmetric == problem.symmetric) kind.push_back(&r);
    if (kind.empty()) return Decision::own("no benchmark records on this machine for this kind of problem");
    std::vector<const Measured*> passing;
    for (const Measured* r : kind)
        if (!r->failed) passing.push_back(r);
    if (passing.empty()) return Decision::own("no benchmark run of this kind of problem passed its check");

    const std::vector<const Measured*> cohort = nearest_threads(passing, threads);

    std::vector<std::string> names;
    for (const Measured* r : cohort)
        if (r->backend != kOwn) names.push_back(r->backend);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    std::vector<std::string> notes;
    std::vector<choose_detail::Candidate> candidates;
    for (const std::string& b : names) {
        if (std::find(available.begin(), available.end(), b) == available.end()) {
            notes.push_back(text::fmt("{} isn't available", b));
            continue;
        }
        bool missed = false;
        for (const Measured* r : kind)
            if (r->backend == b && r->failed) missed = true;
        if (missed) {
            notes.push_back(text::fmt("{} missed an accuracy check here", b));
            continue;
        }
        const Measured* rep = representative(cohort, b, problem.unknowns);
        if (!rep) continue;
        candidates.push_back({rep, own_seconds(cohort, rep->unknowns) / rep->seconds});
    }

    auto with_notes = [&](std::string reason) {
        for (const std::string& n : notes) reason += "; " + n;
        return reason;
    };
    if (candidates.empty())
        return Decision::own(with_notes("no other backend was measured against tavrinel's own on this machine"));
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {  // names are distinct
        const auto ka = total_key(a.speedup), kb = total_key(b.speedup);
        if (ka != kb) return ka > kb;
        return a.record->backend < b.record->backend;
    });

    const choose_detail::Candidate* chosen = nullptr;
    if (free) {
        const double f = static_cast<double>(*free);
        for (const auto& c : candidates) {
            if (c.speedup < kLeastSpeedup) break;
            if (c.record->memory) {
                const double need = memory_need(problem, *c.record);
                if (need > f) {
                    notes.push_back(text::fmt("{} would need about {:.1} GB of the {:.1} GB free", c.record->backend,
                                              need / 1e9, f / 1e9));
                    continue;
                }
            }
            chosen = &c;
            break;
        }
    } else if (candidates.front().speedup >= kLeastSpeedup) {
        chosen = &candidates.front();
    }
    if (chosen) {
        const Measured& r = *chosen->record;
        return Decision{r.backend,
                        with_notes(text::fmt("{:.1} times faster than tavrinel's own at {} unknowns on {} thread{} on "
                                             "this machine, measured {}",
                                             chosen->speedup, r.unknowns, r.threads, r.threads == 1 ? "" : "s",
                                             utc_date(r.when)))};
    }
    const auto& best = candidates.front();
    if (best.speedup < kLeastSpeedup)
        return Decision::own(with_notes(text::fmt(
            "no backend was measured {}% faster on this machine (the best, {}, {:.2} times at {} unknowns)",
            kLeastSpeedupPercent,
            best.record->backend, best.speedup, best.record->unknowns)));
    return Decision::own(with_notes("no faster backend fits the free memory"));
}

}  // namespace backend::auto_choice

// src/job/params.hpp — task parameters: `[task.parameters]` and the values
// that a task may write as expressions.
//
// `resolve` turns a task table into a plain one before any record reads it:
// it evaluates the named parameters, replaces the expression keys of the
// shape entries (`center`, `size`, `radius`, `width`) by numbers under their
// `_um` keys (and evaluates `_um` keys that hold texts), evaluates a sweep's
// `from` and `to` given as texts, and removes `[task.parameters]`. It works
// on a copy; the job's table is never changed. Every failure is a task
// error ("[task.parameters] …", "[[task.rect]] #2, size: …",
// "[task.sweep] from: …").
//
//     [task.parameters]
//     gap = "200 nm"
//     [[task.rect]]
//     layer = "Si"
//     center = ["0 um", "gap / 2 + 250 nm"]   # → center_um = [0, 0.35]
//     size_um = [10, 0.5]
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "checked/memory.hpp"
#include "halt/meter.hpp"
#include "error/error.hpp"
#include "expr/dim.hpp"
#include "expr/parameters.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "run/record.hpp"
#include "job/rules.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "reclaim/reclaim.hpp"
#include "run/job.hpp"

namespace job {

// Task records are read by the one record decoder.
namespace decode = run::record;

}  // namespace job

namespace job::params {

// The dimension an evaluated value must have.
struct Want {
    enum class Kind { Length, NumberOrLength, Like };
    Kind kind = Kind::Length;
    std::optional<expr::Dim> like;  // for Like: the parameter's dimension (absent: anything)

    static Want length() { return Want{Kind::Length, std::nullopt}; }
    static Want number_or_length() { return Want{Kind::NumberOrLength, std::nullopt}; }
    static Want like_dim(std::optional<expr::Dim> d) { return Want{Kind::Like, d}; }
};

// A point of a parameter sweep: the parameter's name and its value in base
// units.
using Point = std::pair<std::string, double>;

// The resolved copy of a task table.
error::Result<json::Value> resolve(const json::Value& task, const std::optional<Point>& at);

// A task read with a stop counts its work in a meter, one unit for each
// shape entry looked at or resolved, each value copied or freed and each
// element of a list decoded, and asks the stop once per this many units of
// a pass: a count of work, so that a pass over a task of many shapes asks at
// the same places on any machine.
inline constexpr std::size_t kItemsPerPoll = 1024;

// A task as `resolve_until` gives it: the job's own table when nothing in it
// needed resolving (read as it is, never copied), else the resolved copy.
struct Resolved {
    const json::Value* task = nullptr;
    std::optional<json::Value> copy;
    const json::Value& table() const { return copy ? *copy : *task; }
};

// `resolve`, counting its work in `meter` when given: stopped once the meter
// says to stop, what it made then released once the caller has its answer.
// `task` must outlive the result.
halt::Outcome<Resolved> resolve_until(const json::Value& task, const std::optional<Point>& at, halt::Meter* meter);
// Frees the resolved copy, if any, asking `until` (when set) by the values
// freed: false once it has answered true, the rest then released once the
// caller has its answer.
bool drop_until(Resolved& resolved, const halt::Ask& until);

// One value evaluated to a double, or the message.
std::expected<double, std::string> evaluate(const json::Value& value, const expr::Parameters& parameters, Want want);
// `count` values (a number for 1, an array of `count` numbers otherwise).
std::expected<json::Value, std::string> numbers(const json::Value& value, std::size_t count,
                                                const expr::Parameters& parameters, Want want);
// The expression text of a string, an integer or a float.
std::optional<std::string> text(const json::Value& value);
// A value in TOML notation, as messages show it.
std::string toml_text(const json::Value& value);

// Whether the phases of reading and drawing a task ask the stop: for a job
// document of at least one step of the reader's meter (json::text_step), which
// asked it while reading; a smaller task is read and drawn whole, as a small
// document is read.
inline bool asks_stop(const run::Job& job) { return job.text().size() >= json::text_step; }

// The job's task resolved at a sweep point (or at none) and read as the
// record R, asking `until` by work as it is resolved, decoded and the
// resolved copy freed (see kItemsPerPoll), and between those phases, for a
// job large enough to ask (see `asks_stop`): stopped once it has answered
// true, what was made then released once the caller has its answer. A
// document too small to ask is read whole.
template <class R>
halt::Outcome<R> task_until(const run::Job& job, const std::optional<Point>& at, const halt::Ask& until) {
    static const halt::Ask never;
    const halt::Ask& polled = asks_stop(job) && until ? until : never;
    const auto release = [](Resolved& r) {
        if (r.copy) reclaim::release_later([&]() noexcept { return std::move(*r.copy); });
    };
    halt::Meter resolving(polled, static_cast<double>(kItemsPerPoll));
    TAV_TRY(resolved, resolve_until(job.task(), at, &resolving));
    if (polled()) {
        release(*resolved);
        return halt::stopped;
    }
    halt::Meter decoding(polled, static_cast<double>(kItemsPerPoll));
    auto r = decode::task_record_until<R>(resolved->table(), decoding);
    if (r.stopped() || polled() || !drop_until(*resolved, polled)) {
        release(*resolved);
        if (r) reclaim::release_later([&]() noexcept { return std::move(*r); });
        return halt::stopped;
    }
    return r;
}

template <class R>
halt::Outcome<R> task_until(const run::Job& job, const halt::Ask& until) {
    return task_until<R>(job, std::nullopt, until);
}

}  // namespace job::params

// python/src/lib/job_args.hpp — the conversions of a job's arguments, shared
// by every function that takes a job or a timeout.
#pragma once

#include "python.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "facade/job.hpp"
#include "run/stop.hpp"

namespace _tavrinel {

// `path` or `text` (exactly one) with the format name of a text; with a path
// the format is not looked at. Nothing with ValueError "a job is a path or a
// text, not both" when both or neither are given.
std::optional<facade::JobSource> job_source(std::optional<std::filesystem::path> path, std::optional<std::string> text,
                                            const std::string& format);

// A stop token whose deadline lies `timeout_s` seconds from now (rounded to
// the nearest nanosecond), or without a deadline when `timeout_s` is absent.
// Nothing with ValueError "timeout_s must be positive and finite, or None,
// not {}" for zero, negatives, infinities and NaN. A timeout beyond the
// monotonic clock's range gives no deadline.
std::optional<run::Stop> stop_after(const std::optional<double>& timeout_s);

}  // namespace _tavrinel

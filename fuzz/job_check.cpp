// Checks arbitrary bytes as a JSON job document through the dry run: task
// decoding, parameter resolution, the validation rules, stack presets and
// drawing must give success or an error for any input, never a crash, a
// hang or unbounded memory.
// fuzz-links: job
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "job/dispatch.hpp"
#include "job/params.hpp"
#include "run/job.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto job = run::Job::parse_as(text, run::Format::Json);
    if (!job) return 0;
    (void)job::check(*job);
    // Resolution at a sweep point of any name and value.
    (void)job::params::resolve(job->task(), job::params::Point{"gap", static_cast<double>(size) * 0.01});
    return 0;
}

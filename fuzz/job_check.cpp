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

namespace {

// Some seconds of work under the sanitizers: the 3-D seeds ask about 600 times.
constexpr std::size_t max_questions = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto job = run::Job::parse_as(text, run::Format::Json);
    if (!job) return 0;
    // The check's long phases ask whether to stop; after a budget of
    // questions they are told to, so that an input costs bounded work (a
    // fine 3-D grid's port modes, legitimate work, take minutes under the
    // sanitizers). Counted, never timed: the same input reaches the same
    // code on any machine.
    std::size_t asked = 0;
    (void)job::check(*job, [&asked] { return ++asked > max_questions; });
    // Resolution at a sweep point of any name and value.
    (void)job::params::resolve(job->task(), job::params::Point{"gap", static_cast<double>(size) * 0.01});
    return 0;
}

// Decodes arbitrary bytes as a TOML job document: any input must give a job
// or an error, never a crash, a hang or unbounded memory.
// fuzz-links: run
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "run/job.hpp"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto job = run::Job::parse_as(text, run::Format::Toml);
    if (job) {
        // A decoded job is complete: its task is a table.
        if (!job->task().is_object()) __builtin_trap();
    }

    return 0;
}

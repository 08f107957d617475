// Job documents and the events log: decoding a 1 MB job document in each
// format, and appending events to events.jsonl with a flush after every line.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "json/value.hpp"
#include "json/write.hpp"
#include "run/job.hpp"
#include "run/run.hpp"

namespace {

// This is a floor, not a cap: `document` stops after the first entry that reaches 1,048,576 bytes,
// so a text ends up to one entry longer (JSON also gains its closing braces).
constexpr std::size_t target_bytes = 1 << 20;

// A task of many small tables, as a sweep or a shape list would give.
std::string document(run::Format f) {
    std::string out;
    // Each header leaves the task table open, so the entries appended below become its members:
    // TOML by the `[task]` heading, JSON by the unclosed brace, YAML by the two-space indent.
    switch (f) {
        case run::Format::Toml: out = "name = \"bench\"\ntimeout_minutes = 30\n[task]\nkind = \"modes\"\n"; break;
        case run::Format::Json: out = "{\"name\":\"bench\",\"timeout_minutes\":30,\"task\":{\"kind\":\"modes\""; break;
        case run::Format::Yaml: out = "name: bench\ntimeout_minutes: 30\ntask:\n  kind: modes\n"; break;
    }
    for (std::size_t i = 0; out.size() < target_bytes; ++i) {
        // The index keeps the keys distinct; TOML, for one, forbids defining a key twice.
        const std::string k = "shape_" + std::to_string(i);
        // `std::to_string` writes six decimals, so i = 3 gives "0.375000".
        const std::string x = std::to_string(0.125 * static_cast<double>(i));
        switch (f) {
            case run::Format::Toml:
                out += k + " = { layer = \"core\", x_um = " + x + ", n = " + std::to_string(i) +
                       ", outline = [[0.0, 1.5], [2.25, -3.0], [4.0, 5.5]] }\n";
                break;
            case run::Format::Json:
                // The leading comma is valid even for i = 0, because the header already ends with
                // the `kind` member.
                out += ",\"" + k + "\":{\"layer\":\"core\",\"x_um\":" + x + ",\"n\":" + std::to_string(i) +
                       ",\"outline\":[[0.0,1.5],[2.25,-3.0],[4.0,5.5]]}";
                break;
            case run::Format::Yaml:
                out += "  " + k + ":\n    layer: core\n    x_um: " + x + "\n    n: " + std::to_string(i) +
                       "\n    outline: [[0.0, 1.5], [2.25, -3.0], [4.0, 5.5]]\n";
                break;
        }
    }
    // Closes the task object, then the root.
    if (f == run::Format::Json) out += "}}";
    return out;
}

void decode(benchmark::State& state, run::Format f) {
    // Built once, ahead of the loop, so generating the text is not timed.
    const std::string text = document(f);
    for (auto _ : state) {
        // The result lives inside the loop body, so destroying it counts in the time along with
        // the decoding.
        auto job = run::Job::parse_as(text, f);
        if (!job) state.SkipWithError(job.error().to_text().c_str());
        benchmark::DoNotOptimize(job);
    }
    // Total bytes over all iterations, from which the library derives a throughput; the texts
    // differ slightly in length between formats, hence the separate size counter.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}

void BM_DecodeToml(benchmark::State& s) { decode(s, run::Format::Toml); }
void BM_DecodeJson(benchmark::State& s) { decode(s, run::Format::Json); }
void BM_DecodeYaml(benchmark::State& s) { decode(s, run::Format::Yaml); }
BENCHMARK(BM_DecodeToml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeYaml)->Unit(benchmark::kMillisecond);

// One typical event (a sweep point with a few numbers), recorded and flushed.
void BM_RecordEvents(benchmark::State& state) {
    // The process id keeps benchmarks running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("tav-bench-run-" + std::to_string(::getpid()));
    // The library may call this function several times while it settles on an iteration count;
    // each call starts without the earlier directory.
    std::filesystem::remove_all(dir);
    auto job = run::Job::parse_as("name = \"bench\"\n", run::Format::Toml);
    auto r = run::Run::create(dir, *job);
    if (!r) {
        state.SkipWithError(r.error().to_text().c_str());
        return;
    }
    json::Object o;
    o.push_back("type", "sweep_point");
    o.push_back("parameter", "width_um");
    o.push_back("value", 0.45);
    o.push_back("wavelength_um", 1.55);
    o.push_back("effective_indices", json::Array{json::Value(json::Array{2.4312345678, 0.0001}),
                                                 json::Value(json::Array{1.8712345678, 0.0})});
    o.push_back("te_fractions", json::Array{json::Value(0.98), json::Value(0.03)});
    // Built once and reused, so the loop times `record` alone and not the making of the event.
    const json::Value event(std::move(o));
    for (auto _ : state) {
        if (!r->record(event)) state.SkipWithError("record failed");
    }
    // One item is one event, so the rate reads as events per second.
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordEvents);

}  // namespace

// Defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();

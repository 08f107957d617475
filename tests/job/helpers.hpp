// tests/job/helpers.hpp — small fixtures of the job-model tests.
#pragma once

#include "support/required.hpp"
#include "support/structure_job.hpp"  // IWYU pragma: export
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "halt/outcome.hpp"
#include "json/read.hpp"
#include "job/dispatch.hpp"
#include "run/job.hpp"
#include "run/run.hpp"
#include "run/stop.hpp"

namespace jobtest {

// A task table from JSON text, keys in byte order as every job format gives.
inline json::Value table(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().to_text()) << "\n" << text;
    if (!v) return json::Value(json::Object());
    v->sort_keys();
    return *v;
}

// A job parsed from TOML text.
inline run::Job toml_job(std::string_view text) {
    return test_support::required(run::Job::parse_as(text, run::Format::Toml));
}

// The display text of a failed result, or "ok".
template <class T>
std::string outcome(const error::Result<T>& r) {
    return r ? std::string("ok") : r.error().to_text();
}
// The same of work that can be stopped: "stopped" for a stop.
template <class T>
std::string outcome(const halt::Outcome<T>& r) {
    if (r.stopped()) return "stopped";
    return r ? std::string("ok") : r.error().to_text();
}

using TempDir = test_support::TempDir;

// A job run into a fresh run folder: the outcome and the events read back.
struct Ran {
    std::string result;
    std::vector<json::Value> events;
};

inline Ran run_job(const std::string& toml, const run::Stop& stop = run::Stop::make(),
                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    TempDir dir;
    const run::Job j = toml_job(toml);
    auto r = run::Run::create(dir.path, j);
    EXPECT_TRUE(r.has_value());
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    Ran out;
    out.result = outcome(job::execute(j, *r, stop));
    auto events = run::replay(r->dir());
    EXPECT_TRUE(events.has_value());
    out.events = std::move(*events);
    return out;
}

// The "type" of each event.
inline std::vector<std::string> types(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(*e.find("type")->if_string());
    return out;
}

}  // namespace jobtest

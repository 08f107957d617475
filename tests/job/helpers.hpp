// tests/job/helpers.hpp — small fixtures of the job-model tests.
#pragma once

#include "support/required.hpp"
#include "support/structure_job.hpp"  // IWYU pragma: export
#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "json/read.hpp"
#include "run/job.hpp"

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

using TempDir = test_support::TempDir;

}  // namespace jobtest

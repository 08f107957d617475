// The facade's job functions: loading from a path or a text, the dry run,
// and runs read back from their folders.
#include <gtest/gtest.h>

#include "support/structure_job.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "checked/memory.hpp"
#include "facade/job.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "reclaim/reclaim.hpp"
#include "run/run.hpp"

namespace {

namespace fs = std::filesystem;
using facade::JobSource;

using test_support::TempDir;

template <class T>
std::string outcome(const error::Result<T>& r) {
    return r ? std::string("ok") : r.error().to_text();
}

const std::string toml = test_support::structure_job_toml(200);
const std::string json_text = test_support::structure_job_json(200);
const std::string yaml_text = test_support::structure_job_yaml(200);

TEST(FacadeJob, FormatsOfTexts) {
    EXPECT_EQ(outcome(facade::check_job(JobSource::from_text(toml, "TOML"))), "ok");
    EXPECT_EQ(outcome(facade::check_job(JobSource::from_text(json_text, "Json"))), "ok");
    EXPECT_EQ(outcome(facade::check_job(JobSource::from_text(yaml_text, "YML"))), "ok");
    EXPECT_EQ(outcome(facade::check_job(JobSource::from_text(yaml_text, "yaml"))), "ok");
    auto bad = JobSource::from_text(toml, "xml").load();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_text(), "invalid job format: is \"toml\", \"json\", \"yaml\" or \"yml\", not \"xml\"");
    EXPECT_EQ(std::string(bad.error().as<error::InvalidValue>()->what), "job format");
    EXPECT_EQ(JobSource::from_text(toml, "t\"x").load().error().to_text(),
              "invalid job format: is \"toml\", \"json\", \"yaml\" or \"yml\", not \"t\\\"x\"");
}

TEST(FacadeJob, PathsChooseTheirFormat) {
    TempDir d;
    std::ofstream(d.path / "job.yaml") << yaml_text;
    std::ofstream(d.path / "job.json") << json_text;
    std::ofstream(d.path / "job.txt") << toml;
    for (const char* name : {"job.yaml", "job.json", "job.txt"}) {
        JobSource s = JobSource::from_path(d.path / name);
        EXPECT_EQ(outcome(facade::check_job(s)), "ok") << name;
    }
    const std::string missing = outcome(facade::check_job(JobSource::from_path(d.path / "none.toml")));
    EXPECT_TRUE(missing.starts_with((d.path / "none.toml").string() + ": ")) << missing;
}

TEST(FacadeJob, RunReadsTheLogBack) {
    TempDir d;
    auto r = facade::run_job(JobSource::from_text(toml, "toml"), d.path / "runs", run::Stop::make());
    ASSERT_TRUE(r) << r.error().to_text();
    EXPECT_EQ(r->dir.parent_path(), d.path / "runs");
    EXPECT_TRUE(fs::exists(r->dir / "job.toml"));
    EXPECT_TRUE(fs::exists(r->dir / "meta.json"));
    ASSERT_EQ(r->events.size(), 5u);
    // Members come back in byte order of their names.
    EXPECT_EQ(r->events[0], R"({"job":"demo","kind":"structure","type":"started"})");
    EXPECT_TRUE(r->events[4].starts_with(R"({"seconds":)")) << r->events[4];
    EXPECT_TRUE(r->events[4].ends_with(R"(,"stopped":null,"type":"finished"})")) << r->events[4];
    EXPECT_FALSE(r->stopped);
    // Each entry is the log's line read back whole and written again.
    auto replayed = run::replay(r->dir);
    ASSERT_TRUE(replayed);
    ASSERT_EQ(replayed->size(), r->events.size());
    for (std::size_t i = 0; i < replayed->size(); ++i) EXPECT_EQ(json::to_text((*replayed)[i]), r->events[i]) << i;

    // Two runs in the same second get two folders; the folder is told as
    // it is made, the same as the result's.
    fs::path made = "stale";
    auto again = facade::run_job(JobSource::from_text(toml, "toml"), d.path / "runs", run::Stop::make(), &made);
    ASSERT_TRUE(again);
    EXPECT_NE(again->dir, r->dir);
    EXPECT_EQ(made, again->dir);
}

TEST(FacadeJob, Deadlines) {
    TempDir d;
    {
        // The job's own timeout_minutes, far shorter than the caller's.
        const std::string quick = "timeout_minutes = 1e-12\n" + toml;
        auto r = facade::run_job(JobSource::from_text(quick, "toml"), d.path, run::Stop::after_seconds(3600));
        ASSERT_TRUE(r) << r.error().to_text();
        EXPECT_EQ(r->stopped, "timeout");
        EXPECT_EQ(r->events.size(), 4u);  // no side view
    }
    {
        // The caller's deadline, shorter than the job's.
        const std::string slow = "timeout_minutes = 60\n" + toml;
        const run::Stop caller = run::Stop::after_seconds(1e-300);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto r = facade::run_job(JobSource::from_text(slow, "toml"), d.path, caller);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stopped, "timeout");
    }
    {
        // A request on the caller's token reaches the run.
        const run::Stop caller = run::Stop::make();
        caller.request();
        auto r = facade::run_job(JobSource::from_text(toml, "toml"), d.path, caller);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stopped, "requested");
    }
}

// A run that stops at the job's own deadline has its caller's releases
// deferred from then on (see reclaim::Releases); one that does not, not.
TEST(FacadeJob, TheJobsDeadlineDefersTheReleases) {
    TempDir d;
    for (const bool quick : {true, false}) {
        reclaim::Releases releases;
        const reclaim::Releases::Bind bind(releases);
        const std::string job = (quick ? "timeout_minutes = 1e-12\n" : "timeout_minutes = 60\n") + toml;
        auto r = facade::run_job(JobSource::from_text(job, "toml"), d.path, run::Stop::make());
        ASSERT_TRUE(r) << r.error().to_text();
        EXPECT_EQ(r->stopped, quick ? std::optional<std::string>("timeout") : std::nullopt);
        EXPECT_EQ(releases.deferring(), quick);
        releases.release();
    }
}

// Past its last question, a run or a dry run hands its job's document to
// the releases of the thread that answers its caller (freed after the
// answer), stopped or not.
TEST(FacadeJob, WhatACallLeavesGoesAfterTheAnswer) {
    TempDir d;
    for (const bool run : {true, false}) {
        reclaim::Releases releases;
        {
            const reclaim::Releases::Bind bind(releases);
            if (run) {
                auto r = facade::run_job(JobSource::from_text(toml, "toml"), d.path, run::Stop::make());
                ASSERT_TRUE(r) << r.error().to_text();
            } else {
                auto r = facade::check_job(JobSource::from_text(toml, "toml"));
                ASSERT_TRUE(r) << r.error().to_text();
            }
            EXPECT_FALSE(releases.deferring());
        }
        EXPECT_EQ(releases.kept(), 1u) << run;
    }
}

// A stop requested while a long job text is read ends the call there: no
// folder, no events.
TEST(FacadeJob, AStopRequestedWhileTheJobIsReadLeavesNoFolder) {
    TempDir d;
    std::string padded = toml;
    for (int i = 0; i < 4000; ++i) padded += "# a comment line of some length to read through, line by line\n";
    const run::Stop caller = run::Stop::make();
    caller.request();
    fs::path made = "stale";
    auto r = facade::run_job(JobSource::from_text(padded, "toml"), d.path / "runs", caller, &made);
    ASSERT_TRUE(r) << r.error().to_text();
    EXPECT_EQ(r->stopped, "requested");
    EXPECT_TRUE(r->events.empty());
    EXPECT_TRUE(r->dir.empty());
    EXPECT_TRUE(made.empty()) << made;
    EXPECT_FALSE(fs::exists(d.path / "runs"));
    // Unstopped, the same text runs.
    auto ran = facade::run_job(JobSource::from_text(padded, "toml"), d.path / "runs", run::Stop::make());
    ASSERT_TRUE(ran) << ran.error().to_text();
    EXPECT_FALSE(ran->stopped);
}

TEST(FacadeJob, FailuresLeaveTheFolder) {
    TempDir d;
    std::string bad = toml;
    bad.replace(bad.find("soi_220"), 7, "soi");
    fs::path made;
    auto r = facade::run_job(JobSource::from_text(bad, "toml"), d.path, run::Stop::make(), &made);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "can't read task: stack \"soi\" needs core_nm and bottom_oxide_um");
    int folders = 0;
    for (const auto& entry : fs::directory_iterator(d.path)) {
        ++folders;
        EXPECT_EQ(made, entry.path());  // the error's caller can still name it
        std::ifstream log(entry.path() / "events.jsonl");
        std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "{\"type\":\"started\",\"job\":\"demo\",\"kind\":\"structure\"}\n");
    }
    EXPECT_EQ(folders, 1);
    // A job that doesn't load leaves no folder.
    TempDir e;
    auto unloaded = facade::run_job(JobSource::from_text("name = 3", "toml"), e.path / "runs", run::Stop::make());
    ASSERT_FALSE(unloaded);
    EXPECT_FALSE(fs::exists(e.path / "runs"));
}

}  // namespace

/*
 * Runs one job, read from the file that the environment variable EX_FILE names, in a temporary
 * directory, then prints its outcome and the events replayed from that run.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include "helpers.hpp"
#include "json/write.hpp"
using namespace jobtest;
TEST(ZzExample, Run) {
    std::ifstream f(getenv("EX_FILE")); std::stringstream ss; ss << f.rdbuf();
    TempDir dir;
    // Any name not ending in "yaml" is read as TOML, ".yml" included.
    auto fmt = std::string(getenv("EX_FILE")).ends_with("yaml") ? run::Format::Yaml : run::Format::Toml;
    const run::Job j = test_support::required(run::Job::parse_as(ss.str(), fmt));
    auto r = run::Run::create(dir.path, j);
    printf("%s\n", outcome(job::execute(j, *r, run::Stop::make())).c_str());
    auto events = run::replay(r->dir());
    std::vector<json::Value> ev = *events;
    // Progress, field and frame events are left out, and longer texts are cut to 3000 bytes.
    for (std::size_t i = 0; i < ev.size(); ++i) { auto t = *ev[i].find("type")->if_string(); if (t == "fdtd_progress" || t=="field") continue; if (t=="fdtd_frame") continue; std::string s = json::to_text(ev[i]); if (s.size() > 3000) s = s.substr(0, 3000); printf("%s\n", s.c_str()); }
}

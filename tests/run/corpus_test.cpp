// Every seed and every input the fuzz targets found (fuzz/corpus/job_*) is
// decoded again here: each must give a job or an error, never a crash (the
// sanitizer build checks memory).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "run/job.hpp"

namespace {

TEST(JobCorpus, EveryKeptInputDecodesOrIsRefused) {
    const std::filesystem::path root = std::filesystem::path(TAV_SOURCE_DIR) / "fuzz" / "corpus";
    const struct {
        const char* dir;
        run::Format format;
    } sets[] = {{"job_toml", run::Format::Toml}, {"job_json", run::Format::Json}, {"job_yaml", run::Format::Yaml}};
    std::size_t files = 0;
    for (const auto& s : sets) {
        for (const auto& e : std::filesystem::directory_iterator(root / s.dir)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            const auto job = run::Job::parse_as(text.str(), s.format);
            if (!job) {
                EXPECT_FALSE(job.error().to_text().empty()) << e.path();
            }
            ++files;
        }
    }
    EXPECT_GE(files, 9u);
}

// Inputs the fuzz targets found, pinned with their outcome.
TEST(JobCorpus, FoundInputs) {
    const std::filesystem::path root = std::filesystem::path(TAV_SOURCE_DIR) / "fuzz" / "corpus";
    const struct {
        const char* file;
        run::Format format;
    } found[] = {
        // An error place in a YAML text read in another encoding pointed past
        // the end of its line; the source window must stay inside the text.
        {"job_yaml/regression-window-past-line-end", run::Format::Yaml},
    };
    for (const auto& f : found) {
        std::ifstream in(root / f.file, std::ios::binary);
        ASSERT_TRUE(in) << f.file;
        std::ostringstream text;
        text << in.rdbuf();
        const auto job = run::Job::parse_as(text.str(), f.format);
        ASSERT_FALSE(job) << f.file;
        EXPECT_TRUE(job.error().is<error::Parse>()) << f.file;
    }
}

}  // namespace

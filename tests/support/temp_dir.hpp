// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace test_support {

struct TempDir {
    std::filesystem::path path;

    // <tmp>/tav-test-<pid>-<suite>-<test>-<k>: unique per process, test and
    // folder, so suites running in parallel and two folders of one test never
    // share a path.
    TempDir() {
        static std::atomic<unsigned> made{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = std::filesystem::temp_directory_path() /
               ("tav-test-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name() + "-" +
                std::to_string(made.fetch_add(1)));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `content` to the file `name` in the folder; returns its path.
    // A file that could not be written whole (a full disk, say) fails the
    // test here, with the reason, rather than later as a wrong reading.
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        const auto p = path / name;
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (f == nullptr) {
            ADD_FAILURE() << "can't create " << p.string() << ": " << std::strerror(errno);
            return p;
        }
        const bool whole = std::fwrite(content.data(), 1, content.size(), f) == content.size();
        const int write_errno = errno;
        const bool closed = std::fclose(f) == 0;
        if (!whole || !closed)
            ADD_FAILURE() << "can't write " << p.string() << ": " << std::strerror(whole ? errno : write_errno);
        return p;
    }
};

}  // namespace test_support

// Owning descriptors, writing whole and replacing a file by a rename.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fileio/fileio.hpp"
#include "support/temp_dir.hpp"

namespace {

using fileio::Fd;
using fileio::Replacement;
using test_support::TempDir;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

std::string content(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Fd, ClosesOnceWhenDroppedAndMovesItsDescriptor) {
    int raw = -1;
    {
        Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(a);
        raw = a.get();
        Fd b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        EXPECT_TRUE(is_open(raw));
        Fd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const int other = c.get();
        c = std::move(b);  // the descriptor c held is closed, c takes b's
        EXPECT_FALSE(is_open(other));
        EXPECT_EQ(c.get(), raw);
        EXPECT_EQ(c.close(), 0);
        EXPECT_FALSE(is_open(raw));
        EXPECT_EQ(c.close(), 0);  // nothing left to close
    }
}

TEST(WriteAll, WritesEverythingOrSaysWhyAndHowFar) {
    TempDir tmp;
    const std::string data(3 << 20, 'x');
    {
        Fd f(::open((tmp.path / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        std::size_t written = 0;
        EXPECT_EQ(fileio::write_all(f.get(), data, &written), 0);
        EXPECT_EQ(written, data.size());
    }
    EXPECT_EQ(content(tmp.path / "out"), data);
    // A device that is always full takes nothing.
    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (full) {
        std::size_t written = 99;
        EXPECT_EQ(fileio::write_all(full.get(), data, &written), ENOSPC);
        EXPECT_EQ(written, 0u);
    }
    EXPECT_EQ(fileio::write_all(-1, data), EBADF);
    EXPECT_EQ(fileio::write_all(-1, ""), 0);  // nothing to write: no write made
}

// Committed, the target holds the new content and keeps no temporary name
// beside it; dropped before its commit, the target is as it was and the
// folder holds nothing more.
TEST(Replacement, ReplacesWholeOnCommitAndLeavesNothingWhenDropped) {
    TempDir tmp;
    const auto target = tmp.path / "a.txt";
    { std::ofstream(target) << "old"; }
    {
        auto r = Replacement::beside(target, target);
        ASSERT_TRUE(r);
        EXPECT_EQ(fileio::write_all(r->fd(), "half of the new"), 0);
        EXPECT_EQ(names(tmp.path).size(), 2u);  // the target and the new file
    }
    EXPECT_EQ(content(target), "old");
    EXPECT_EQ(names(tmp.path), std::vector<std::string>{"a.txt"});
    {
        auto r = Replacement::beside(target, target);
        ASSERT_TRUE(r);
        EXPECT_EQ(fileio::write_all(r->fd(), "new"), 0);
        ASSERT_TRUE(r->commit());
    }
    EXPECT_EQ(content(target), "new");
    EXPECT_EQ(names(tmp.path), std::vector<std::string>{"a.txt"});
}

// The descriptor handed on by `commit_open` writes to the file now under
// the target's name; a temporary name taken already is refused, naming the
// caller's path.
TEST(Replacement, CommitOpenKeepsWritingUnderTheTargetsName) {
    TempDir tmp;
    const auto target = tmp.path / "log";
    const auto temp = tmp.path / "log.new";
    { std::ofstream(target) << "old\n"; }
    auto r = Replacement::at(temp, target, "shown");
    ASSERT_TRUE(r);
    EXPECT_EQ(fileio::write_all(r->fd(), "first\n"), 0);
    auto fd = r->commit_open();
    ASSERT_TRUE(fd);
    EXPECT_EQ(fileio::write_all(fd->get(), "second\n"), 0);
    EXPECT_EQ(content(target), "first\nsecond\n");
    EXPECT_FALSE(std::filesystem::exists(temp));

    { std::ofstream(temp) << "taken"; }
    auto taken = Replacement::at(temp, target, "shown");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().to_text(), fileio::io("shown", EEXIST).to_text());
    EXPECT_EQ(content(temp), "taken");
}

// A rename that cannot be made (the target is a folder that holds a file)
// fails naming the caller's path, and the new file goes.
TEST(Replacement, AFailedRenameRemovesTheNewFile) {
    TempDir tmp;
    const auto target = tmp.path / "folder";
    std::filesystem::create_directories(target / "inside");
    {
        auto r = Replacement::beside(target, "shown");
        ASSERT_TRUE(r);
        const auto done = r->commit();
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().to_text().find("shown"), std::string::npos);
    }
    EXPECT_EQ(names(tmp.path), std::vector<std::string>{"folder"});
}

}  // namespace

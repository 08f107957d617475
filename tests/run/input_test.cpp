// Reading input files: only regular files, never blocking, never without
// end; paths with a NUL byte refused; run folders under such paths refused.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "checked/memory.hpp"
#include "halt/meter.hpp"
#include "reclaim/reclaim.hpp"
#include "run/io.hpp"
#include "run/job.hpp"
#include "run/run.hpp"

namespace {

using test_support::TempDir;

template <class T>
std::string message(const error::Result<T>& r) {
    return r ? "ok" : r.error().to_text();
}

TEST(ReadFile, OnlyRegularFilesAndWithoutBlocking) {
    TempDir dir;
    // A FIFO without a writer: opening it for reading would block for ever.
    const auto fifo = dir.path / "job.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(message(run::read_file(fifo)), fifo.string() + ": is a FIFO, not a regular file");
    EXPECT_EQ(message(run::Job::load(fifo)), fifo.string() + ": is a FIFO, not a regular file");
    // An endless device would be read until memory runs out.
    EXPECT_EQ(message(run::read_file("/dev/zero")), "/dev/zero: is a character device, not a regular file");
    EXPECT_EQ(message(run::read_file(dir.path)), dir.path.string() + ": Is a directory");
    EXPECT_EQ(message(run::read_file(dir.path / "none")), (dir.path / "none").string() + ": No such file or directory");

    // The events log of a run folder is opened the same way.
    const auto run_dir = dir.path / "r";
    std::filesystem::create_directory(run_dir);
    ASSERT_EQ(::mkfifo((run_dir / "events.jsonl").c_str(), 0600), 0);
    EXPECT_EQ(message(run::replay(run_dir)), (run_dir / "events.jsonl").string() + ": is a FIFO, not a regular file");

    // A socket (where the temporary folder's path is short enough to bind).
    const auto sock_path = dir.path / "s.toml";
    sockaddr_un addr{};
    if (sock_path.native().size() < sizeof addr.sun_path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        addr.sun_family = AF_UNIX;
        sock_path.native().copy(addr.sun_path, sock_path.native().size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(message(run::Job::load(sock_path)), sock_path.string() + ": No such device or address");
        ::close(fd);
    }
}

TEST(ReadFile, SizeBoundCheckedBeforeAndWhileReading) {
    TempDir dir;
    const auto ten = dir.write("ten", "0123456789");
    EXPECT_EQ(*run::read_file(ten, 10), "0123456789");
    EXPECT_EQ(message(run::read_file(ten, 9)), ten.string() + ": holds more than 9 bytes, the most an input file may hold");
    EXPECT_EQ(*run::read_file(dir.write("empty", ""), 0), "");
    // A file whose size the system reports as 0 but that reads on: the bound
    // holds while reading.
    EXPECT_EQ(message(run::read_file("/proc/self/status", 16)),
              "/proc/self/status: holds more than 16 bytes, the most an input file may hold");
    EXPECT_EQ(run::max_file_bytes, std::size_t{64} * 1024 * 1024);
}

TEST(ReadFile, PathsWithANulByteAreRefused) {
    TempDir dir;
    dir.write("a.toml", "name = \"a\"\n");
    // Without the check the system would open a.toml and read it as JSON.
    const std::filesystem::path nul = (dir.path / "a.toml").native() + std::string("\0.json", 6);
    const std::string shown = (dir.path / "a.toml").string() + std::string("\0.json", 6);
    EXPECT_EQ(message(run::Job::load(nul)), shown + ": the path holds a NUL byte, which no file name can");

    auto job = run::Job::parse_as("name = \"a\"\n", run::Format::Toml);
    ASSERT_TRUE(job);
    // A runs folder ending in a NUL byte: refused at once instead of trying
    // folder names that all "exist".
    const std::filesystem::path runs = (dir.path / "runs").native() + std::string(1, '\0');
    EXPECT_EQ(message(run::Run::create(runs, *job)),
              runs.string() + ": the path holds a NUL byte, which no file name can");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "runs"));
}

// A long file is read in pieces, each counted in the caller's meter, so a
// stop is asked by the bytes read, never by the clock: a file of two and a
// half pieces asks twice; a stop answered at the k-th question ends the read
// there with nothing, what was read left to a deferring release (freed at
// once otherwise); a stop that never comes reads the same bytes. A job read
// from such a file asks those questions, then its UTF-8 check's (its bytes
// counted in the same meter, in batches of a piece: one more question per
// piece the read and the check pass together), before its document's own.
TEST(ReadFile, ALongFileAsksTheStopBetweenPieces) {
    TempDir dir;
    std::string text = "name = \"a\"\n";
    while (text.size() < 2 * run::read_piece_bytes + run::read_piece_bytes / 2) text += "# padding of a long job\n";
    const auto path = dir.write("long.toml", text);
    const double step = static_cast<double>(run::read_piece_bytes);
    int asked = 0;
    halt::Meter never([&] { return ++asked, false; }, step);
    const auto whole = run::read_file(path, run::max_file_bytes, never);
    ASSERT_TRUE(whole.done());
    EXPECT_TRUE(*whole == text);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(*run::read_file(path) == text);
    for (int k : {1, 2}) {
        for (const bool defer : {true, false}) {
            reclaim::Releases releases;
            {
                const reclaim::Releases::Bind bind(releases);
                if (defer) releases.defer();
                int n = 0;
                halt::Meter at_k([&] { return ++n >= k; }, step);
                const auto stopped = run::read_file(path, run::max_file_bytes, at_k);
                EXPECT_TRUE(stopped.stopped());
                EXPECT_EQ(n, k);
            }
            EXPECT_EQ(releases.kept(), defer ? 1u : 0u) << k;
        }
    }

    int parsed = 0;
    ASSERT_TRUE(run::Job::parse_until(text, run::Format::Toml, [&] { return ++parsed, false; }));
    int loaded = 0;
    const auto job = run::Job::load_until(path, [&] { return ++loaded, false; });
    ASSERT_TRUE(job.done());
    EXPECT_TRUE(job->text() == text);  // the file's bytes, which the job keeps as read
    const int read_and_checked = static_cast<int>(2 * text.size() / run::read_piece_bytes);
    EXPECT_EQ(loaded, parsed + read_and_checked);
    // The read's questions, then the check's: a stop at either ends the load
    // with nothing, the text read left to a deferring release.
    for (int k = 1; k <= read_and_checked; ++k) {
        reclaim::Releases releases;
        {
            const reclaim::Releases::Bind bind(releases);
            releases.defer();
            int n = 0;
            const auto stopped = run::Job::load_until(path, [&] { return ++n >= k; });
            EXPECT_TRUE(stopped.stopped());
            EXPECT_EQ(n, k);
        }
        EXPECT_EQ(releases.kept(), 1u) << k;
    }
}


// A text read whole is checked in pieces cut before a byte that starts a
// sequence: the pieces answer as the whole text does, whatever stands at the
// cuts, and a stop at the first question ends the check with nothing.
TEST(ReadFile, TheUtf8CheckInPiecesAnswersAsTheWholeText) {
    const std::size_t mib = std::size_t{1} << 20;
    std::string ascii(5 * mib / 2, 'a');
    std::string across = ascii;  // a three-byte sequence over the first cut
    across.replace(mib - 1, 3, "\xE2\x82\xAC");
    std::string four;  // no ASCII byte at all
    while (four.size() < ascii.size()) four += "\xF0\x9F\x98\x80";
    std::string late = ascii;  // a stray continuation byte in the last piece
    late[late.size() - 10] = '\x80';
    std::string run = ascii;  // a run of continuation bytes over a cut
    run.replace(2 * mib - 2, 6, "\x80\x80\x80\x80\x80\x80");
    std::string cut_short = ascii;  // a sequence cut by the text's end
    cut_short.back() = '\xE2';
    for (const std::string* text :
         std::initializer_list<const std::string*>{&ascii, &across, &four, &late, &run, &cut_short}) {
        halt::Meter never({}, static_cast<double>(run::read_piece_bytes));
        const auto valid = run::valid_utf8(*text, never);
        ASSERT_TRUE(valid);
        EXPECT_EQ(*valid, run::valid_utf8(*text));
        halt::Meter at_first([] { return true; }, static_cast<double>(mib));
        if (*valid) {
            EXPECT_TRUE(run::valid_utf8(*text, at_first).stopped());
        }
    }
}

// On either side of the length from which the check goes in pieces (two
// pieces: the whole text at once; a byte more: three pieces, the last of
// one byte), the answer is the text's, with its faults and sequences at its
// end or over the first cut (one byte before it on).
TEST(ReadFile, TheUtf8CheckAnswersAlikeOnEitherSideOfItsPieces) {
    struct Case {
        const char* name;
        std::string bytes;  // amid ASCII
        bool at_cut;        // from a byte before the first cut, else last
        bool valid;
    };
    const Case cases[] = {
        {"ascii", "", false, true},
        {"a stray continuation byte last", "\x80", false, false},
        {"a three-byte sequence last", "\xE2\x82\xAC", false, true},
        {"a four-byte sequence last", "\xF0\x9F\x98\x80", false, true},
        {"a sequence cut short", "\xE2\x82", false, false},
        {"an overlong form last", "\xC0\xAF", false, false},
        {"a four-byte sequence over the cut", "\xF0\x9F\x98\x80", true, true},
        {"four continuation bytes over the cut", "a\x80\x80\x80\x80", true, false},
        {"a surrogate over the cut", "\xED\xA0\x80", true, false},
    };
    for (const std::size_t size : {2 * run::utf8_piece_bytes, 2 * run::utf8_piece_bytes + 1})
        for (const Case& c : cases) {
            std::string text(size, 'a');
            text.replace(c.at_cut ? run::utf8_piece_bytes - 1 : size - c.bytes.size(), c.bytes.size(), c.bytes);
            halt::Meter never({}, static_cast<double>(run::read_piece_bytes));
            const auto valid = run::valid_utf8(text, never);
            ASSERT_TRUE(valid.done());
            EXPECT_EQ(*valid, c.valid) << c.name << ", " << size << " bytes";
            EXPECT_EQ(run::valid_utf8(text), c.valid) << c.name << ", " << size << " bytes";
        }
}

}  // namespace

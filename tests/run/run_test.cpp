// Run folders, the events log, point sweeps and reading the log back.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <oneapi/tbb/task_arena.h>

#include "json/write.hpp"
#include "checked/memory.hpp"
#include "reclaim/reclaim.hpp"
#include "run/run.hpp"

namespace {

namespace fs = std::filesystem;
using run::Format;
using run::Job;

using Clock = std::chrono::system_clock;

using test_support::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

Job job(const char* name = "demo", Format f = Format::Toml) {
    const std::string text = f == Format::Toml ? std::string("# c\nname = \"") + name + "\"\n"
                                               : std::string("name: ") + name + " # c\n";
    return *Job::parse_as(text, f);
}

Clock::time_point at(std::int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

// An event record of the job layer's kind: renders itself as one object.
struct Ev {
    std::size_t point;
    int k;
    void write_json(std::string& out) const {
        json::Object o;
        o.push_back("type", "sweep_point");
        o.push_back("point", point);
        o.push_back("k", k);
        json::write(out, json::Value(std::move(o)));
    }
};

TEST(RunClock, CivilDates) {
    const struct {
        std::int64_t s;
        const char* date;
        const char* time;
    } cases[] = {
        {-5, "1970-01-01", "00:00:00"},          {0, "1970-01-01", "00:00:00"},
        {951782400, "2000-02-29", "00:00:00"},   {1709251199, "2024-02-29", "23:59:59"},
        {1709251200, "2024-03-01", "00:00:00"},  {1796908981, "2026-12-10", "13:23:01"},
        {4102444800, "2100-01-01", "00:00:00"},  {253402300799, "9999-12-31", "23:59:59"},
        {253402300800, "10000-01-01", "00:00:00"},
    };
    for (const auto& c : cases) {
        const auto t = run::utc_from_seconds(c.s);
        EXPECT_EQ(t.date, c.date) << c.s;
        EXPECT_EQ(t.time, c.time) << c.s;
    }
}

TEST(RunFolder, MetaCountsTheThreadsOfTheArenaTheWorkRunsIn) {
    TempDir tmp;
    const Job j = job("arena");
    oneapi::tbb::task_arena arena(2);
    arena.execute([&] {
        auto r = run::Run::create(tmp.path, j, at(1796908981));
        ASSERT_TRUE(r) << r.error().to_text();
        EXPECT_NE(slurp(r->dir() / "meta.json").find("\"threads\": 2\n"), std::string::npos);
    });
}

TEST(RunFolder, ContentsAndMeta) {
    TempDir tmp;
    const Job j = job("demo");
    auto r = run::Run::create(tmp.path / "runs" / "deeper", j, at(1796908981));
    ASSERT_TRUE(r) << r.error().to_text();
    EXPECT_EQ(r->dir(), tmp.path / "runs" / "deeper" / "20261210-132301-demo");
    EXPECT_EQ(slurp(r->dir() / "job.toml"), j.text());
    EXPECT_EQ(slurp(r->dir() / "meta.json"), "{\n  \"tavrinel\": \"0.5.2\",\n  \"job\": \"demo\",\n  \"started\": "
                                             "\"2026-12-10T13:23:01Z\",\n  \"threads\": " +
                                                 std::to_string(run::hardware_threads()) + "\n}");
    EXPECT_EQ(slurp(r->dir() / "events.jsonl"), "");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(r->dir())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"events.jsonl", "job.toml", "meta.json"}));
    // Permission bits: 0o666 / 0o777 less the mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((r->dir() / "events.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    ASSERT_EQ(::stat(r->dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);

    // A job read as YAML (from a .yml file) is copied as job.yaml.
    auto y = run::Run::create(tmp.path, job("y", Format::Yaml), at(-10));
    ASSERT_TRUE(y);
    EXPECT_EQ(y->dir().filename(), "19700101-000000-y");
    EXPECT_EQ(slurp(y->dir() / "job.yaml"), "name: y # c\n");
    EXPECT_NE(slurp(y->dir() / "meta.json").find("\"started\": \"1970-01-01T00:00:00Z\""), std::string::npos);
}

TEST(RunFolder, SuffixesUnderConcurrentCreation) {
    TempDir tmp;
    const Job j = job("same");
    spit(tmp.path / "20240229-235959-same-3", "a file takes the name too");
    constexpr int n = 8;
    std::vector<std::string> names(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            auto r = run::Run::create(tmp.path, j, at(1709251199));
            names[i] = r ? r->dir().filename().string() : r.error().to_text();
        });
    for (auto& t : threads) t.join();
    std::set<std::string> got(names.begin(), names.end());
    std::set<std::string> want{"20240229-235959-same"};
    for (int k = 2; k <= n + 1; ++k)
        if (k != 3) want.insert("20240229-235959-same-" + std::to_string(k));
    EXPECT_EQ(got, want);
}

TEST(RunFolder, TheLongestNameWithTheLargestSuffixFitsAndAnEmptyRunsDirIsNone) {
    TempDir tmp;
    const std::string longest(run::max_name_bytes, 'n');
    auto r = run::Run::create(tmp.path, job(longest.c_str()), at(1709251199));
    ASSERT_TRUE(r) << r.error().to_text();
    const std::string last = r->dir().filename().string() + "-" + std::to_string(run::max_run_suffix);
    EXPECT_EQ(last.size(), run::max_file_name_bytes);
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::create_directory(tmp.path / last, ec)) << ec.message();
    // Like opening "": no such file or directory, and nothing is made in
    // the working directory.
    auto empty = run::Run::create("", job(), at(0));
    ASSERT_FALSE(empty);
    const auto* e = empty.error().as<error::Io>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, "");
    EXPECT_EQ(e->reason, std::strerror(ENOENT));
}

TEST(RunFolder, RunsDirThatIsAFile) {
    TempDir tmp;
    spit(tmp.path / "file", "x");
    auto r = run::Run::create(tmp.path / "file", job(), at(0));
    ASSERT_FALSE(r);
    const auto* e = r.error().as<error::Io>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, (tmp.path / "file").string());
    EXPECT_FALSE(e->reason.empty());
}

TEST(RunEvents, LinesAndRefusals) {
    TempDir tmp;
    auto r = run::Run::create(tmp.path, job(), at(0));
    ASSERT_TRUE(r);
    json::Object started;
    started.push_back("type", "started");
    started.push_back("job", "conformance-modes");
    started.push_back("kind", "modes");
    ASSERT_TRUE(r->record(json::Value(std::move(started))));
    ASSERT_TRUE(r->record(Ev{3, -1}));
    json::Object f;
    f.push_back("type", "finished");
    f.push_back("stopped", nullptr);
    f.push_back("seconds", 0.25);
    f.push_back("text", "a\nb");
    f.push_back("x", std::nan(""));
    ASSERT_TRUE(r->record(json::Value(std::move(f))));
    const std::string before = slurp(r->dir() / "events.jsonl");
    EXPECT_EQ(before,
              "{\"type\":\"started\",\"job\":\"conformance-modes\",\"kind\":\"modes\"}\n"
              "{\"type\":\"sweep_point\",\"point\":3,\"k\":-1}\n"
              "{\"type\":\"finished\",\"stopped\":null,\"seconds\":0.25,\"text\":\"a\\nb\",\"x\":null}\n");
    const auto bad = r->record_line("{\"a\":1}\n{\"b\":2}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_text(), "can't read event: an event's line has a newline");
    EXPECT_EQ(slurp(r->dir() / "events.jsonl"), before);
    // A long line is looked through piece by piece as it is written: a line
    // feed in its last piece takes back the pieces written before it.
    std::string piecewise(run::Run::kLinePiece * 5 / 2, 'x');
    piecewise[piecewise.size() - 3] = '\n';
    const auto long_bad = r->record_line(piecewise);
    ASSERT_FALSE(long_bad);
    EXPECT_EQ(long_bad.error().to_text(), "can't read event: an event's line has a newline");
    EXPECT_EQ(slurp(r->dir() / "events.jsonl"), before);
}

// A line of up to `kCopiedLine` bytes is copied and handed over at once, a
// longer one in place: on either side, a line is written whole with its
// line feed, and one holding a line feed (first, last or alone) is refused,
// the log left as it was.
TEST(RunEvents, LinesEitherSideOfTheCopiedLengthAreWholeOrRefused) {
    TempDir tmp;
    auto r = run::Run::create(tmp.path, job(), at(0));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->record_line("{\"type\":\"started\"}"));
    std::string log = slurp(r->dir() / "events.jsonl");
    for (const std::size_t size : {run::Run::kCopiedLine, run::Run::kCopiedLine + 1})
        for (const std::size_t feed : {std::size_t{0}, size / 2, size - 1, size}) {  // size: none
            std::string line(size, 'x');
            line.front() = line.back() = '"';
            if (feed < size) line[feed] = '\n';
            const auto written = r->record_line(line);
            ASSERT_EQ(written.has_value(), feed == size) << size << " " << feed;
            if (feed == size) log += line + "\n";
            else EXPECT_EQ(written.error().to_text(), "can't read event: an event's line has a newline");
            ASSERT_TRUE(slurp(r->dir() / "events.jsonl") == log) << size << " " << feed;
        }
}

TEST(RunEvents, ALongLineAsksTheStopBetweenPiecesAndIsTakenBackWhenStopped) {
    // A line of two and a half pieces: questions before the second and the
    // third. A stop at either leaves the log as it was before the line, and
    // the next line follows the last whole one; no stop writes it whole.
    std::string line(run::Run::kLinePiece * 5 / 2 + 2, 'x');
    line.front() = line.back() = '"';
    // With a caller waiting for the stopped call's answer (a deferring
    // release), the log is cut by taking a copy of the lines before under
    // its name, the old file kept open until the release: the same bytes.
    for (const bool deferring : {false, true})
    for (const int stop_at : {1, 2, 0}) {
        TempDir tmp;
        reclaim::Releases releases;
        const reclaim::Releases::Bind bind(releases);
        if (deferring) releases.defer();
        auto r = run::Run::create(tmp.path, job(), at(0));
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->record_line("{\"type\":\"started\"}"));
        const std::string before = slurp(r->dir() / "events.jsonl");
        const std::size_t kept = releases.kept();
        int asked = 0;
        auto written = r->record_line_until(line, [&] { return ++asked == stop_at; });
        ASSERT_FALSE(written.failed()) << stop_at << ": " << written.error().to_text();
        EXPECT_EQ(written.done(), stop_at == 0) << stop_at;
        EXPECT_EQ(asked, stop_at == 0 ? 2 : stop_at);
        EXPECT_EQ(slurp(r->dir() / "events.jsonl"), before + (stop_at == 0 ? line + "\n" : "")) << stop_at;
        EXPECT_EQ(releases.kept(), kept + (deferring && stop_at != 0 ? 1u : 0u)) << stop_at;
        ASSERT_TRUE(r->record_line("{\"type\":\"finished\"}"));
        releases.release();
        const std::string log = slurp(r->dir() / "events.jsonl");
        EXPECT_EQ(log, before + (stop_at == 0 ? line + "\n" : "") + "{\"type\":\"finished\"}\n") << stop_at;
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(r->dir())) names.insert(e.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{"events.jsonl", "job.toml", "meta.json"})) << stop_at;
    }
}

// A line written in pieces: whole with its line feed once ended; taken
// back when dropped before its end or when a piece holds a line feed, the
// next line then following the last whole one.
TEST(RunEvents, ALineInPiecesIsWholeOrTakenBack) {
    enum class End { Ended, Dropped, Refused };
    for (const End end : {End::Ended, End::Dropped, End::Refused}) {
        TempDir tmp;
        auto r = run::Run::create(tmp.path, job(), at(0));
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->record_line("{\"type\":\"started\"}"));
        const std::string before = slurp(r->dir() / "events.jsonl");
        {
            auto line = r->line();
            ASSERT_TRUE(line);
            ASSERT_TRUE(line->add("{\"values\":[1"));
            const std::vector<std::string_view> pieces{",2", "", ",3"};
            ASSERT_TRUE(line->add(pieces));
            if (end == End::Refused) {
                const auto bad = line->add(",4]}\n");
                ASSERT_FALSE(bad);
                EXPECT_EQ(bad.error().to_text(), "can't read event: an event's line has a newline");
            }
            if (end == End::Ended) {
                ASSERT_TRUE(line->add("]}"));
                ASSERT_TRUE(line->end());
            }
        }
        ASSERT_TRUE(r->record_line("{\"type\":\"finished\"}"));
        EXPECT_EQ(slurp(r->dir() / "events.jsonl"),
                  before + (end == End::Ended ? "{\"values\":[1,2,3]}\n" : "") + "{\"type\":\"finished\"}\n");
    }
}

// A line dropped while the caller waits for the answer is cut by copying
// the lines before to a new log only when they are short beside the line
// (at most an eighth of it), whatever their size; else, and when nothing
// defers, in place. The log reads the same either way.
TEST(RunEvents, ADroppedLineIsCutByACopyOnlyWhenTheLinesBeforeAreShortBesideIt) {
    struct Case {
        std::size_t before, cut;
        bool deferring, copied;
    };
    for (const Case c : {Case{1000, 8 * 1000 + 4096, true, true}, Case{1000, 7 * 1000, true, false},
                         Case{300000, 8 * 300000 + 4096, true, true}, Case{300000, 300000, true, false},
                         Case{1000, 8 * 1000 + 4096, false, false}}) {
        TempDir tmp;
        reclaim::Releases releases;
        const reclaim::Releases::Bind bind(releases);
        if (c.deferring) releases.defer();
        auto r = run::Run::create(tmp.path, job(), at(0));
        ASSERT_TRUE(r);
        const std::string filler(c.before / 2, 'x');
        ASSERT_TRUE(r->record_line("\"" + filler + "\""));
        ASSERT_TRUE(r->record_line("\"" + filler + "\""));
        const std::string before = slurp(r->dir() / "events.jsonl");
        ASSERT_GE(before.size(), c.before);
        ASSERT_LE(before.size(), c.before + 6);
        const std::size_t kept = releases.kept();
        {
            auto line = r->line();
            ASSERT_TRUE(line);
            ASSERT_TRUE(line->add(std::string(c.cut, 'y')));
        }
        EXPECT_EQ(releases.kept(), kept + (c.copied ? 1u : 0u)) << c.before << " " << c.cut;
        ASSERT_TRUE(r->record_line("{\"type\":\"finished\"}"));
        releases.release();
        EXPECT_EQ(slurp(r->dir() / "events.jsonl"), before + "{\"type\":\"finished\"}\n") << c.before;
    }
}

// A file-size limit (which fails writes as a full disk does) lets a line's
// first bytes through and fails the rest. Whatever the way the line is
// written (whole, short or long; in pieces) and however the failed line is
// cut (in place, or by a copy while the caller waits), the write's error is
// returned and the log ends with its last whole line; once there is room,
// the next line follows it.
TEST(RunEvents, AWriteThatFailsPartWayIsCutBackToTheLastWholeLine) {
    // The limit's signal would end the process: it is ignored, as the
    // Python interpreter ignores it, so that the write fails with EFBIG.
    struct Limited {
        rlimit before{};
        void (*handler)(int) = nullptr;
        explicit Limited(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &before);
            handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit cap = before;
            cap.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &cap);
        }
        ~Limited() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, handler);
        }
    };
    enum class Way { Short, Long, Pieces };
    for (const Way way : {Way::Short, Way::Long, Way::Pieces})
    for (const bool deferring : {false, true}) {
        TempDir tmp;
        reclaim::Releases releases;
        const reclaim::Releases::Bind bind(releases);
        if (deferring) releases.defer();
        auto r = run::Run::create(tmp.path, job(), at(0));
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->record_line("{\"type\":\"started\"}"));
        const fs::path log = r->dir() / "events.jsonl";
        const std::string before = slurp(log);
        const std::size_t length = way == Way::Short ? 2000 : 3 * run::Run::kLinePiece;
        const std::string line = "\"" + std::string(length, 'x') + "\"";
        error::Result<void> failed;
        {
            const Limited limit(before.size() + length / 2);
            if (way == Way::Pieces) {
                auto open = r->line();
                ASSERT_TRUE(open);
                for (std::size_t at = 0; failed && at < line.size(); at += 4096)
                    failed = open->add(std::string_view(line).substr(at, 4096));
                if (failed) failed = open->end();
            } else {
                failed = r->record_line(line);
            }
        }
        const std::string label = std::to_string(static_cast<int>(way)) + (deferring ? " deferring" : "");
        ASSERT_FALSE(failed) << label;
        EXPECT_EQ(failed.error().to_text(), log.string() + ": File too large") << label;
        // Compared whole, not printed: the cut line is megabytes.
        const std::string after = slurp(log);
        EXPECT_TRUE(after == before) << label << ": " << after.size() << " bytes, not " << before.size();
        ASSERT_TRUE(r->record_line("{\"type\":\"finished\"}"));
        releases.release();
        const std::string ended = slurp(log);
        EXPECT_TRUE(ended == before + "{\"type\":\"finished\"}\n") << label << ": " << ended.size() << " bytes";
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(r->dir())) names.insert(e.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{"events.jsonl", "job.toml", "meta.json"})) << label;
    }
}

// A run folder (or its log) removed or moved while the job runs: the next
// line, whole or in pieces, is refused before anything is written, with an
// error that says what happened to which path; a log that was moved keeps
// the lines written before.
TEST(RunEvents, ALineAfterTheFolderOrTheLogWentIsRefused) {
    enum class Gone { RunsDir, Folder, FolderMoved, Log, LogMoved, LogReplaced };
    struct Case {
        Gone gone;
        bool folder;        // the error names the run folder, else the log
        const char* reason;
    };
    for (const Case c : {Case{Gone::RunsDir, true, "the run folder was removed while the job was running"},
                         Case{Gone::Folder, true, "the run folder was removed while the job was running"},
                         Case{Gone::FolderMoved, true, "the run folder was moved while the job was running"},
                         Case{Gone::Log, false, "the events log was removed while the job was running"},
                         Case{Gone::LogMoved, false, "the events log was moved while the job was running"},
                         Case{Gone::LogReplaced, false, "the events log was removed while the job was running"}})
    for (const bool pieces : {false, true}) {
        const std::string label = std::to_string(static_cast<int>(c.gone)) + (pieces ? " pieces" : "");
        TempDir tmp;
        const fs::path runs = tmp.path / "runs";
        auto r = run::Run::create(runs, job(), at(0));
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->record_line("{\"type\":\"started\"}"));
        const fs::path dir = r->dir(), log = dir / "events.jsonl";
        const std::string before = slurp(log);
        fs::path moved;  // where the log is now, when it still is
        switch (c.gone) {
            case Gone::RunsDir: fs::remove_all(runs); break;
            case Gone::Folder: fs::remove_all(dir); break;
            case Gone::FolderMoved:
                fs::rename(dir, tmp.path / "elsewhere");
                moved = tmp.path / "elsewhere" / "events.jsonl";
                break;
            case Gone::Log: fs::remove(log); break;
            case Gone::LogMoved:
                moved = dir / "old.jsonl";
                fs::rename(log, moved);
                break;
            case Gone::LogReplaced:
                spit(dir / "new.jsonl", before);
                fs::rename(dir / "new.jsonl", log);
                break;
        }
        error::Result<void> refused;
        if (pieces) {
            auto line = r->line();
            refused = line ? error::Result<void>{} : error::fail(std::move(line.error()));
        } else {
            refused = r->record_line("{\"type\":\"finished\"}");
        }
        ASSERT_FALSE(refused) << label;
        EXPECT_EQ(refused.error().to_text(), (c.folder ? dir : log).string() + ": " + c.reason) << label;
        if (!moved.empty()) {
            EXPECT_EQ(slurp(moved), before) << label;
        }
    }
}

// A job of two and a half pieces is copied asking the stop between them; a
// stop at either question leaves no folder, no stop the whole copy.
TEST(RunFolder, TheJobsCopyAsksTheStopBetweenPiecesAndGoesWhenStopped) {
    const std::string text = "# " + std::string(run::Run::kLinePiece * 5 / 2, 'x') + "\nname = \"big\"\n";
    const Job big = *Job::parse_as(text, Format::Toml);
    for (const int stop_at : {1, 2, 0}) {
        TempDir tmp;
        int asked = 0;
        auto r = run::Run::create_until(tmp.path, big, at(0), [&] { return ++asked == stop_at; });
        ASSERT_FALSE(r.failed()) << r.error().to_text();
        EXPECT_EQ(asked, stop_at == 0 ? 2 : stop_at);
        EXPECT_EQ(r.done(), stop_at == 0);
        if (stop_at == 0) {
            EXPECT_EQ(slurp(r->dir() / "job.toml"), text);
            continue;
        }
        EXPECT_TRUE(fs::is_empty(tmp.path)) << stop_at;
    }
}

// The child records lines without end and says so through a pipe once it
// has recorded `recorded` of them; it is killed then, in the midst of its
// writing. Every line it recorded reads back, in order.
TEST(RunEvents, NothingWrittenIsLostWhenTheProcessIsKilled) {
    TempDir tmp;
    constexpr std::size_t recorded = 600;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto r = run::Run::create(tmp.path, job("crash"), at(0));
        if (!r) ::_exit(1);
        std::string pad(300, 'x');
        for (std::size_t i = 0;; ++i) {
            json::Object o;
            o.push_back("type", "tick");
            o.push_back("i", i);
            o.push_back("pad", pad);
            if (!r->record(json::Value(std::move(o)))) ::_exit(2);
            if (i + 1 == recorded && ::write(ready[1], "r", 1) != 1) ::_exit(3);
        }
    }
    ::close(ready[1]);
    const fs::path log = tmp.path / "19700101-000000-crash" / "events.jsonl";
    // A child that ends early closes the pipe: the read gives 0 at once.
    pollfd wait{ready[0], POLLIN, 0};
    const int woke = ::poll(&wait, 1, 10 * 60 * 1000);  // a hang guard only
    char said = 0;
    const bool heard = woke == 1 && ::read(ready[0], &said, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(heard) << woke << " " << status;
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string text = slurp(log);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    ASSERT_GE(lines, recorded);
    auto events = run::replay(log.parent_path());
    ASSERT_TRUE(events) << events.error().to_text();
    ASSERT_EQ(events->size(), lines);
    for (std::size_t i = 0; i < lines; ++i) EXPECT_EQ(*(*events)[i].find("i"), json::Value(i));
}

TEST(RunReplay, LinesBackAsValues) {
    TempDir tmp;
    const fs::path log = tmp.path / "events.jsonl";
    const auto read = [&](const std::string& text) -> std::string {
        spit(log, text);
        auto v = run::replay(tmp.path);
        if (!v) return v.error().to_text();
        std::string out;
        for (const auto& e : *v) out += json::to_text(e) + ";";
        return out;
    };
    EXPECT_EQ(read(""), "");
    EXPECT_EQ(read("{\"type\":\"a\",\"b\":1,\"b\":2}\n{\"z\":[1,{\"y\":0,\"x\":1}]}\r\n  [1] \t\n"),
              "{\"b\":2,\"type\":\"a\"};{\"z\":[1,{\"x\":1,\"y\":0}]};[1];");
    EXPECT_EQ(read("1\n2\n{\"torn\":"), "1;2;");
    EXPECT_EQ(read("1\n2\n{\"whole\":1}"), "1;2;");  // no line feed: unfinished, ignored
    EXPECT_EQ(read("1\n2 \xC2\xA0\xE3\x80\x80\n"), "1;2;");
    const std::string p = log.string();
    EXPECT_EQ(read("1\n\n2\n"), "can't read " + p + " line 2: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(read("1\n2\nnope\n"), "can't read " + p + " line 3: expected ident at line 1 column 2");
    EXPECT_EQ(read("1 2\n"), "can't read " + p + " line 1: trailing characters at line 1 column 3");
    EXPECT_EQ(read("1\n\"\xff\"\n"), p + ": stream did not contain valid UTF-8");
    // A line cut while it was written may end inside a character: still an
    // unfinished line, ignored; a byte that is no UTF-8 before the cut is not.
    EXPECT_EQ(read("1\n2\n{\"\xC3"), "1;2;");
    EXPECT_EQ(read("1\n2\n{\"\xE2\x82"), "1;2;");
    EXPECT_EQ(read("1\n2\n{\"\xF0\x9F\x98"), "1;2;");
    EXPECT_EQ(read("1\n2\n{\"\xE2\x82\xAC"), "1;2;");
    EXPECT_EQ(read("1\n{\"\xff\xC3"), p + ": stream did not contain valid UTF-8");
    EXPECT_EQ(read("1\n{\"\x82"), p + ": stream did not contain valid UTF-8");
    fs::remove(log);
    EXPECT_EQ(run::replay(tmp.path).error().to_text(), p + ": No such file or directory");
}

// A walk that goes on from where the last ended reads only the lines written
// since (a torn last line included once it is whole), numbered on.
TEST(RunReplay, ASecondWalkGoesOnWhereTheFirstEnded) {
    TempDir tmp;
    const fs::path log = tmp.path / "events.jsonl";
    run::ReplayFrom from;
    const auto walk = [&]() -> std::string {
        std::string out;
        auto r = run::replay_lines(tmp.path, [&](std::string_view line) -> json::ReadResult<void> {
            out += std::string(line) + ";";
            return {};
        }, from);
        return r ? out : r.error().to_text();
    };
    spit(log, "1\n22\n{\"torn\":");
    EXPECT_EQ(walk(), "1;22;");
    EXPECT_EQ(from.byte, 5u);
    spit(log, "1\n22\n{\"torn\":3}\n4\n");
    EXPECT_EQ(walk(), "{\"torn\":3};4;");
    EXPECT_EQ(walk(), "");
    spit(log, "1\n22\n{\"torn\":3}\n4\n\"\xff\"\n");
    EXPECT_EQ(walk(), log.string() + ": stream did not contain valid UTF-8");
    from = {};
    spit(log, "1\n2\n");
    EXPECT_EQ(walk(), "1;2;");
    spit(log, "1\n2\nnope\n");
    auto bad = run::replay_lines(tmp.path, [](std::string_view l) -> json::ReadResult<void> {
        TAV_TRY(v, json::parse(l));
        return {};
    }, from);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_text(), "can't read " + log.string() + " line 3: expected ident at line 1 column 2");
}

// A long line is dropped unread once the caller asks (a question per 64 KiB
// read while it is read); a dropped line that had not ended is read whole by
// the next walk.
TEST(RunReplay, ALongLineIsDroppedWhileItIsRead) {
    TempDir tmp;
    const fs::path log = tmp.path / "events.jsonl";
    const std::string big(300000, 'x');
    run::ReplayFrom from;
    int asked = 0;
    std::string seen;
    const auto walk = [&](bool drop) {
        seen.clear();
        auto r = run::replay_lines(tmp.path, [&](std::string_view line) -> json::ReadResult<void> {
            seen += line.size() > 10 ? std::string("long;") : std::string(line) + ";";
            return {};
        }, from, [&] { return ++asked, drop; });
        ASSERT_TRUE(r) << r.error().to_text();
    };
    spit(log, "1\n\"" + big + "\"\n2\n");
    walk(true);
    EXPECT_EQ(seen, "1;2;");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(from.byte, fs::file_size(log));
    EXPECT_EQ(from.line, 4);
    from = {};
    asked = 0;
    walk(false);
    EXPECT_EQ(seen, "1;long;2;");
    EXPECT_GE(asked, 3);  // not dropped: asked on while it was read
    from = {};
    spit(log, "1\n\"" + big);
    walk(true);
    EXPECT_EQ(seen, "1;");
    EXPECT_EQ(from.byte, 2u);
    spit(log, "1\n\"" + big + "\"\n3\n");
    walk(false);
    EXPECT_EQ(seen, "long;3;");
}

// The question whether to drop a long line comes once a line being read
// (here the last, without its line feed) has reached `long_line` bytes:
// never one byte short of it.
TEST(RunReplay, TheDropIsAskedFromALongLinesLength) {
    TempDir tmp;
    for (const std::size_t size : {run::long_line - 1, run::long_line}) {
        spit(tmp.path / "events.jsonl", "1\n" + std::string(size, 'x'));
        run::ReplayFrom from;
        int asked = 0;
        std::string seen;
        auto r = run::replay_lines(tmp.path, [&](std::string_view line) -> json::ReadResult<void> {
            seen += std::string(line) + ";";
            return {};
        }, from, [&] { return ++asked, true; });
        ASSERT_TRUE(r) << r.error().to_text();
        EXPECT_EQ(seen, "1;") << size;
        EXPECT_EQ(asked, size < run::long_line ? 0 : 1) << size;
        EXPECT_EQ(from.byte, 2u) << size;
        EXPECT_EQ(from.line, 2) << size;
    }
}

TEST(RunSweep, ChunksStopsAndErrors) {
    TempDir tmp;
    const auto stop = run::Stop::make();
    struct Trace {
        std::mutex m;
        std::vector<std::size_t> called;
    };
    const auto lines = [](const run::Run& r) {
        std::vector<std::string> out;
        std::istringstream in(slurp(r.dir() / "events.jsonl"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    int runs = 0;
    const auto fresh = [&] { return *run::Run::create(tmp.path, job(), at(++runs)); };

    {  // 7 points in chunks of 3; the stop flag set while the first chunk runs
        run::Run r = fresh();
        const auto s = run::Stop::make();
        Trace t;
        auto res = r.sweep(s, 10, 17, 3, [&](std::size_t i) -> run::Point<Ev> {
            {
                std::lock_guard g(t.m);
                t.called.push_back(i);
            }
            if (i == 11) s.request();
            return std::vector<Ev>{Ev{i, 0}, Ev{i, 1}};
        });
        EXPECT_TRUE(res);
        std::sort(t.called.begin(), t.called.end());
        EXPECT_EQ(t.called, (std::vector<std::size_t>{10, 11, 12}));
        EXPECT_EQ(lines(r).size(), 6u);
        EXPECT_EQ(lines(r)[5], "{\"type\":\"sweep_point\",\"point\":12,\"k\":1}");
    }
    {  // chunk 0 counts as 1; empty lists record nothing; all points run
        run::Run r = fresh();
        std::atomic<int> calls{0};
        auto res = r.sweep(stop, 0, 7, 0, [&](std::size_t i) -> run::Point<Ev> {
            ++calls;
            if (i % 2) return std::vector<Ev>{};
            return std::vector<Ev>{Ev{i, 0}};
        });
        EXPECT_TRUE(res);
        EXPECT_EQ(calls.load(), 7);
        EXPECT_EQ(lines(r).size(), 4u);
    }
    {  // point 2 of a chunk of 4 has no result: 0 and 1 recorded, then success
        run::Run r = fresh();
        std::atomic<int> calls{0};
        auto res = r.sweep(stop, 0, 8, 4, [&](std::size_t i) -> run::Point<Ev> {
            ++calls;
            if (i == 2) return halt::stopped;
            return std::vector<Ev>{Ev{i, 0}};
        });
        EXPECT_TRUE(res);
        EXPECT_EQ(calls.load(), 4);
        EXPECT_EQ(lines(r), (std::vector<std::string>{"{\"type\":\"sweep_point\",\"point\":0,\"k\":0}",
                                                       "{\"type\":\"sweep_point\",\"point\":1,\"k\":0}"}));
    }
    {  // points 1 and 3 fail: point 0 recorded, point 1's error returned
        run::Run r = fresh();
        auto res = r.sweep(stop, 0, 4, 4, [&](std::size_t i) -> run::Point<Ev> {
            if (i == 1 || i == 3) return error::invalid("fdtd", "point " + std::to_string(i));
            return std::vector<Ev>{Ev{i, 0}};
        });
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().to_text(), "invalid fdtd: point 1");
        EXPECT_EQ(lines(r).size(), 1u);
    }
    {  // a stop before the call: nothing evaluated; an empty range: nothing
        run::Run r = fresh();
        const auto s = run::Stop::make();
        s.request();
        bool called = false;
        EXPECT_TRUE(r.sweep(s, 0, 5, 2, [&](std::size_t) -> run::Point<Ev> {
            called = true;
            return std::vector<Ev>{};
        }));
        EXPECT_TRUE(r.sweep(stop, 5, 5, 2, [&](std::size_t) -> run::Point<Ev> {
            called = true;
            return std::vector<Ev>{};
        }));
        EXPECT_FALSE(called);
    }
    {  // a stop arriving during the first chunk: it is completed, then stop
        // (made by a point itself, so that nothing races the clock)
        run::Run r = fresh();
        const auto s = run::Stop::make();
        auto res = r.sweep(s, 0, 6, 3, [&](std::size_t i) -> run::Point<Ev> {
            if (i == 1) s.request();
            return std::vector<Ev>{Ev{i, 0}};
        });
        EXPECT_TRUE(res);
        EXPECT_EQ(lines(r).size(), 3u);
    }
    {  // a deadline already passed: nothing evaluated
        run::Run r = fresh();
        const auto s = run::Stop::after_seconds(0.0);
        bool called = false;
        EXPECT_TRUE(r.sweep(s, 0, 6, 3, [&](std::size_t) -> run::Point<Ev> {
            called = true;
            return std::vector<Ev>{};
        }));
        EXPECT_FALSE(called);
    }
}

TEST(RunSweep, LogIsTheSameOnAnyNumberOfThreads) {
    TempDir tmp;
    const auto stop = run::Stop::make();
    std::vector<std::string> logs;
    int runs = 0;
    for (int threads : {1, 3, 8}) {
        oneapi::tbb::task_arena arena(threads);
        arena.execute([&] {
            run::Run r = *run::Run::create(tmp.path, job(), at(++runs));
            auto res = r.sweep(stop, 0, 50, 7, [](std::size_t i) -> run::Point<Ev> {
                // Uneven work so that points finish out of order.
                volatile double x = 0;
                for (std::size_t k = 0; k < (50 - i) * 2000; ++k) x = x + 1;
                std::vector<Ev> out;
                for (int k = 0; k < static_cast<int>(i % 3); ++k) out.push_back(Ev{i, k});
                return out;
            });
            EXPECT_TRUE(res);
            logs.push_back(slurp(r.dir() / "events.jsonl"));
        });
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(logs[0], logs[2]);
    EXPECT_EQ(std::count(logs[0].begin(), logs[0].end(), '\n'), 49);
}

}  // namespace

namespace {

TEST(RunFolder, FolderInPlaceFollowsTheFolderMadeForTheRun) {
    TempDir tmp;
    const Job j = job("watched");
    auto r = run::Run::create(tmp.path, j, at(1796908981));
    ASSERT_TRUE(r) << r.error().to_text();
    EXPECT_TRUE(r->folder_in_place());
    const auto moved = tmp.path / "moved";
    std::filesystem::rename(r->dir(), moved);
    EXPECT_FALSE(r->folder_in_place());
    // Another folder made at its path is not the run's.
    std::filesystem::create_directory(r->dir());
    EXPECT_FALSE(r->folder_in_place());
    std::filesystem::remove(r->dir());
    std::filesystem::rename(moved, r->dir());
    EXPECT_TRUE(r->folder_in_place());
    std::filesystem::remove_all(r->dir());
    EXPECT_FALSE(r->folder_in_place());
}

}  // namespace

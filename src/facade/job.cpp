// src/facade/job.cpp — check_job and run_job.
#include "facade/job.hpp"

#include <algorithm>
#include <new>

#include "job/dispatch.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "run/run.hpp"
#include "text/text.hpp"

namespace facade {

error::Result<run::Job> JobSource::load() const {
    if (const Path* p = std::get_if<Path>(&form)) return run::Job::load(p->path);
    const Text& t = std::get<Text>(form);
    std::string lower = t.format;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    run::Format format;
    if (lower == "toml") format = run::Format::Toml;
    else if (lower == "json") format = run::Format::Json;
    else if (lower == "yaml" || lower == "yml") format = run::Format::Yaml;
    else
        return error::invalid("job format",
                              text::fmt("is \"toml\", \"json\" or \"yaml\", not {}", text::quoted(t.format)));
    return run::Job::parse_as(t.text, format);
}

error::Result<void> check_job(const JobSource& source) {
    auto job = source.load();
    if (!job) return std::unexpected(std::move(job.error()));
    return job::check(*job);
}

namespace {

// The run's token: the caller's flag, the earlier of the two deadlines.
run::Stop run_stop(const run::Stop& caller, const run::Job& job) {
    std::optional<run::Stop::Clock::time_point> deadline = caller.deadline();
    if (const auto& t = job.timeout()) {
        if (auto own = run::Stop::deadline_after(t->as_seconds()))
            deadline = deadline ? std::min(*deadline, *own) : *own;
    }
    return run::Stop::sharing(caller, deadline);
}

// Whether a number's text is already the form the writer gives its value:
// no exponent, no superfluous zeros, at most 15 significant digits (so the
// text is the shortest that reads back to its double) and at most 24
// characters (so the value neither overflows nor underflows). Such a text is
// copied as it stands; any other is read and written again.
bool canonical_number(std::string_view t) {
    if (t.size() > 24) return false;
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size()) return false;
    int significant = 0;
    bool seen_nonzero = false;
    auto digit = [&](char d) {
        if (d != '0') seen_nonzero = true;
        if (seen_nonzero) ++significant;
    };
    if (t[i] == '0') {
        ++i;
    } else {
        if (t[i] < '1' || t[i] > '9') return false;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') digit(t[i++]);
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        const std::size_t first = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') digit(t[i++]);
        if (i == first || t[i - 1] == '0') return false;
    }
    return i == t.size() && significant <= 15;
}

// Renders the JSON value at the reader compactly into `out`, the members
// of every object in ascending byte order of their names (a repeated name
// keeps its last value), exactly as reading it into a value, ordering its
// keys and writing it again would, but without holding the value: arrays of
// numbers, such as the rasters of views, stream straight through.
json::ReadResult<void> render_sorted(std::string_view line, json::Reader& r, std::string& out) {
    const int c = r.peek();
    if (c == '[') {
        if (auto e = r.enter(); !e) return e;
        out += '[';
        bool first = true;
        bool any = false;
        while (true) {
            auto more = r.next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if (any) out += ',';
            any = true;
            if (auto e = render_sorted(line, r, out); !e) return e;
        }
        if (auto e = r.end_array(); !e) return e;
        r.leave();
        out += ']';
        return {};
    }
    if (c == '{') {
        if (auto e = r.enter(); !e) return e;
        // Members are written in place as they come, `"key":value` separated
        // by commas; then a repeated key's earlier member is cut out and the
        // members are put in key order by rotations within the object's own
        // text, so that no member (a raster of millions of values) is ever
        // copied aside.
        out += '{';
        struct Member {
            std::string key;
            std::size_t size;  // bytes of `"key":value`
        };
        std::vector<Member> members;
        const std::size_t body = out.size();
        auto offset_of = [&](std::size_t index) {
            std::size_t at = body;
            for (std::size_t k = 0; k < index; ++k) at += members[k].size + 1;
            return at;
        };
        bool first = true;
        while (true) {
            auto more = r.next_key(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            std::string key;
            if (auto e = r.parse_string(key); !e) return e;
            if (auto e = r.expect_colon(); !e) return e;
            if (!members.empty()) out += ',';
            const std::size_t begin = out.size();
            json::write_string(out, key);
            out += ':';
            if (auto e = render_sorted(line, r, out); !e) return e;
            const std::size_t size = out.size() - begin;
            auto same = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
            if (same != members.end()) {
                // The later value wins: drop the earlier member and its comma.
                const std::size_t index = static_cast<std::size_t>(same - members.begin());
                const std::size_t at = offset_of(index);
                out.erase(at, same->size + 1);
                members.erase(same);
            }
            members.push_back(Member{std::move(key), size});
        }
        if (auto e = r.end_object(); !e) return e;
        r.leave();
        // Selection by rotation: bring the smallest remaining key to place i.
        for (std::size_t i = 0; i < members.size(); ++i) {
            std::size_t j = i;
            for (std::size_t k = i + 1; k < members.size(); ++k)
                if (members[k].key < members[j].key) j = k;
            if (j == i) continue;
            // [A , seg_j) with A = seg_i,...,seg_(j-1)  →  seg_j , A
            const std::size_t a = offset_of(i);
            const std::size_t sj = offset_of(j);
            const std::size_t end = sj + members[j].size;
            char* base = out.data();
            std::rotate(base + a, base + sj, base + end);           // seg_j A ,
            std::rotate(base + a + members[j].size, base + end - 1, base + end);  // seg_j , A
            Member moved = std::move(members[j]);
            members.erase(members.begin() + static_cast<std::ptrdiff_t>(j));
            members.insert(members.begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
        }
        out += '}';
        return {};
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t start = r.offset();
        auto v = r.parse_number();
        if (!v) return std::unexpected(std::move(v.error()));
        const std::string_view token = line.substr(start, r.offset() - start);
        if (canonical_number(token)) out += token;
        else json::write(out, *v);
        return {};
    }
    auto v = r.parse_value();
    if (!v) return std::unexpected(std::move(v.error()));
    json::write(out, *v);
    return {};
}

}  // namespace

json::ReadResult<std::string> rendered_event(std::string_view line) {
    json::Reader reader(line);
    std::string text;
    text.reserve(line.size());
    if (auto e = render_sorted(line, reader, text); !e) return std::unexpected(std::move(e.error()));
    if (auto e = reader.end(); !e) return std::unexpected(std::move(e.error()));
    return text;
}

namespace {

error::Result<JobRun> run_loaded(const run::Job& job, const std::filesystem::path& runs_dir, const run::Stop& caller) {
    const run::Stop stop = run_stop(caller, job);
    JobRun out;
    {
        auto r = run::Run::create(runs_dir, job);
        if (!r) return std::unexpected(std::move(r.error()));
        if (auto done = job::execute(job, *r, stop); !done) return std::unexpected(std::move(done.error()));
        out.dir = r->dir();
    }  // the run is closed here
    // The log is read back line by line; only the last event's "type" and
    // "stopped" are kept besides the rendered texts.
    std::optional<std::string> last_stopped;
    auto read = run::replay_lines(out.dir, [&](std::string_view line) -> json::ReadResult<void> {
        auto rendered = rendered_event(line);
        if (!rendered) return std::unexpected(std::move(rendered.error()));
        std::string text = std::move(*rendered);
        last_stopped.reset();
        // Only a "finished" event's text is looked into (it is short).
        if (text.size() < 4096 && text.find("\"finished\"") != std::string::npos) {
            auto v = json::parse(text);
            const json::Value* type = v ? v->find("type") : nullptr;
            const json::Value* stopped = v ? v->find("stopped") : nullptr;
            if (type && type->is_string() && *type->if_string() == "finished" && stopped && stopped->is_string())
                last_stopped = *stopped->if_string();
        }
        out.events.push_back(std::move(text));
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    out.stopped = std::move(last_stopped);
    return out;
}

}  // namespace

error::Result<JobRun> run_job(const JobSource& source, const std::filesystem::path& runs_dir, const run::Stop& stop) {
    auto job = source.load();
    if (!job) return std::unexpected(std::move(job.error()));
    try {
        return run_loaded(*job, runs_dir, stop);
    } catch (const std::bad_alloc&) {
        return error::invalid("job", "its events don't fit in memory");
    }
}

}  // namespace facade

// src/run/decode_json.cpp — a job document in JSON.
//
// The top-level object is read key by key against the job record (an array
// is read by position); every refusal carries the reader's position. The
// task object becomes the task table with the table value kinds.
#include <unordered_set>

#include "checked/memory.hpp"
#include "error/try.hpp"
#include "json/read.hpp"
#include "reclaim/reclaim.hpp"
#include "run/decode.hpp"
#include "run/task.hpp"
#include "text/text.hpp"

namespace run::decode {
namespace {

using json::ReadError;
using json::Reader;
template <class T>
using R = json::ReadResult<T>;
// The reads that count the meter: stopped once it has stopped.
template <class T>
using O = json::ReadOutcome<T>;

// What a stopped read has made so far at one level (a hundred MB for a task
// of many shapes) is released once the caller has its answer.
template <class Partial>
O<json::Value> ended(O<json::Value> v, Partial& partial) {
    if (v.stopped()) reclaim::release_later([&] { return std::move(partial); });
    return v;
}

O<json::Value> task_value(Reader& r, halt::LocalMeter& meter);

// A table: keys once each (the task's own level: last wins), values by the
// table rules, a leading date-time key turning the object into a date-time.
O<json::Value> task_object(Reader& r, bool top, halt::LocalMeter& meter) {
    TAV_TRY_VOID(r.enter());
    json::Object o;
    std::unordered_set<std::string> seen;
    bool first = true;
    std::string key;
    while (true) {
        const bool was_first = first;
        TAV_TRY(more, r.next_key(first));
        if (!*more) break;
        TAV_TRY_VOID(r.parse_string(key));
        if (!top && was_first && key == datetime_key) {
            TAV_TRY_VOID(r.expect_colon());
            if (r.peek() != '"') return fail(r.invalid_type("string containing a datetime"));
            std::string dt;
            TAV_TRY_VOID(r.parse_string(dt));
            if (!is_toml_datetime(dt)) return fail(r.error("failed to parse datetime"));
            // The date-time key stands for the whole table: another key after
            // it is named, not reported as a stray comma.
            bool after = false;
            TAV_TRY(other, r.next_key(after));
            if (*other) {
                std::string extra;
                TAV_TRY_VOID(r.parse_string(extra));
                return fail(r.error(text::fmt("unknown field `{}`: a table whose first key is `{}` is a date-time and "
                                              "holds no other key",
                                              extra, datetime_key)));
            }
            TAV_TRY_VOID(r.end_object());
            r.leave();
            json::Object d;
            d.push_back(std::string(datetime_key), json::Value(std::move(dt)));
            return json::Value(std::move(d));
        }
        if (!top) {
            // Small tables are scanned; a set takes over for large ones.
            bool dup = false;
            if (o.size() < 16) {
                dup = o.contains(key);
            } else {
                if (seen.empty())
                    for (const json::Member& m : o) seen.insert(m.key);
                dup = !seen.insert(key).second;
            }
            if (dup) return fail(r.error(text::fmt("duplicate key: `{}`", key)));
        }
        TAV_TRY_VOID(r.expect_colon());
        auto v = task_value(r, meter);
        if (!v) return ended(std::move(v), o);
        o.push_back(std::move(key), std::move(*v));
        key = std::string();
    }
    TAV_TRY_VOID(r.end_object());
    r.leave();
    if (top) o.dedupe_last_wins();
    o.sort_keys(false);
    return json::Value(std::move(o));
}

O<json::Value> task_value(Reader& r, halt::LocalMeter& meter) {
    // A stopped read ends here, before any place is looked for (finding it
    // walks the text read so far).
    if (read_to(meter, r.offset())) return halt::stopped;
    const int c = r.peek();
    switch (c) {
        case 'n': return fail(r.invalid_type("any valid TOML value"));
        case '{': return task_object(r, false, meter);
        case '[': {
            TAV_TRY_VOID(r.enter());
            json::Array a;
            bool first = true;
            while (true) {
                TAV_TRY(more, r.next_element(first));
                if (!*more) break;
                auto v = task_value(r, meter);
                if (!v) return ended(std::move(v), a);
                a.push_back(std::move(*v));
            }
            TAV_TRY_VOID(r.end_array());
            r.leave();
            return json::Value(std::move(a));
        }
        default: {
            TAV_TRY(v, r.parse_value());
            if (v->kind() == json::Value::Kind::UInt) return fail(r.error("u64 value was too large"));
            return std::move(*v);
        }
    }
}

// A text field: a JSON string; null gives nothing when the field is
// optional.
R<std::optional<std::string>> string_field(Reader& r, bool nullable) {
    const int c = r.peek();
    if (nullable && c == 'n') {
        r.eat();
        TAV_TRY_VOID(r.parse_ident("ull"));
        return std::optional<std::string>();
    }
    if (c != '"') return fail(r.invalid_type("a string"));
    std::string s;
    TAV_TRY_VOID(r.parse_string(s));
    return std::optional<std::string>(std::move(s));
}

R<std::optional<double>> number_field(Reader& r) {
    const int c = r.peek();
    if (c == 'n') {
        r.eat();
        TAV_TRY_VOID(r.parse_ident("ull"));
        return std::optional<double>();
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        TAV_TRY(v, r.parse_number());
        return std::optional<double>(*v->number());
    }
    return fail(r.invalid_type("f64"));
}

R<std::optional<SolverFile>> solver_field(Reader& r) {
    const int c = r.peek();
    if (c == 'n') {
        r.eat();
        TAV_TRY_VOID(r.parse_ident("ull"));
        return std::optional<SolverFile>();
    }
    SolverFile out;
    auto direct = [&](std::size_t) -> R<void> {
        TAV_TRY(d, string_field(r, true));
        out.direct = std::move(*d);
        return {};
    };
    if (c == '{' || c == '[') {
        const auto names = keys(solver_record);
        TAV_TRY_VOID(c == '{' ? read_by_keys(r, names, [](std::size_t i) { return solver_fields[i].required; }, direct)
                              : read_by_position(r, solver_record.name, std::size(solver_fields), 0, direct));
        return std::optional<SolverFile>(std::move(out));
    }
    return fail(r.invalid_type(struct_name(solver_record)));
}

// One value of the job record by its key's place in `job_fields`.
O<void> job_field(Reader& r, std::size_t index, JobFile& out, halt::LocalMeter& meter) {
    return read_job_key(index, out, [&]<class T>(T& member) -> O<void> {
        if constexpr (std::is_same_v<T, std::string>) {
            TAV_TRY(s, string_field(r, false));
            member = std::move(**s);
        } else if constexpr (std::is_same_v<T, std::optional<double>>) {
            TAV_TRY(n, number_field(r));
            member = *n;
        } else if constexpr (std::is_same_v<T, std::optional<SolverFile>>) {
            TAV_TRY(s, solver_field(r));
            member = std::move(*s);
        } else {
            static_assert(std::is_same_v<T, json::Value>, "a top-level member this reader reads");
            if (r.peek() != '{') return fail(r.invalid_type("a map"));
            TAV_TRY(t, task_object(r, true, meter));
            member = std::move(*t);
        }
        return {};
    });
}

O<JobFile> job_by_keys(Reader& r, halt::LocalMeter& meter) {
    JobFile out;
    const auto names = keys(job_record);
    TAV_TRY_VOID(read_by_keys(
        r, names, [](std::size_t i) { return job_fields[i].required; },
        [&](std::size_t i) { return job_field(r, i, out, meter); }));
    return out;
}

// Fields that may be left out in a record by position are those with a
// default of their own (solver, task); the name and the timeout (which may be
// null) must stand.
O<JobFile> job_by_position(Reader& r, halt::LocalMeter& meter) {
    JobFile out;
    TAV_TRY_VOID(read_by_position(r, job_record.name, std::size(job_fields), 2,
                                  [&](std::size_t i) { return job_field(r, i, out, meter); }));
    return out;
}

}  // namespace

Answer<JobFile> json(std::string_view text, halt::LocalMeter& meter) {
    Reader r(text);
    const int c = r.peek();
    O<JobFile> out = c == '{'   ? job_by_keys(r, meter)
                     : c == '[' ? job_by_position(r, meter)
                                : O<JobFile>(fail(r.invalid_type(struct_name(job_record))));
    if (out.stopped()) return halt::stopped;
    if (out.failed()) return std::unexpected(out.error().to_text());
    if (auto e = r.end(); !e) return std::unexpected(e.error().to_text());
    return std::move(*out);
}

}  // namespace run::decode

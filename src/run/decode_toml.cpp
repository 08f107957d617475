// src/run/decode_toml.cpp — a job document in TOML.
//
// The TOML reader decodes the text; the record description then checks the
// top level. Every refusal is framed alike: a heading with the line and
// column, the offending line with a marker under the place, and the message.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <cstdint>
#include <istream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stop_token>
#include <vector>

#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "checked/apart.hpp"
#include "checked/memory.hpp"
#include "error/try.hpp"
#include "halt/ask.hpp"
#include "reclaim/reclaim.hpp"
#include "run/decode.hpp"
#include "run/task.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace run::decode {
namespace {

// Dotted keys nest tables one level per part; the reader builds (and frees)
// such tables recursively, so the parts a key may have on one line are
// bounded before the text is handed over.
constexpr std::size_t max_key_dots_per_line = 64;
// Tables and arrays nested deeper than this are refused when the task is
// converted (the reader's own limit counts only inline values).
constexpr std::size_t max_task_depth = 512;
// While a text is read apart (see toml_apart_bytes), the stop is asked this
// often.
constexpr std::chrono::milliseconds kApartPoll{10};

// A task nested deeper than `max_task_depth`.
struct TooDeep {};
// The task converted, refused as too deep, or stopped.
using Converted = halt::Outcome<json::Value, TooDeep>;

// The task's conversion goes on counting the meter after the text is read:
// its count runs on from the text's length, a node counted as 8 bytes of
// text (about what the reader spends on 8 bytes).
struct Converting {
    halt::LocalMeter& meter;
    std::size_t units;
    // Counts a node; true once the meter has stopped.
    bool node() {
        units += 8;
        return read_to(meter, units);
    }
    // Freeing the tree goes on with the count, a node as 2 bytes, and has
    // the allocator merge the blocks freed once per step of text (see
    // reclaim::merge_freed), not all of them at its next large request.
    bool freed() {
        units += 2;
        if (units % text_step < 2) reclaim::merge_freed();
        return read_to(meter, units);
    }
};

std::string_view line_of(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t l = 1; l < line && start <= text.size(); ++l) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    if (start > text.size()) return {};
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
}

// "TOML parse error at line L, column C", the line with a marker, the message.
std::string framed(std::string_view text, std::size_t line, std::size_t column, std::string_view message) {
    if (line == 0) line = 1;
    if (column == 0) column = 1;
    std::string_view l = line_of(text, line);
    // A very long line is cut around the place.
    std::size_t lead = 0;
    if (l.size() > 160) {
        lead = column > 60 ? column - 60 : 0;
        lead = text::utf8_start(l, lead);
        l = l.substr(std::min(lead, l.size()));
        std::size_t cut = std::min<std::size_t>(l.size(), 160);
        cut = text::utf8_start(l, cut);
        l = l.substr(0, cut);
    }
    const std::string num = std::to_string(line);
    const std::string pad(num.size(), ' ');
    std::string out = text::fmt("TOML parse error at line {}, column {}\n", line, column);
    out += pad + " |\n";
    out += num + " | " + std::string(l) + "\n";
    out += pad + " | " + std::string(std::min(column - 1 - std::min(lead, column - 1), l.size()), ' ') + "^\n";
    out += message;
    return out;
}

std::string framed_at(std::string_view text, const toml::source_region& at, std::string_view message) {
    return framed(text, at.begin.line, at.begin.column, message);
}

// The dotted key written at the start of a line (after `[` or `[[` for a
// table header), its parts decoded; empty when the line holds none. `end`
// receives the index after the key and the blanks that follow it.
std::vector<std::string> key_at(std::string_view line, std::size_t& end) {
    std::size_t i = 0;
    const auto blank = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    blank();
    if (i < line.size() && line[i] == '[') {
        ++i;
        if (i < line.size() && line[i] == '[') ++i;
    }
    std::vector<std::string> parts;
    while (true) {
        blank();
        if (i >= line.size()) return {};
        std::string part;
        const char c = line[i];
        if (c == '"' || c == '\'') {
            ++i;
            while (i < line.size() && line[i] != c) {
                if (c == '"' && line[i] == '\\' && i + 1 < line.size()) {
                    const char e = line[++i];
                    switch (e) {
                        case 'n': part += '\n'; break;
                        case 't': part += '\t'; break;
                        case 'r': part += '\r'; break;
                        case 'b': part += '\b'; break;
                        case 'f': part += '\f'; break;
                        case '"':
                        case '\\': part += e; break;
                        case 'u':
                        case 'U': {
                            const std::size_t digits = e == 'u' ? 4 : 8;
                            if (i + digits >= line.size()) return {};
                            std::uint32_t cp = 0;
                            for (std::size_t k = 1; k <= digits; ++k) {
                                const char h = line[i + k];
                                if (!std::isxdigit(static_cast<unsigned char>(h))) return {};
                                cp = cp * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                                              ? h - '0'
                                                                              : (std::tolower(h) - 'a' + 10));
                            }
                            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
                            i += digits;
                            text::append_utf8(part, cp);
                            break;
                        }
                        default: return {};
                    }
                    ++i;
                    continue;
                }
                part += line[i++];
            }
            if (i >= line.size()) return {};
            ++i;
        } else {
            while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' ||
                                       line[i] == '-'))
                part += line[i++];
            if (part.empty()) return {};
        }
        parts.push_back(std::move(part));
        blank();
        if (i < line.size() && line[i] == '.') {
            ++i;
            continue;
        }
        end = i;
        return parts;
    }
}

// The reader's refusal of a key or table given twice echoes a quoted key
// garbled; the message names the key as written instead.
std::string described(std::string_view text, const toml::parse_error& e) {
    const std::string_view d = e.description();
    if (d.find("cannot redefine existing") == std::string_view::npos) return std::string(d);
    const std::string_view line = line_of(text, e.source().begin.line);
    const std::size_t column = e.source().begin.column;
    const bool header = d.find("table header") != std::string_view::npos;
    // The key whose value stands at the place: at the line's start, or after
    // a `{` or `,` of an inline table.
    std::vector<std::string> parts;
    for (std::size_t p = std::min(line.size(), column); p-- > 0 && parts.empty();) {
        if (p != 0 && (header || (line[p - 1] != '{' && line[p - 1] != ','))) continue;
        std::size_t end = 0;
        std::vector<std::string> found = key_at(line.substr(p), end);
        end += p;
        if (found.empty() || (p == 0 && header) != (end < line.size() && line[end] == ']')) continue;
        if (!header) {
            if (end >= line.size() || line[end] != '=') continue;
            std::size_t v = end + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
            if (v + 1 != column) continue;
        }
        parts = std::move(found);
    }
    if (parts.empty()) return std::string(d);
    std::string key;
    for (const std::string& p : parts) {
        const bool bare = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        });
        if (!key.empty()) key += '.';
        key += bare ? p : text::quoted(p);
    }
    return text::fmt("duplicate {} `{}`", header ? "table" : "key", key);
}

// The most dots a key can have on one line, counted outside strings and
// comments, a number's own decimal point left out.
struct Dots {
    std::size_t count = 0;
    std::size_t line = 1;  // where the most dots stand
};

// Stopped once the meter has stopped; it counts the bytes scanned.
Answer<Dots> key_dots(std::string_view s, halt::LocalMeter& meter) {
    enum class St { Normal, Basic, Literal, MlBasic, MlLiteral, Comment } st = St::Normal;
    std::size_t worst = 0, line = 0, line_no = 1, worst_line = 1;
    std::size_t token_dots = 0;
    bool token_numeric = false, in_token = false;
    const auto end_token = [&] {
        if (in_token && token_numeric && token_dots > 0) --line;  // a float's point
        in_token = false;
        token_dots = 0;
    };
    // The meter is counted on only where a byte passes another step.
    std::size_t next_step = text_step;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i >= next_step) {
            next_step = (i / text_step + 1) * text_step;
            if (read_to(meter, i)) return halt::stopped;
        }
        const char c = s[i];
        switch (st) {
            case St::Comment:
                if (c == '\n') {
                    st = St::Normal;
                    line = 0;
                    ++line_no;
                }
                break;
            case St::Basic:
                if (c == '\\') ++i;
                else if (c == '"') st = St::Normal;
                else if (c == '\n') {
                    st = St::Normal;
                    line = 0;
                    ++line_no;
                }
                break;
            case St::Literal:
                if (c == '\'') st = St::Normal;
                else if (c == '\n') {
                    st = St::Normal;
                    line = 0;
                    ++line_no;
                }
                break;
            case St::MlBasic:
                if (c == '\n') ++line_no;
                if (c == '\\') {
                    if (i + 1 < s.size() && s[i + 1] == '\n') ++line_no;
                    ++i;
                }
                else if (s.compare(i, 3, "\"\"\"") == 0) {
                    st = St::Normal;
                    i += 2;
                }
                break;
            case St::MlLiteral:
                if (c == '\n') ++line_no;
                if (s.compare(i, 3, "'''") == 0) {
                    st = St::Normal;
                    i += 2;
                }
                break;
            case St::Normal: {
                const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '_' || c == '-' || c == '+' || c == ':' || c == '.';
                if (word) {
                    if (!in_token) {
                        in_token = true;
                        token_numeric = (c >= '0' && c <= '9') || c == '+' || c == '-';
                    }
                    if (c == '.') {
                        ++token_dots;
                        ++line;
                        if (line > worst) {
                            worst = line;
                            worst_line = line_no;
                        }
                    }
                    break;
                }
                end_token();
                if (c == '\n') {
                    line = 0;
                    ++line_no;
                }
                else if (c == '#') st = St::Comment;
                else if (c == '"') st = s.compare(i, 3, "\"\"\"") == 0 ? (i += 2, St::MlBasic) : St::Basic;
                else if (c == '\'') st = s.compare(i, 3, "'''") == 0 ? (i += 2, St::MlLiteral) : St::Literal;
                break;
            }
        }
    }
    end_token();
    return Dots{worst, worst_line};
}

std::string describe(const toml::node& n) {
    if (const auto* s = n.as_string()) return "string " + text::quoted(s->get());
    if (const auto* i = n.as_integer()) return text::fmt("integer `{}`", i->get());
    if (const auto* f = n.as_floating_point()) {
        std::string t = text::num(f->get());
        if (std::isfinite(f->get()) && t.find('.') == std::string::npos) t += ".0";
        return text::fmt("floating point `{}`", t);
    }
    if (const auto* b = n.as_boolean()) return text::fmt("boolean `{}`", b->get() ? "true" : "false");
    if (n.is_array()) return "sequence";
    return "map";  // a table, or a date-time (held as a one-key table)
}

template <class T>
std::string printed(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

Converted task_value(const toml::node& n, std::size_t depth, Converting& c);

// Frees a tree a node at a time from the back, asking the stop as it goes
// (freeing the tree of a file of many shapes takes most of a second): false
// once stopped, what is left of the tree kept.
bool drain(toml::node& n, Converting& c) {
    if (toml::array* a = n.as_array()) {
        while (!a->empty()) {
            if (!drain(a->back(), c)) return false;
            a->pop_back();
            if (c.freed()) return false;
        }
    } else if (toml::table* t = n.as_table()) {
        while (!t->empty()) {
            const auto last = std::prev(t->end());
            if (!drain(last->second, c)) return false;
            t->erase(last);
            if (c.freed()) return false;
        }
    }
    return true;
}

// A document read on a thread of its own (see toml_apart_bytes). Its tree
// stays here, shared with the threads that read and free it: the blocks of
// the tree belong to the reader thread's allocator arena, and only a thread
// of that arena merges them as they are freed (see reclaim::merge_freed),
// so the calling thread never frees the tree itself.
struct Reading {
    explicit Reading(std::string_view t) : text(t) {}
    std::string_view text;
    std::stop_source stop;             // requested once the caller's meter has stopped
    std::atomic<bool> reading{true};  // until the reader is done with the text
    toml::table root;
    std::exception_ptr failure;
    void done() noexcept {
        reading.store(false);
        reading.notify_all();
    }
};

// Reads the document into `r->root` on a thread of its own while the stop
// is asked here every kApartPoll, `units` counting the meter on by a step
// per question; the reader's exception, if any, is thrown here. False once
// stopped: the reader is then cut off at its next step (the text is never
// read after this returns) and ends alone; its thread is kept by the calling
// thread's releases.
bool read_apart(const std::shared_ptr<Reading>& reading, halt::LocalMeter& meter, std::size_t& units) {
    Reading* const r = reading.get();
    const halt::Outcome<void> apart = checked::run_apart(
        [reading]() noexcept {
            try {
                // The reader's stop: the caller's, handed over by `stop`;
                // answering it, the reader lets the caller go on.
                halt::LocalMeter meter = text_meter([r = reading.get()] {
                    if (!r->stop.stop_requested()) return false;
                    r->done();
                    return true;
                });
                PolledText view(reading->text, meter);
                std::istream in(&view);
                reading->root = toml::parse(in);
            } catch (...) {
                reading->failure = std::current_exception();
            }
            reading->done();
        },
        [&] {
            units += text_step;
            if (!read_to(meter, units)) return false;
            r->stop.request_stop();
            r->reading.wait(true);
            return true;
        },
        kApartPoll);
    if (apart.stopped()) return false;
    if (r->failure) std::rethrow_exception(r->failure);
    return true;
}

// Frees the tree of a document read apart on a thread of its own, merging
// the freed blocks a step at a time there, while the stop is asked here
// every kApartPoll. A stop leaves the thread to end alone, kept by the
// calling thread's releases.
void drain_apart(const std::shared_ptr<Reading>& reading, halt::LocalMeter& meter, std::size_t& units) {
    // Stopped or not, the caller goes on alike.
    static_cast<void>(checked::run_apart(
        [reading]() noexcept {
            halt::LocalMeter alone = text_meter({});
            Converting c{alone, 0};
            drain(reading->root, c);
        },
        [&] {
            units += text_step;
            return read_to(meter, units);
        },
        kApartPoll));
}

// What a stopped conversion has made so far at each level (a hundred MB for
// a task of many shapes) is released once the caller has its answer (see
// made_before_stop).
Converted task_table(const toml::table& t, std::size_t depth, Converting& c) {
    if (depth > max_task_depth) return std::unexpected(TooDeep{});
    json::Object o;
    o.reserve(t.size());
    for (auto&& [k, v] : t) {
        auto value = task_value(v, depth + 1, c);
        if (value.stopped()) return made_before_stop(o);
        if (value.failed()) return halt::failure_of(std::move(value));
        o.push_back(std::string(k.str()), std::move(*value));
    }
    o.sort_keys(false);
    return json::Value(std::move(o));
}

json::Value datetime(std::string text) {
    json::Object d;
    d.push_back(std::string(datetime_key), json::Value(std::move(text)));
    return json::Value(std::move(d));
}

Converted task_value(const toml::node& n, std::size_t depth, Converting& c) {
    if (c.node()) return halt::stopped;
    if (const auto* s = n.as_string()) return json::Value(s->get());
    if (const auto* i = n.as_integer()) return json::Value(i->get());
    if (const auto* f = n.as_floating_point()) return json::Value(f->get());
    if (const auto* b = n.as_boolean()) return json::Value(b->get());
    if (const auto* d = n.as_date()) return datetime(printed(d->get()));
    if (const auto* t = n.as_time()) return datetime(printed(t->get()));
    if (const auto* dt = n.as_date_time()) return datetime(printed(dt->get()));
    if (const auto* a = n.as_array()) {
        json::Array out;
        out.reserve(a->size());
        if (depth > max_task_depth) return std::unexpected(TooDeep{});
        for (const toml::node& e : *a) {
            auto value = task_value(e, depth + 1, c);
            if (value.stopped()) return made_before_stop(out);
            if (value.failed()) return halt::failure_of(std::move(value));
            out.push_back(std::move(*value));
        }
        return json::Value(std::move(out));
    }
    return task_table(*n.as_table(), depth, c);
}

// The keys of a table in document order.
std::vector<std::pair<const toml::key*, const toml::node*>> in_order(const toml::table& t) {
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    for (auto&& [k, v] : t) out.emplace_back(&k, &v);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const auto& x = a.first->source().begin;
        const auto& y = b.first->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return out;
}

// Reads the document into `root` (on a thread of its own when `reading` is
// set), counting the meter on as it reads: stopped when read apart and
// stopped (a document read here is cut short instead: see `settled`), or
// the reader's message framed at its place.
Answer<void> read_document(std::string_view text, halt::LocalMeter& meter,
                                               const std::shared_ptr<Reading>& reading, toml::table& root,
                                               Converting& converting) {
    try {
        // Through a stream, so that the reader counts the meter as it reads;
        // it then decodes exactly as from the text itself.
        if (reading) {
            std::size_t units = text.size();
            if (!read_apart(reading, meter, units)) return halt::stopped;
            converting.units = std::max(converting.units, units);
        } else {
            PolledText view(text, meter, true, text.size());
            std::istream in(&view);
            root = toml::parse(in);
        }
    } catch (const toml::parse_error& e) {
        return std::unexpected(framed_at(text, e.source(), described(text, e)));
    }
    return {};
}

// The [solver] table: its keys known, its values strings.
std::expected<SolverFile, std::string> solver_file(std::string_view text, const toml::table& t) {
    SolverFile s;
    for (auto [sk, sv] : in_order(t)) {
        if (field_index(solver_record, sk->str()) < 0)
            return std::unexpected(framed_at(text, sk->source(), unknown_field(solver_record, sk->str())));
        if (!sv->is_string())
            return std::unexpected(
                framed_at(text, sv->source(), text::fmt("invalid type: {}, expected a string", describe(*sv))));
        s.direct = sv->as_string()->get();
    }
    return s;
}

// One top-level key of the document read into `out` (its place in
// `job_fields` marked in `seen`), the task converted counting `converting`
// on.
Answer<void> job_field(std::string_view text, const toml::key& key, const toml::node& node, JobFile& out,
                       std::array<bool, job_key_count>& seen, Converting& converting) {
    const int index = field_index(job_record, key.str());
    if (index < 0) return std::unexpected(framed_at(text, key.source(), unknown_field(job_record, key.str())));
    const auto invalid = [&](std::string_view expected) {
        return std::unexpected(
            framed_at(text, node.source(), text::fmt("invalid type: {}, expected {}", describe(node), expected)));
    };
    seen[static_cast<std::size_t>(index)] = true;
    return read_job_key(static_cast<std::size_t>(index), out, [&]<class T>(T& member) -> Answer<void> {
        if constexpr (std::is_same_v<T, std::string>) {
            if (!node.is_string()) return invalid("a string");
            member = node.as_string()->get();
        } else if constexpr (std::is_same_v<T, std::optional<double>>) {
            if (const auto* i = node.as_integer()) member = static_cast<double>(i->get());
            else if (const auto* f = node.as_floating_point()) member = f->get();
            else return invalid("f64");
        } else if constexpr (std::is_same_v<T, std::optional<SolverFile>>) {
            const toml::table* t = node.as_table();
            if (!t) return invalid(struct_name(solver_record));
            TAV_TRY(s, solver_file(text, *t));
            member = std::move(*s);
        } else {
            static_assert(std::is_same_v<T, json::Value>, "a top-level member this reader reads");
            if (!node.is_table()) return invalid("a map");
            auto task = task_table(*node.as_table(), 1, converting);
            if (task.stopped()) return halt::stopped;
            if (task.failed())
                return std::unexpected(framed_at(text, node.source(),
                                                 text::fmt("the task nests deeper than {} levels", max_task_depth)));
            member = std::move(*task);
        }
        return {};
    });
}

// The record, the reader's message or stopped; freeing the document's tree,
// as this returns, asks the meter on.
Answer<JobFile> read_toml(std::string_view text, halt::LocalMeter& meter, std::size_t apart_bytes) {
    // The meter counts the key scan's bytes, then the reader's, then the
    // conversion's work.
    TAV_TRY(dots, key_dots(text, meter));
    if (dots->count > max_key_dots_per_line)
        return std::unexpected(framed(text, dots->line, 1,
                                      text::fmt("a key has more than {} dotted parts on one line",
                                                max_key_dots_per_line)));
    // A large text read with a stop is read apart, its tree then held by
    // `reading`.
    const std::shared_ptr<Reading> reading =
        meter.asker() && text.size() >= apart_bytes ? std::make_shared<Reading>(text) : nullptr;
    toml::table here;
    toml::table& root = reading ? reading->root : here;
    // The conversion's count of work, which freeing the tree goes on with.
    Converting converting{meter, 2 * text.size()};
    // The document's tree (hundreds of MB for a file of many shapes) is freed
    // asking the stop (on a thread of the reader's arena when read apart);
    // what is left of it once stopped is released after the caller has its
    // answer.
    struct Release {
        toml::table& root;
        Converting& converting;
        const std::shared_ptr<Reading>& reading;
        ~Release() {
            try {
                if (reading) {
                    if (!converting.meter.stopped() && !root.empty())
                        drain_apart(reading, converting.meter, converting.units);
                    reclaim::release_later([&]() noexcept { return reading; });
                    return;
                }
                if (!converting.meter.stopped()) drain(root, converting);
            } catch (...) {
            }
            reclaim::release_later([&] { return std::move(root); });
        }
    } release{root, converting, reading};
    TAV_TRY_VOID(read_document(text, meter, reading, root, converting));
    JobFile out;
    std::array<bool, job_key_count> seen{};
    for (auto [key, node] : in_order(root)) TAV_TRY_VOID(job_field(text, *key, *node, out, seen, converting));
    if (const auto missing = missing_job_key(seen)) return std::unexpected(framed(text, 1, 1, missing_field(*missing)));
    return out;
}

}  // namespace

Answer<JobFile> toml(std::string_view text, halt::LocalMeter& meter, std::size_t apart_bytes) {
    return settled(read_toml(text, meter, apart_bytes), meter);
}

}  // namespace run::decode

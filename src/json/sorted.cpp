// src/json/sorted.cpp — rewriting a JSON text with its keys in order, without
// building the value.
#include "json/sorted.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "checked/memory.hpp"
#include "error/try.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "json/write.hpp"
#include "reclaim/reclaim.hpp"

namespace json {

namespace {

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

// One member written as `"key":value`, at `begin` in the output.
struct Member {
    std::string key;
    std::size_t begin;
    std::size_t size;
};

// Puts the members written one after another (comma-separated) from `body`
// in key order; `members` are in written order, keys distinct.
void order_members(std::string& out, std::size_t body, std::vector<Member>& members) {
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    bool sorted = true;
    for (std::size_t i = 0; i < order.size(); ++i) sorted = sorted && order[i] == i;
    if (sorted) return;
    const std::size_t end = out.size();
    if (end - body <= sorted_copy_bytes) {
        const std::string text = out.substr(body);
        out.resize(body);
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i > 0) out += ',';
            const Member& m = members[order[i]];
            out.append(text, m.begin - body, m.size);
        }
        return;
    }
    // Selection by rotation: bring the next member in key order to place i.
    std::vector<Member> placed;
    placed.reserve(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) placed.push_back(members[order[i]]);
    std::vector<std::size_t> rank(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
    // Current sequence of members (by their rank) and their sizes.
    std::vector<std::size_t> seq(members.size());
    for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = rank[i];
    std::size_t at = body;
    char* base = out.data();
    for (std::size_t i = 0; i < seq.size(); ++i) {
        const std::size_t j = static_cast<std::size_t>(std::find(seq.begin() + static_cast<std::ptrdiff_t>(i), seq.end(), i) - seq.begin());
        if (j != i) {
            // [A , seg_j) with A = seg_i,...,seg_(j-1)  →  seg_j , A
            std::size_t sj = at;
            for (std::size_t k = i; k < j; ++k) sj += placed[seq[k]].size + 1;
            const std::size_t size = placed[i].size;
            const std::size_t stop = sj + size;
            std::rotate(base + at, base + sj, base + stop);               // seg_j A ,
            std::rotate(base + at + size, base + stop - 1, base + stop);  // seg_j , A
            std::rotate(seq.begin() + static_cast<std::ptrdiff_t>(i), seq.begin() + static_cast<std::ptrdiff_t>(j),
                        seq.begin() + static_cast<std::ptrdiff_t>(j) + 1);
        }
        at += placed[i].size + 1;
    }
}

ReadOutcome<void> render(std::string_view text, Reader& r, std::string& out, halt::LocalMeter& meter);

ReadOutcome<void> render_array(std::string_view text, Reader& r, std::string& out, halt::LocalMeter& meter) {
    TAV_TRY_VOID(r.enter());
    out += '[';
    bool first = true;
    bool any = false;
    while (true) {
        TAV_TRY(more, r.next_element(first));
        if (!*more) break;
        if (any) out += ',';
        any = true;
        TAV_TRY_VOID(render(text, r, out, meter));
    }
    TAV_TRY_VOID(r.end_array());
    r.leave();
    out += ']';
    return {};
}

// Members are written in place as they come, `"key":value` separated by
// commas; a repeated key's earlier member is cut out, then the members are
// put in key order.
ReadOutcome<void> render_object(std::string_view text, Reader& r, std::string& out, halt::LocalMeter& meter) {
    TAV_TRY_VOID(r.enter());
    out += '{';
    const std::size_t body = out.size();
    std::vector<Member> members;
    std::unordered_map<std::string, std::size_t> index;  // key → position in members
    bool first = true;
    while (true) {
        std::string key;
        TAV_TRY(more, r.next_member(first, key));
        if (!*more) break;
        if (!members.empty()) out += ',';
        const std::size_t begin = out.size();
        write_string(out, key);
        out += ':';
        TAV_TRY_VOID(render(text, r, out, meter));
        const std::size_t size = out.size() - begin;
        if (auto same = index.find(key); same != index.end()) {
            // The later value wins: drop the earlier member and its comma.
            const std::size_t k = same->second;
            const std::size_t cut = members[k].size + 1;
            out.erase(members[k].begin, cut);
            members.erase(members.begin() + static_cast<std::ptrdiff_t>(k));
            for (std::size_t t = k; t < members.size(); ++t) members[t].begin -= cut;
            for (auto& [name, position] : index)
                if (position > k) --position;
            index.erase(same);
            members.push_back(Member{key, begin - cut, size});
        } else {
            members.push_back(Member{key, begin, size});
        }
        index.emplace(std::move(key), members.size() - 1);
    }
    TAV_TRY_VOID(r.end_object());
    r.leave();
    order_members(out, body, members);
    out += '}';
    return {};
}

ReadOutcome<void> render(std::string_view text, Reader& r, std::string& out, halt::LocalMeter& meter) {
    // A stopped rendering ends here, before any place is looked for
    // (finding the line and column of a place in a line of GBs takes a
    // second).
    if (read_to(meter, r.offset())) return halt::stopped;
    const int c = r.peek();
    if (c == '[') return render_array(text, r, out, meter);
    if (c == '{') return render_object(text, r, out, meter);
    if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t start = r.offset();
        TAV_TRY(v, r.parse_number());
        const std::string_view token = text.substr(start, r.offset() - start);
        if (canonical_number(token)) out += token;
        else write(out, *v);
        return {};
    }
    TAV_TRY(v, r.parse_value());
    write(out, *v);
    return {};
}

}  // namespace

ReadOutcome<std::string> sorted_text_until(std::string_view text, const halt::Ask& until) {
    Reader reader(text);
    halt::LocalMeter meter = text_meter(until);
    std::string out;
    out.reserve(text.size());
    auto rendered = render(text, reader, out, meter);
    if (rendered.stopped()) {
        // What was rendered (GBs for a long line) is released once the
        // caller has its answer.
        reclaim::release_later([&] { return std::move(out); });
        return halt::stopped;
    }
    if (rendered.failed()) return halt::failure_of(std::move(rendered));
    TAV_TRY_VOID(reader.end());
    return out;
}

}  // namespace json

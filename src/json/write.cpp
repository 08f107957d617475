// src/json/write.cpp — compact and pretty JSON text.
#include "json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "text/text.hpp"
#include "text/utf8.hpp"

namespace json {
namespace {

using text::append_utf8_or_replacement;

// Turns a value tree into JSON text by appending to a caller's string. The public write and
// to_text functions go through write_tree, which walks containers with its own stack and leaves
// leaves to write_scalar; that in turn uses the same string, number and integer writers that are
// offered to callers directly. Numbers take a fast fixed-notation path first and fall back to
// text::num when it declines. Output is only ever appended, so text already in the string stays
// untouched.
void write_scalar(std::string& out, const Value& v, const Style& style) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; return;
        case Value::Kind::Bool: out += *v.if_bool() ? "true" : "false"; return;
        case Value::Kind::Int: write_integer(out, *v.if_int()); return;
        case Value::Kind::UInt: write_integer(out, *v.if_uint()); return;
        case Value::Kind::Float: write_number(out, *v.if_float(), style.point_on_whole); return;
        case Value::Kind::Single: write_number(out, *v.if_single(), style.point_on_whole); return;
        case Value::Kind::String: write_string(out, *v.if_string()); return;
        // Arrays and objects write nothing here; write_tree handles them before it calls this
        // function.
        default: return;
    }
}

// Containers are walked with an explicit stack so that no tree can exhaust
// the call stack. With sorted members, an object's member order is kept in
// `orders` from `order` on while the object is open.
struct Frame {
    const Value* v;
    // Index of the next child to write; once it equals the container's size, the closing bracket
    // is due.
    std::size_t next;
    std::size_t order;
};

void write_tree(std::string& out, const Value& root, int indent, const Style& style) {
    if (!root.is_array() && !root.is_object()) {
        write_scalar(out, root, style);
        return;
    }
    // One vector shared by all open objects: a nested object's indices lie after its parent's, and
    // are cut off again when it closes.
    std::vector<std::size_t> orders;
    const auto newline = [&](std::size_t depth) {
        if (indent <= 0) return;
        out.push_back('\n');
        out.append(depth * static_cast<std::size_t>(indent), ' ');
    };
    std::vector<Frame> stack;
    // Writes a scalar or an empty container completely and pushes no frame, so empty brackets
    // never get a line break between them. Anything else gets its opening bracket and a frame, and
    // the loop below writes the children.
    const auto open = [&](const Value& v) {
        if (const Array* a = v.if_array()) {
            if (a->empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
        } else if (const Object* o = v.if_object()) {
            if (o->empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
        } else {
            write_scalar(out, v, style);
            return;
        }
        std::size_t order = orders.size();
        if (const Object* o = v.if_object(); o != nullptr && style.sorted_members) {
            for (std::size_t i = 0; i < o->size(); ++i) orders.push_back(i);
            // Sorts indices instead of members, since the tree is const. The indices count from
            // the object's own first member, not from the start of the shared vector.
            std::stable_sort(orders.begin() + static_cast<std::ptrdiff_t>(order), orders.end(),
                             [o](std::size_t a, std::size_t b) { return o->at(a).key < o->at(b).key; });
        }
        stack.push_back(Frame{&v, 0, order});
    };
    open(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        // The stack includes the container itself, so its children are indented by this depth and
        // its closing bracket by one level less.
        const std::size_t depth = stack.size();
        if (const Array* a = f.v->if_array()) {
            if (f.next == a->size()) {
                newline(depth - 1);
                out.push_back(']');
                stack.pop_back();
                continue;
            }
            if (f.next > 0) out.push_back(',');
            newline(depth);
            // The position must advance before open is called: open may push a frame, and a
            // reallocation of the stack would leave f dangling.
            const Value& e = (*a)[f.next++];
            open(e);
        } else {
            const Object* o = f.v->if_object();
            if (f.next == o->size()) {
                newline(depth - 1);
                out.push_back('}');
                // Drops this object's indices so that the parent's range is again the end of the
                // vector; without sorted members the size does not change.
                orders.resize(f.order);
                stack.pop_back();
                continue;
            }
            if (f.next > 0) out.push_back(',');
            newline(depth);
            // Advanced before open for the same reason as in the array branch; f is not used after
            // that call.
            const std::size_t at = f.next++;
            // If the range starts at 3 and the second member is due, orders[4] names the stored
            // member to write.
            const Member& m = o->at(style.sorted_members ? orders[f.order + at] : at);
            write_string(out, m.key);
            out.push_back(':');
            if (indent > 0) out.push_back(' ');
            open(m.value);
        }
    }
}


}  // namespace

void write_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the longest run that needs no escaping in one go.
        std::size_t j = i;
        while (j < s.size()) {
            // Where char is signed, bytes from 0x80 up would be negative and pass for control
            // characters without this cast.
            const auto c = static_cast<unsigned char>(s[j]);
            // Bytes from 0x80 up end the run as well, because they have to pass through the UTF-8
            // check and cannot be copied blindly.
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++j;
        }
        out.append(s.data() + i, j - i);
        i = j;
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // The helper returns the position to go on from, so the increment at the end of the
            // loop must be skipped.
            i = append_utf8_or_replacement(out, s, i);
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
        ++i;
    }
    out.push_back('"');
}

// Below 2^53 (doubles) and 2^24 (floats) every integer is exact, so the
// shortest fixed-notation form that reads back is the shortest round-trip
// form written without an exponent, as text::num gives it; the fast path
// writes it straight into the output (rasters hold millions of values).
// Larger magnitudes, and small ones that need more digits than the buffer
// holds, take text::num.
template <class T>
bool append_shortest_fixed(std::string& out, T x, T limit) {
    // Written as a negated comparison so that NaN is turned away too.
    if (!(std::fabs(x) < limit)) return false;
    char buf[48];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    // A tiny value such as 1e-60 needs more than 48 characters in fixed notation. Nothing has been
    // appended at this point, so the caller can fall back cleanly.
    if (r.ec != std::errc()) return false;
    out.append(buf, r.ptr);
    return true;
}

void write_number(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (append_shortest_fixed(out, x, 9007199254740992.0)) return;
    out += text::num(x);
}

void write_number(std::string& out, float x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (append_shortest_fixed(out, x, 16777216.0f)) return;
    out += text::num(x);
}

namespace {

// ".0" after a number text that has neither a point nor an exponent (the
// plain form of a whole value).
void point_if_whole(std::string& out, std::size_t begin) {
    // Searching from begin matters: after "[1.5," a new "2" must still become "2.0" despite the
    // earlier point. A negative zero, written "-0", becomes "-0.0".
    if (out.find_first_of(".eEn", begin) == std::string::npos) out += ".0";
}

}  // namespace

void write_number(std::string& out, double x, bool point_on_whole) {
    const std::size_t begin = out.size();
    write_number(out, x);
    // Values that are not finite were written as null and must not get a fraction.
    if (point_on_whole && std::isfinite(x)) point_if_whole(out, begin);
}

void write_number(std::string& out, float x, bool point_on_whole) {
    const std::size_t begin = out.size();
    write_number(out, x);
    if (point_on_whole && std::isfinite(x)) point_if_whole(out, begin);
}

void write_integer(std::string& out, std::int64_t x) {
    // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion cannot
    // run out of room and its error code is not checked.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
}

void write_integer(std::string& out, std::uint64_t x) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
}

void write(std::string& out, const Value& v) { write_tree(out, v, 0, Style{}); }

void write(std::string& out, const Value& v, Style style) { write_tree(out, v, 0, style); }

std::string to_text(const Value& v) {
    std::string out;
    write_tree(out, v, 0, Style{});
    return out;
}

std::string to_text(const Value& v, Style style) {
    std::string out;
    write_tree(out, v, 0, style);
    return out;
}

std::string to_pretty_text(const Value& v) {
    std::string out;
    // A positive indent is what switches write_tree to line breaks and to the blank after the
    // colon; the compact functions pass 0.
    write_tree(out, v, 2, Style{});
    return out;
}

}  // namespace json

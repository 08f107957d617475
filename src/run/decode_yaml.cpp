// src/run/decode_yaml.cpp — a job document in YAML.
//
// The YAML parser's event stream (one document) is built into a small node
// graph first: an alias is a second reference to the anchored node, never a
// copy, so alias bombs cost nothing to build; anchors live in a table of this
// decoding alone. Building refuses a key repeated in one mapping, a
// recursive alias and documents beyond the size limits. The graph is then
// walked against the record description: merge keys ("<<") are resolved
// while walking, plain scalars follow the YAML 1.2 core schema, and the walk
// counts every node it visits (aliases expanded), so the decoded result is
// bounded too. Every refusal is shown with a window of the source lines.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <streambuf>
#include <istream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "error/try.hpp"
#include "run/decode.hpp"
#include "run/task.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace run::decode {
namespace {

// Limits of one decoding.
constexpr std::size_t max_input_bytes = 16u << 20;
// Applied twice: the builder limits the containers open at once in the source, and the walker
// limits depth again, because an alias can hang an already deep node under another deep one.
constexpr std::size_t max_depth = 128;
// Counts nodes built from the text. An alias builds none, so this alone does not limit the decoded
// result; the walk has its own, larger limit for that.
constexpr std::size_t max_nodes = 1000000;
constexpr std::size_t max_anchors = 100000;
constexpr std::size_t max_aliases = 100000;
constexpr std::size_t max_expanded_nodes = 2000000;
// Limits how far `entries` recurses through merge sources that themselves contain merge keys.
constexpr std::size_t max_merge_depth = 64;

// Shared start of the messages for exceeded limits, so the builder, the walker and the input size
// check word them alike.
constexpr std::string_view too_large = "YAML document too large or too complex: ";

struct Place {
    int line = 0;    // 0-based
    int column = 0;  // 0-based
};

// A refusal with its place, thrown while building and returned while walking.
struct Refusal {
    std::string message;
    Place at;
};

// What a node's tag says about how to read its text. Plain leaves the choice to the text itself,
// NonPlain marks quoted and block scalars, which stay strings, and Other covers tags this reader
// does not interpret.
enum class Tag : std::uint8_t { Plain, NonPlain, Str, Int, Float, Bool, Null, Seq, Map, Other };

// One vertex of the graph. The builder's deque owns the nodes and all links are plain pointers, so
// a node may hang under several parents and the graph must not outlive its builder.
struct Node {
    enum class Type : std::uint8_t { Null, Scalar, Seq, Map } type;
    Tag tag = Tag::Plain;
    // Set once a node is complete. A container is still false while its children are being read,
    // which is how `OnAlias` recognises a reference to an enclosing node.
    bool closed = false;
    Place at;
    std::string value;               // a scalar's text
    std::vector<const Node*> items;  // a sequence's elements; a mapping's keys and values alternating
};

// The parser hands over "?" for an untagged plain scalar and "!" for an untagged quoted or block
// one. Tags under the core prefix are matched by their ending, so `!!int` gives Int, while an
// unlisted ending or a foreign prefix gives Other.
Tag tag_of(const std::string& tag) {
    if (tag.empty() || tag == "?") return Tag::Plain;
    if (tag == "!") return Tag::NonPlain;
    static const std::string core = "tag:yaml.org,2002:";
    if (tag.compare(0, core.size(), core) == 0) {
        const std::string_view t = std::string_view(tag).substr(core.size());
        if (t == "str") return Tag::Str;
        if (t == "int") return Tag::Int;
        if (t == "float") return Tag::Float;
        if (t == "bool") return Tag::Bool;
        if (t == "null") return Tag::Null;
        if (t == "seq") return Tag::Seq;
        if (t == "map") return Tag::Map;
    }
    return Tag::Other;
}

// A null mark becomes the start of the text, so `render` has a line to show even when no place is
// known.
Place place(const YAML::Mark& m) { return m.is_null() ? Place{} : Place{m.line, m.column}; }

// Folds only the ASCII letters and ignores the locale; other bytes have to match exactly.
bool equal_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Strips spaces and tabs only, so a line break inside a quoted scalar stays. The result is a view
// into the argument and lives only as long as it does.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The text a key stands for (duplicate checks, record keys, table keys).
std::string_view key_text(const Node& k) { return k.type == Node::Type::Scalar ? std::string_view(k.value) : ""; }

// The tag test makes a quoted "<<" an ordinary key; only the untagged plain form merges.
bool is_merge_key(const Node& k) { return k.type == Node::Type::Scalar && k.tag == Tag::Plain && k.value == "<<"; }

// Whether a node stands for null: an empty or "~" value, "null" in any
// letter case, or anything tagged !!null.
bool is_null(const Node& n) {
    // The parser may report a null as its own event or as a scalar, so both forms are handled. The
    // order below matters: `!!null` wins whatever the text is, and any other explicit tag or
    // quoting, as in `"null"`, stops the text from being read as null.
    if (n.type == Node::Type::Null) return true;
    if (n.type != Node::Type::Scalar) return false;
    if (n.tag == Tag::Null) return true;
    if (n.tag != Tag::Plain) return false;
    return n.value.empty() || n.value == "~" || equal_ci(n.value, "null");
}

// Turns parser events into nodes. Containers go on `stack_` when they start and leave it when they
// end; each finished scalar, alias or newly opened container is attached to the container on top,
// or becomes the root if none is open. Refusals are thrown, which ends the parse at once.
class Builder : public YAML::EventHandler {
public:
    const Node* root = nullptr;
    int documents = 0;
    // Raised by `read_yaml` once the first document is decoded. From then on the start of another
    // document throws before any of its nodes can join the graph.
    bool refuse_documents = false;

    void OnDocumentStart(const YAML::Mark& mark) override {
        ++documents;
        if (refuse_documents)
            throw Refusal{"multiple YAML documents detected; a job document holds exactly one", place(mark)};
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        Node& n = make(Node::Type::Null, Tag::Plain, mark);
        n.closed = true;
        finish(n, anchor);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // Aliases have their own counter because they add a pointer to a parent's items but no
        // node, so the node limit would not notice them.
        if (++aliases_ > max_aliases) throw Refusal{limit("more than {} aliases", max_aliases), place(mark)};
        const auto it = anchors_.find(anchor);
        if (it == anchors_.end()) throw Refusal{"the referenced anchor is not defined", place(mark)};
        // With this refusal no node can contain itself, so the graph has no cycles and the
        // walker's recursion ends.
        if (!it->second->closed)
            throw Refusal{"an alias refers to the node that holds it, which would repeat without end", place(mark)};
        attach(*it->second, mark);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        Node& n = make(Node::Type::Scalar, tag_of(tag), mark);
        n.value = value;
        n.closed = true;
        finish(n, anchor);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(make(Node::Type::Seq, tag_of(tag), mark), anchor, mark);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(make(Node::Type::Map, tag_of(tag), mark), anchor, mark);
    }
    void OnMapEnd() override {
        Node& m = *stack_.back();
        // Has to run at the end event, when all keys are present, and before `close` takes the
        // mapping off the stack.
        check_duplicates(m);
        close();
    }

private:
    static std::string limit(std::string_view what, std::size_t n) {
        return std::string(too_large) + text::fmt(what, n);
    }

    Node& make(Node::Type type, Tag tag, const YAML::Mark& mark) {
        if (nodes_.size() >= max_nodes) throw Refusal{limit("more than {} nodes", max_nodes), place(mark)};
        // The place stored here is where the node is written. A later refusal about a node reached
        // through an alias therefore points at the anchored text, not at the alias.
        nodes_.push_back(Node{type, tag, false, place(mark), {}, {}});
        return nodes_.back();
    }
    void attach(const Node& n, const YAML::Mark&) {
        if (stack_.empty()) {
            // Only the first node attached with nothing open becomes the root.
            if (!root) root = &n;
        } else {
            stack_.back()->items.push_back(&n);
        }
    }
    void remember(Node& n, YAML::anchor_t anchor, const YAML::Mark& mark) {
        // The parser uses 0 for a node without an anchor.
        if (anchor == 0) return;
        if (anchors_.size() >= max_anchors) throw Refusal{limit("more than {} anchors", max_anchors), place(mark)};
        anchors_[anchor] = &n;
    }
    void finish(Node& n, YAML::anchor_t anchor) {
        remember(n, anchor, YAML::Mark());
        attach(n, YAML::Mark());
    }
    void open(Node& n, YAML::anchor_t anchor, const YAML::Mark& mark) {
        if (stack_.size() + 1 > max_depth)
            throw Refusal{limit("nesting deeper than {} levels", max_depth), place(mark)};
        // The anchor is recorded while the container is still open, so an alias inside it is found
        // and refused as recursive instead of being reported as undefined.
        remember(n, anchor, mark);
        attach(n, mark);
        stack_.push_back(&n);
    }
    void close() {
        stack_.back()->closed = true;
        stack_.pop_back();
    }
    // Keys are compared by text alone, so `1` and `"1"` count as the same key, as do a null key
    // and an empty string. Two "<<" keys in one mapping are refused too; several sources belong in
    // one sequence. The refusal points at the later key.
    static void check_duplicates(const Node& m) {
        const std::size_t n = m.items.size() / 2;
        const auto refuse = [&](const Node& k) {
            throw Refusal{text::fmt("duplicate mapping key: {}", text::quoted(key_text(k))), k.at};
        };
        // Small mappings are compared pairwise, at most 120 comparisons for 16 keys, which avoids
        // building a hash set for each of them.
        if (n <= 16) {
            for (std::size_t i = 1; i < n; ++i) {
                const Node& k = *m.items[2 * i];
                // Sequence and mapping keys are left out because `key_text` gives the same empty
                // text for all of them, so two different ones would look like duplicates.
                if (k.type != Node::Type::Scalar && k.type != Node::Type::Null) continue;
                for (std::size_t j = 0; j < i; ++j) {
                    const Node& e = *m.items[2 * j];
                    if ((e.type == Node::Type::Scalar || e.type == Node::Type::Null) && key_text(e) == key_text(k))
                        refuse(k);
                }
            }
            return;
        }
        // The views point into the nodes' own strings, which do not change or move while the set
        // exists.
        std::unordered_set<std::string_view> seen;
        for (std::size_t i = 0; i < n; ++i) {
            const Node& k = *m.items[2 * i];
            if (k.type != Node::Type::Scalar && k.type != Node::Type::Null) continue;
            if (!seen.insert(key_text(k)).second) refuse(k);
        }
    }

    // A deque, because `push_back` keeps references to existing elements valid. The stack, the
    // anchor table and the items of every container hold raw pointers into it, which a growing
    // vector would leave dangling.
    std::deque<Node> nodes_;
    std::vector<Node*> stack_;
    std::unordered_map<YAML::anchor_t, Node*> anchors_;
    std::size_t aliases_ = 0;
};

template <class T>
using Walk = std::expected<T, Refusal>;

// Builds the error for a failed walk step, placed at the node it concerns. The walker returns
// refusals, whereas the builder throws them; `read_yaml` renders both the same way.
std::unexpected<Refusal> refuse(std::string message, const Node& at) {
    return std::unexpected(Refusal{std::move(message), at.at});
}

// One decoding's walk over the graph.
class Walker {
public:
    // The key/value pairs of a mapping: its own (merge keys left out), then
    // those of its merge sources in order, skipping keys it already has.
    Walk<std::vector<std::pair<const Node*, const Node*>>> entries(const Node& map, std::size_t merge_depth = 0) {
        // The mapping asked for is level 0 and each merge source is one level deeper, so 64 nested
        // levels pass and the 65th is refused.
        if (merge_depth > max_merge_depth)
            return refuse(std::string(too_large) + text::fmt("merge keys nested deeper than {}", max_merge_depth), map);
        // Own pairs and merge sources are collected separately, so the mapping's own keys win
        // wherever "<<" stands among them.
        std::vector<std::pair<const Node*, const Node*>> own;
        std::vector<const Node*> sources;
        for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
            const Node* k = map.items[i];
            const Node* v = map.items[i + 1];
            if (!is_merge_key(*k)) {
                own.emplace_back(k, v);
                continue;
            }
            if (v->type == Node::Type::Map) {
                sources.push_back(v);
            } else if (v->type == Node::Type::Seq) {
                for (const Node* s : v->items) {
                    if (s->type != Node::Type::Map)
                        return refuse("a merge key's sequence may hold only mappings", *s);
                    sources.push_back(s);
                }
            } else {
                return refuse("a merge key needs a mapping or a sequence of mappings", *v);
            }
        }
        if (sources.empty()) return own;
        std::unordered_set<std::string_view> have;
        for (const auto& [k, v] : own) have.insert(key_text(*k));
        // Earlier sources win over later ones. With own `a: 1` and sources `{a: 2, b: 3}` and `{b:
        // 4}`, the result is `a: 1, b: 3`, merged pairs following the own ones.
        for (const Node* s : sources) {
            // The source is resolved first, so its own merge keys are already expanded and its
            // overrides applied.
            TAV_TRY(more, entries(*s, merge_depth + 1));
            for (const auto& [k, v] : *more) {
                // Charged before the key is looked up, so a pair that is then dropped as already
                // present still counts, and a pair passing through several merge levels is charged
                // at each.
                TAV_TRY_VOID(count(*k));
                if (have.insert(key_text(*k)).second) own.emplace_back(k, v);
            }
        }
        return own;
    }

    // Counts one visited node against the expansion limit.
    Walk<void> count(const Node& n) {
        // The counter runs over the whole decoding and is never reset. A node reached through ten
        // aliases is counted ten times, which bounds the output of a small text whose aliases
        // multiply.
        if (++visited_ > max_expanded_nodes)
            return refuse(std::string(too_large) +
                              text::fmt("more than {} nodes once aliases are expanded", max_expanded_nodes),
                          n);
        return {};
    }

    // Converts one node and, through `table` and itself, everything below it. Counting and the
    // depth check come before any conversion, so an expansion that is too large stops before its
    // values are built.
    Walk<json::Value> task_value(const Node& n, std::size_t depth) {
        TAV_TRY_VOID(count(n));
        if (depth > max_depth)
            return refuse(std::string(too_large) + text::fmt("nesting deeper than {} levels", max_depth), n);
        // Null is refused at any depth, inside sequences and tables alike; this also means only
        // mappings reach the default case below.
        if (is_null(n)) return refuse("invalid type: unit value, expected any valid TOML value", n);
        switch (n.type) {
            case Node::Type::Scalar: return scalar(n);
            case Node::Type::Seq: {
                json::Array a;
                a.reserve(n.items.size());
                for (const Node* e : n.items) {
                    TAV_TRY(v, task_value(*e, depth + 1));
                    a.push_back(std::move(*v));
                }
                return json::Value(std::move(a));
            }
            default: return table(n, depth, false);
        }
    }

    // `top` is true only for the mapping held directly by a top-level member. There a date-time
    // key is treated like any other key; in nested tables it marks the whole mapping as a
    // date-time.
    Walk<json::Value> table(const Node& map, std::size_t depth, bool top) {
        // Works on the merged list, so the date-time test below also sees keys that came in
        // through "<<".
        TAV_TRY(list, entries(map));
        json::Object o;
        o.reserve(list->size());
        for (std::size_t i = 0; i < list->size(); ++i) {
            const auto [k, v] = (*list)[i];
            if (k->type == Node::Type::Seq || k->type == Node::Type::Map)
                return refuse(text::fmt("invalid type: {}, expected a string",
                                        k->type == Node::Type::Seq ? "sequence" : "map"),
                              *k);
            if (!top && i == 0 && key_text(*k) == datetime_key) {
                // Reaching this with a size other than 1 means at least two entries, so element 1
                // exists and the refusal can point at the first surplus key.
                if (list->size() != 1) return refuse("a date-time mapping holds only its date-time", *(*list)[1].first);
                if (v->type != Node::Type::Scalar || is_null(*v) || !is_toml_datetime(v->value))
                    return refuse("failed to parse datetime", *v);
                json::Object d;
                d.push_back(std::string(datetime_key), json::Value(v->value));
                return json::Value(std::move(d));
            }
            TAV_TRY(value, task_value(*v, depth + 1));
            // Key and value are copied out of the graph, so the result does not depend on the
            // builder's nodes.
            o.push_back(std::string(key_text(*k)), std::move(*value));
        }
        o.sort_keys(false);
        return json::Value(std::move(o));
    }

    // A scalar of the task by its tag or, untagged and plain, by the core
    // schema.
    static Walk<json::Value> scalar(const Node& n) {
        const std::string& s = n.value;
        // Explicit tags decide first. Plain scalars, and those whose tag is not handled here, go
        // on to the guesses below the switch: boolean, then number, then string.
        switch (n.tag) {
            case Tag::NonPlain:
            case Tag::Str: return json::Value(s);
            case Tag::Bool: {
                const std::string_view t = trim(s);
                if (equal_ci(t, "true")) return json::Value(true);
                if (equal_ci(t, "false")) return json::Value(false);
                return refuse(text::fmt("invalid value: {}, expected a boolean", text::quoted(s)), n);
            }
            case Tag::Int: {
                TAV_TRY(v, plain_number(n, true));
                // Catches the null that `plain_number` returns for text such as `1.5` or `abc`
                // when only integers are allowed.
                if (!v->is_integer()) return refuse(text::fmt("invalid value: {}, expected an integer", text::quoted(s)), n);
                return v;
            }
            case Tag::Float: {
                TAV_TRY(v, plain_number(n, false));
                if (v->is_null()) return refuse(text::fmt("invalid value: {}, expected a float", text::quoted(s)), n);
                // `!!float 3` comes back as the integer 3 and must become 3.0 to honour the tag.
                if (const auto* i = v->if_int()) return json::Value(static_cast<double>(*i));
                return v;
            }
            default: break;
        }
        const std::string_view t = trim(s);
        if (equal_ci(t, "true")) return json::Value(true);
        if (equal_ci(t, "false")) return json::Value(false);
        // The untrimmed text is kept if this finds no number, so surrounding blanks survive in a
        // string.
        TAV_TRY(v, plain_number(n, false));
        if (v->is_null()) return json::Value(s);  // not a number: a string
        return v;
    }

    // A plain number of the core schema: an integer (Int; refused above the
    // signed range up to 2^64 − 1, a float beyond), or a finite float.
    // Null when the text is no number at all.
    static Walk<json::Value> plain_number(const Node& n, bool integer_only) {
        const std::string_view t = trim(n.value);
        // Comes first because `.inf` and `.nan` do not fit the float pattern below and would
        // otherwise end up as strings.
        if (is_nonfinite(t)) return refuse(text::fmt("a non-finite float is not accepted here, got {}", t), n);
        if (is_integer(t)) {
            const bool negative = t[0] == '-';
            // `from_chars` takes no sign for an unsigned type, so the sign is cut off and applied
            // afterwards.
            const std::string_view digits = t[0] == '-' || t[0] == '+' ? t.substr(1) : t;
            std::uint64_t u = 0;
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
            if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
                if (!negative) {
                    // 9223372036854775807 is the largest integer accepted; 9223372036854775808
                    // still fits `u` and is refused here instead of silently losing precision as a
                    // float.
                    if (u > static_cast<std::uint64_t>(INT64_MAX)) return refuse("u64 value was too large", n);
                    return json::Value(static_cast<std::int64_t>(u));
                }
                // The negative range reaches one further than the positive. For
                // -9223372036854775808, `u` is 2^63 and `0 - u` wraps to the same bits, which are
                // the smallest signed value; negating a signed number would overflow.
                if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1) return json::Value(static_cast<std::int64_t>(0 - u));
            }
            // Reached when the digits do not fit: above 2^64 − 1, or below the signed minimum.
            // Under `!!int` that is an error; otherwise the text is read as a float below.
            if (integer_only) return refuse(text::fmt("invalid value: {}, expected an integer", text::quoted(n.value)), n);
        } else if (integer_only || !is_float(t)) {
            return json::Value();
        }
        // `strtod` needs a terminating zero, which a view into the node's text does not promise.
        const std::string copy(t);
        const double x = std::strtod(copy.c_str(), nullptr);
        // Text that looks finite can still overflow: `1e999` becomes infinity and is refused here.
        if (!std::isfinite(x)) return refuse(text::fmt("a non-finite float is not accepted here, got {}", t), n);
        return json::Value(x);
    }

    static bool is_integer(std::string_view t) {
        // A lone sign or empty text has no digits and is rejected on the next line. Leading zeros
        // are allowed, so `007` reads as decimal 7.
        std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        if (i == t.size()) return false;
        for (; i < t.size(); ++i)
            if (t[i] < '0' || t[i] > '9') return false;
        return true;
    }

    // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    static bool is_float(std::string_view t) {
        // `i` is the read position, moved by the steps below and by `digits`, which returns how
        // many digits it passed. `.5`, `1.` and `1e3` match; `.`, `1e` and `+` do not.
        std::size_t i = 0;
        const auto digits = [&] {
            const std::size_t s = i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
            return i - s;
        };
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        if (i < t.size() && t[i] == '.') {
            ++i;
            if (digits() == 0) return false;
        } else {
            if (digits() == 0) return false;
            if (i < t.size() && t[i] == '.') {
                ++i;
                digits();
            }
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
            if (digits() == 0) return false;
        }
        // The whole text must be used up: `1.2.3` stops at the second dot and is rejected.
        return i == t.size();
    }

    static bool is_nonfinite(std::string_view t) {
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
            // A sign is allowed before infinity only; `-.nan` is not matched here and a plain one
            // ends up as a string.
            return equal_ci(t.substr(1), ".inf");
        }
        return equal_ci(t, ".inf") || equal_ci(t, ".nan");
    }

    // `timeout_minutes`: a YAML 1.2 float from any scalar (non-finite values
    // included, refused later by the job's checks).
    static Walk<std::optional<double>> number(const Node& n) {
        // Null means the field is not set and gives an empty optional, unlike null in a task
        // value.
        if (is_null(n)) return std::optional<double>();
        if (n.type != Node::Type::Scalar)
            return refuse(text::fmt("invalid type: {}, expected f64", n.type == Node::Type::Seq ? "sequence" : "map"), n);
        // Quoted numbers pass, since their tag is NonPlain, but an explicit `!!str`, `!!int` or
        // `!!bool` is refused even when the text is a valid number.
        if (n.tag == Tag::Str || n.tag == Tag::Int || n.tag == Tag::Bool) return refuse("invalid floating point", n);
        const std::string_view t = trim(n.value);
        const std::string_view body = !t.empty() && (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
        // A match means `t` is not empty, so reading `t[0]` is fine.
        if (equal_ci(body, ".inf")) return std::optional<double>(t[0] == '-' ? -INFINITY : INFINITY);
        if (t.size() == body.size() && equal_ci(t, ".nan")) return std::optional<double>(NAN);
        if (!is_float(t)) return refuse("invalid floating point", n);
        const std::string copy(t);
        const double x = std::strtod(copy.c_str(), nullptr);
        // Infinity is accepted only when written out as `.inf`; a finite-looking number that
        // overflows, such as `1e999`, is an error.
        if (std::isinf(x)) return refuse("invalid floating point", n);
        return std::optional<double>(x);
    }

    // A text field: any scalar as written; null refused (or nothing when the
    // field may be left out).
    static Walk<std::optional<std::string>> string(const Node& n, bool nullable) {
        if (is_null(n)) {
            if (nullable) return std::optional<std::string>();
            return refuse("invalid type: unit value, expected a string", n);
        }
        if (n.type != Node::Type::Scalar)
            return refuse(text::fmt("invalid type: {}, expected a string", n.type == Node::Type::Seq ? "sequence" : "map"),
                          n);
        // The text is taken as written, without schema or trimming, so an unquoted `1.10` stays
        // "1.10" and `true` stays "true".
        return std::optional<std::string>(n.value);
    }

    // Reads the root mapping key by key, each into its member of `out`, and stops at the first
    // refusal. Missing keys are looked for only after all present ones were read, so an unknown
    // key or a bad value is reported first.
    Walk<JobFile> job(const Node& root) {
        JobFile out;
        // An empty document is reported as lacking the first required key. The dereference relies
        // on at least one key being required when none has been seen.
        if (is_null(root)) return refuse(missing_field(*missing_job_key({})), root);
        if (root.type != Node::Type::Map) return refuse("expected mapping start", root);
        TAV_TRY(list, entries(root));
        std::array<bool, job_key_count> seen{};
        for (const auto& [k, v] : *list) {
            TAV_TRY_VOID(count(*k));
            const std::string_view key = key_text(*k);
            // A key that is not a scalar gets -1 and is refused as unknown, since its empty text
            // says nothing about it.
            const int index = k->type == Node::Type::Scalar ? field_index(job_record, key) : -1;
            if (index < 0) return refuse(unknown_field_plain(job_record, key), *k);
            seen[static_cast<std::size_t>(index)] = true;
            TAV_TRY_VOID(job_field(static_cast<std::size_t>(index), *v, out));
        }
        if (const auto missing = missing_job_key(seen)) return refuse(missing_field(*missing), root);
        return out;
    }

    // One top-level value read into the member its key (at `index` in
    // `job_fields`) fills.
    Walk<void> job_field(std::size_t index, const Node& v, JobFile& out) {
        // The member's type picks the reader: text, number, solver mapping or free table. A member
        // of a new type fails to compile at the `static_assert` until a branch for it is added.
        return read_job_key(index, out, [&]<class T>(T& member) -> Walk<void> {
            if constexpr (std::is_same_v<T, std::string>) {
                TAV_TRY(s, string(v, false));
                // The double dereference is fine because `string` without `nullable` returns
                // either text or a refusal, never an empty optional.
                member = std::move(**s);
            } else if constexpr (std::is_same_v<T, std::optional<double>>) {
                TAV_TRY(x, number(v));
                member = *x;
            } else if constexpr (std::is_same_v<T, std::optional<SolverFile>>) {
                // A null here leaves the member as it was, as if the key were absent, though `job`
                // has already marked the key as seen.
                if (is_null(v)) return {};
                if (v.type != Node::Type::Map) return refuse("expected mapping start", v);
                TAV_TRY(sl, entries(v));
                SolverFile s;
                for (const auto& [sk, sv] : *sl) {
                    const std::string_view skey = key_text(*sk);
                    if (sk->type != Node::Type::Scalar || field_index(solver_record, skey) < 0)
                        return refuse(unknown_field_plain(solver_record, skey), *sk);
                    TAV_TRY(d, string(*sv, true));
                    s.direct = std::move(*d);
                }
                member = std::move(s);
            } else {
                static_assert(std::is_same_v<T, json::Value>, "a top-level member this reader reads");
                if (is_null(v)) return {};
                if (v.type != Node::Type::Map) return refuse("expected mapping start", v);
                // Starts at depth 1, so the values in this table are checked as depth 2.
                TAV_TRY(t, table(v, 1, true));
                member = std::move(*t);
            }
            return {};
        });
    }

private:
    std::size_t visited_ = 0;
};

// The message, the place in "<input>" and a window of up to three source
// lines ending with the offending one, a marker under the offending column.
std::string render(std::string_view text, const Refusal& r) {
    const std::size_t line = static_cast<std::size_t>(std::max(r.at.line, 0));
    const std::size_t column = static_cast<std::size_t>(std::max(r.at.column, 0));
    std::vector<std::string_view> lines;
    {
        std::size_t start = 0;
        // Splits no further than the offending line, so an early error in a large text stays cheap
        // to show. If the text has fewer lines, the loop ends at the last one and no marker is
        // drawn.
        while (lines.size() <= line) {
            const std::size_t nl = text.find('\n', start);
            if (nl == std::string_view::npos) {
                lines.push_back(text.substr(std::min(start, text.size())));
                break;
            }
            lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
    }
    std::string out = r.message;
    out += text::fmt("\n --> <input>:{}:{}\n", line + 1, column + 1);
    const std::size_t first = line >= 2 ? line - 2 : 0;
    const std::size_t width = std::to_string(line + 1).size();
    const auto gutter = [&](std::string_view label) {
        return std::string(width - label.size(), ' ') + std::string(label) + " | ";
    };
    out += std::string(width, ' ') + " |\n";
    for (std::size_t l = first; l <= line && l < lines.size(); ++l) {
        std::string_view s = lines[l];
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
        std::size_t lead = 0;
        // Long lines are cut to a window around the place.
        if (s.size() > 160) {
            // Keeps about 60 bytes before the place. With column 200 in a line of 400 bytes the
            // window starts near byte 140 and the marker lands near position 60; context lines are
            // shown from their start.
            lead = l == line && column > 60 ? column - 60 : 0;
            lead = std::min(lead, s.size());
            lead = text::utf8_start(s, lead);
            s = s.substr(lead);
            std::size_t cut = std::min<std::size_t>(s.size(), 160);
            cut = text::utf8_start(s, cut);
            s = s.substr(0, cut);
        }
        out += gutter(std::to_string(l + 1)) + std::string(s) + "\n";
        // The marker stays within the shown text (a place past the end of a
        // line, or counted in another encoding, is marked just after it).
        if (l == line)
            out += std::string(width, ' ') + " | " + std::string(std::min(column - std::min(lead, column), s.size()), ' ') + "^";
    }
    return out;
}

// The record or the reader's message; a read its meter stopped reads as the
// text cut short there.
std::expected<JobFile, std::string> read_yaml(std::string_view text, halt::LocalMeter& meter) {
    // The byte order mark is removed before anything else, so the parser's places and the lines
    // `render` cuts refer to the same text.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
    if (text.size() > max_input_bytes)
        return std::unexpected(render(
            text, Refusal{std::string(too_large) + text::fmt("more than {} bytes of input", max_input_bytes), {}}));
    PolledText view(text, meter);
    std::istream in(&view);
    // Owns every node the walker reads, so it has to live until the record is complete.
    Builder builder;
    try {
        YAML::Parser parser(in);
        // A parse that succeeds without producing a node, as for empty input, is treated like
        // missing input.
        if (!parser.HandleNextDocument(builder) || !builder.root)
            return std::unexpected(render(text, Refusal{"unexpected end of input", {}}));
        Walker walker;
        auto job = walker.job(*builder.root);
        if (!job) return std::unexpected(render(text, job.error()));
        // The rest of the input is read only after the first document decoded, so errors in that
        // document are reported before a second document or broken trailing text.
        builder.refuse_documents = true;
        if (parser.HandleNextDocument(builder))
            return std::unexpected(
                render(text, Refusal{"multiple YAML documents detected; a job document holds exactly one", {}}));
        return std::move(*job);
    } catch (const Refusal& r) {
        return std::unexpected(render(text, r));
    } catch (const YAML::Exception& e) {
        return std::unexpected(render(text, Refusal{e.msg, place(e.mark)}));
    }
}

}  // namespace

Answer<JobFile> yaml(std::string_view text, halt::LocalMeter& meter) {
    return settled(read_yaml(text, meter), meter);
}

}  // namespace run::decode

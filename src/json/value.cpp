// src/json/value.cpp — the value tree: objects, lookups, ordering.
#include "json/value.hpp"

#include <algorithm>
#include <numeric>

namespace json {

// Holds the member list behind a JSON object and the operations on whole value trees. Members sit
// in one vector, so a lookup scans it from the front, and push_back can leave equal keys behind
// that dedupe_last_wins merges afterwards. Value::sort_keys drives the ordering of a tree and
// calls Object::sort_keys with deep off, while the deep form on an object hands its member values
// back to Value::sort_keys. Pointers from find and the reference from set point into that vector,
// so appending, sorting or deduplicating may invalidate them or leave them on another member.
Object::Object() = default;
Object::~Object() = default;
Object::Object(const Object& other) = default;
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) = default;
Object& Object::operator=(Object&& other) noexcept = default;

std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
Object::const_iterator Object::begin() const { return members_.begin(); }
Object::const_iterator Object::end() const { return members_.end(); }
Object::iterator Object::begin() { return members_.begin(); }
Object::iterator Object::end() { return members_.end(); }
const Member& Object::at(std::size_t i) const { return members_.at(i); }
void Object::reserve(std::size_t n) { members_.reserve(n); }

// Among repeated keys the first one wins here, whereas dedupe_last_wins keeps the last value, so
// the two can disagree until duplicates are merged.
const Value* Object::find(std::string_view key) const {
    for (const Member& m : members_)
        if (m.key == key) return &m.value;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (Member& m : members_)
        if (m.key == key) return &m.value;
    return nullptr;
}

void Object::push_back(std::string key, Value value) { members_.push_back(Member{std::move(key), std::move(value)}); }

Value& Object::set(std::string key, Value value) {
    if (Value* v = find(key)) {
        *v = std::move(value);
        return *v;
    }
    members_.push_back(Member{std::move(key), std::move(value)});
    return members_.back().value;
}

// For a:1, b:2, a:3 the sorted indices are 0, 2, 1; the value 3 moves to index 0, index 2 is
// dropped, and a:3, b:2 remains.
void Object::dedupe_last_wins() {
    const std::size_t n = members_.size();
    if (n < 2) return;
    if (n <= 16) {
        // Small objects (nearly all): a direct scan, no allocation.
        bool dup = false;
        // At 16 members this makes at most 120 key comparisons.
        for (std::size_t i = 1; i < n && !dup; ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (members_[i].key == members_[j].key) {
                    dup = true;
                    break;
                }
        if (!dup) return;
    }
    // Indices ordered by key, then by position: a run of equal keys holds
    // every occurrence of one key in document order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stability keeps equal keys in document order, which is why the last index of a run below is
    // the last occurrence.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members_[a].key < members_[b].key; });
    std::vector<bool> drop(n, false);
    bool any = false;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && members_[order[j]].key == members_[order[i]].key) ++j;
        if (j - i > 1) {
            // First place, last value.
            members_[order[i]].value = std::move(members_[order[j - 1]].value);
            for (std::size_t k = i + 1; k < j; ++k) drop[order[k]] = true;
            any = true;
        }
        i = j;
    }
    if (!any) return;
    std::size_t w = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (drop[r]) continue;
        // The test avoids moving a member onto itself while nothing has been dropped before it.
        if (w != r) members_[w] = std::move(members_[r]);
        ++w;
    }
    members_.resize(w);
}

void Object::sort_keys(bool deep) {
    std::stable_sort(members_.begin(), members_.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    if (deep)
        for (Member& m : members_) m.value.sort_keys();
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

bool Value::is_number() const {
    const Kind k = kind();
    return k == Kind::Int || k == Kind::UInt || k == Kind::Float || k == Kind::Single;
}

std::optional<double> Value::number() const {
    switch (kind()) {
        case Kind::Int: return static_cast<double>(*if_int());
        case Kind::UInt: return static_cast<double>(*if_uint());
        case Kind::Float: return *if_float();
        case Kind::Single: return static_cast<double>(*if_single());
        default: return std::nullopt;
    }
}

const Value* Value::find(std::string_view key) const {
    const Object* o = if_object();
    return o ? o->find(key) : nullptr;
}

void Value::sort_keys() {
    // Iterative over arrays and objects so that deep trees cannot exhaust the
    // stack.
    std::vector<Value*> todo{this};
    // An object is sorted before the addresses of its members are pushed, and later steps
    // rearrange only what lies inside those members, so the stored pointers stay valid.
    while (!todo.empty()) {
        Value* v = todo.back();
        todo.pop_back();
        if (Object* o = v->if_object()) {
            o->sort_keys(false);
            for (Member& m : *o) todo.push_back(&m.value);
        } else if (Array* a = v->if_array()) {
            for (Value& e : *a) todo.push_back(&e);
        }
    }
}

// The variant compares the held alternative first, then its content; a NaN therefore makes a tree
// unequal to itself.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

}  // namespace json

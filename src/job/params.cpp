// src/job/params.cpp — resolving the parameters and expression keys of a
// task table.
#include "job/params.hpp"

#include <cmath>
#include <span>

#include "expr/parse/expr.hpp"
#include "expr/scope.hpp"
#include "halt/ask.hpp"
#include "reclaim/reclaim.hpp"
#include "run/task.hpp"
#include "text/text.hpp"

namespace job::params {
namespace {

// A table of the task: an object that is not a date-time.
json::Object* table(json::Value* v) {
    // A date-time is itself held as an object, so it has to be ruled out before if_object. Null is
    // accepted, which lets callers pass the result of a find straight in.
    if (!v || run::datetime_text(*v)) return nullptr;
    return v->if_object();
}
const json::Object* table(const json::Value* v) {
    if (!v || run::datetime_text(*v)) return nullptr;
    return v->if_object();
}

// Removes `key` from the object and gives its value, if it was there.
std::optional<json::Value> take(json::Object& o, std::string_view key) {
    // Returning early leaves the object untouched when the key is missing. Otherwise it is rebuilt
    // below, and pointers to its values taken before the call must not be used afterwards.
    if (!o.contains(key)) return std::nullopt;
    std::optional<json::Value> out;
    json::Object rest;
    rest.reserve(o.size());
    for (json::Member& m : o) {
        // Only the first match is taken, as `out` is set from then on. The other members keep
        // their order.
        if (!out && m.key == key) out = std::move(m.value);
        else rest.push_back(std::move(m.key), std::move(m.value));
    }
    o = std::move(rest);
    return out;
}

// It looks one level deep: "500 nm" and ["500 nm", 0.2] count, but a text inside a list of pairs
// doesn't, which is what pairs_hold_text is for.
bool holds_text(const json::Value& v) {
    if (v.is_string()) return true;
    if (const json::Array* a = v.if_array())
        for (const json::Value& e : *a)
            if (e.is_string()) return true;
    return false;
}

// A key of letters, digits, underscores and hyphens is written bare. Anything else is quoted, and
// so is the empty key, which TOML doesn't allow bare.
std::string toml_key(std::string_view k) {
    bool bare = !k.empty();
    for (char c : k)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            bare = false;
    return bare ? std::string(k) : text::quoted(k);
}

std::string toml_float(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    std::string s = text::num(x);
    // A whole number written without a point would read back as a TOML integer, so "2" becomes
    // "2.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// `count` values under the key, or (0) a list of [x, y] pairs.
struct ShapeKey {
    // The key whose value is an expression with a unit; its result is stored under the `um` key,
    // and an entry may give only one of the two.
    std::string_view plain;
    std::string_view um;
    std::size_t count;
};
constexpr ShapeKey rect_keys[] = {{"center", "center_um", 2}, {"size", "size_um", 2}};
constexpr ShapeKey circle_keys[] = {{"center", "center_um", 2}, {"radius", "radius_um", 1}};
constexpr ShapeKey ring_keys[] = {{"center", "center_um", 2}, {"radius", "radius_um", 1}, {"width", "width_um", 1}};
struct ShapeList {
    std::string_view list;
    std::span<const ShapeKey> keys;
};
constexpr ShapeKey polygon_keys[] = {{"points", "points_um", 0}};
// Both `changes` and resolve_shapes walk this table, so a new shape or key added here is noticed
// and resolved alike.
constexpr ShapeList shape_lists[] = {
    {"rect", rect_keys}, {"circle", circle_keys}, {"ring", ring_keys}, {"polygon", polygon_keys}};

// Whether a list of pairs holds a text in one of its pairs.
bool pairs_hold_text(const json::Value& v) {
    if (const json::Array* a = v.if_array())
        for (const json::Value& e : *a)
            if (holds_text(e)) return true;
    return false;
}

// A list of [x, y] pairs, each value evaluated as `numbers` does.
std::expected<json::Value, std::string> pair_list(const json::Value& value, const expr::Parameters& p, Want want) {
    const json::Array* a = value.if_array();
    if (!a) return std::unexpected(std::string("needs a list of [x, y] points"));
    json::Array out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        auto v = numbers((*a)[i], 2, p, want);
        // Messages nest and count from 1: a bad second coordinate in the third pair reads "point
        // 3: value 2: ...".
        if (!v) return std::unexpected(text::fmt("point {}: {}", i + 1, v.error()));
        out.push_back(std::move(*v));
    }
    return json::Value(std::move(out));
}

// One value under `want`: numbers kept as they are under NumberOrLength,
// everything else evaluated into a float.
std::expected<json::Value, std::string> single(const json::Value& v, const expr::Parameters& p, Want want) {
    // Plain numbers under a `_um` key go through untouched, so an integer stays an integer. Under
    // Length they fall through to evaluate, which refuses them for want of a unit.
    if (want.kind == Want::Kind::NumberOrLength && (v.is_integer() || v.kind() == json::Value::Kind::Float)) return v;
    TAV_TRY(x, evaluate(v, p, want));
    return json::Value(*x);
}

// Whether resolving changes the task (an object): it has parameters, a
// shape entry an expression key or a `_um` key holding a text, or a sweep
// bounds given as texts. Counts a unit per shape entry; nothing once the
// meter says to stop.
std::optional<bool> changes(const json::Object& top, halt::Meter* meter) {
    // The table's presence is enough, even when it is empty, because it must be removed from the
    // resolved task.
    if (top.contains("parameters")) return true;
    for (const ShapeList& list : shape_lists) {
        const json::Value* given = top.find(list.list);
        const json::Array* entries = given ? given->if_array() : nullptr;
        if (!entries) continue;
        for (const json::Value& element : *entries) {
            // The empty result means "stopped" and is distinct from false, so the caller must test
            // it before reading the answer.
            if (meter && meter->add(1)) return std::nullopt;
            const json::Object* entry = table(&element);
            if (!entry) continue;
            for (const ShapeKey& k : list.keys) {
                const json::Value* um = entry->find(k.um);
                // A plain key counts whatever it holds, since it has to be moved to its `_um` key
                // or reported. A `_um` key counts only when a text in it needs evaluating.
                if (entry->contains(k.plain) || (um && (k.count == 0 ? pairs_hold_text(*um) : holds_text(*um))))
                    return true;
            }
        }
    }
    if (const json::Object* sweep = table(top.find("sweep"))) {
        const json::Value* parameter = sweep->find("parameter");
        // These conditions mirror those in resolve_sweep_bounds. If that function starts to change
        // more than this reports, resolve_until would return the task unresolved.
        if (parameter && parameter->is_string())
            for (std::string_view key : {std::string_view("from"), std::string_view("to")})
                if (const json::Value* v = sweep->find(key); v && v->is_string()) return true;
    }
    return false;
}

// A copy of `v` into `out`, counting a unit per value: false once the meter
// says to stop, the part made then released once the caller has its answer.
bool copy_until(const json::Value& v, json::Value& out, halt::Meter& meter) {
    // meter.add gives true when it is time to stop, so the sense is reversed here: false from this
    // function means stopped.
    if (meter.add(1)) return false;
    if (const json::Array* a = v.if_array()) {
        json::Array made;
        made.reserve(a->size());
        for (const json::Value& e : *a) {
            json::Value x;
            // On a stop each level of the recursion hands over the list or object it was building,
            // and `out` is left unset, so no half-made copy reaches the caller.
            if (!copy_until(e, x, meter)) {
                reclaim::release_later([&]() noexcept { return std::move(made); });
                return false;
            }
            made.push_back(std::move(x));
        }
        out = json::Value(std::move(made));
    } else if (const json::Object* o = v.if_object()) {
        json::Object made;
        made.reserve(o->size());
        for (const json::Member& m : *o) {
            json::Value x;
            if (!copy_until(m.value, x, meter)) {
                reclaim::release_later([&]() noexcept { return std::move(made); });
                return false;
            }
            made.push_back(m.key, std::move(x));
        }
        out = json::Value(std::move(made));
    } else {
        out = v;
    }
    return true;
}

// Frees what `v` holds from the back, counting a unit per value: false once
// the meter says to stop, with the rest still in `v`.
bool free_until(json::Value& v, halt::Meter& meter) {
    if (json::Array* a = v.if_array()) {
        // Elements are removed only after their own contents are freed, so a stop leaves a list
        // that is shorter but still valid.
        while (!a->empty()) {
            if (!free_until(a->back(), meter)) return false;
            a->pop_back();
        }
    } else if (json::Object* o = v.if_object()) {
        // Members are hollowed out but stay in the object, and go when their owner does. After a
        // true result `v` may therefore still hold emptied members.
        for (json::Member& m : *o)
            if (!free_until(m.value, meter)) return false;
    }
    // The unit for the value itself comes after those of its contents: a list of 3 numbers counts
    // 4.
    return !meter.add(1);
}

}  // namespace

// Texts come back as they are and numbers are written out, so both can be read by the expression
// parser. Null, booleans, lists and tables give nothing, which callers report as an error.
std::optional<std::string> text(const json::Value& v) {
    if (const std::string* s = v.if_string()) return *s;
    if (const std::int64_t* i = v.if_int()) return text::fmt("{}", *i);
    if (const std::uint64_t* u = v.if_uint()) return text::fmt("{}", *u);
    if (const double* d = v.if_float()) return text::num(*d);
    return std::nullopt;
}

std::string toml_text(const json::Value& v) {
    // This comes before the switch because a date-time has the kind of an object and would
    // otherwise be printed as a table.
    if (auto t = run::datetime_text(v)) return std::string(*t);
    switch (v.kind()) {
        case json::Value::Kind::Null: return "null";
        case json::Value::Kind::Bool: return *v.if_bool() ? "true" : "false";
        case json::Value::Kind::Int: return text::fmt("{}", *v.if_int());
        case json::Value::Kind::UInt: return text::fmt("{}", *v.if_uint());
        case json::Value::Kind::Float:
        case json::Value::Kind::Single: return toml_float(*v.number());
        case json::Value::Kind::String: return text::quoted(*v.if_string());
        case json::Value::Kind::Array: {
            std::string out = "[";
            bool first = true;
            for (const json::Value& e : *v.if_array()) {
                if (!first) out += ", ";
                first = false;
                out += toml_text(e);
            }
            return out + "]";
        }
        case json::Value::Kind::Object: {
            const json::Object& o = *v.if_object();
            if (o.empty()) return "{}";
            std::string out = "{ ";
            bool first = true;
            for (const json::Member& m : o) {
                if (!first) out += ", ";
                first = false;
                out += toml_key(m.key) + " = " + toml_text(m.value);
            }
            return out + " }";
        }
    }
    return "";
}

std::expected<double, std::string> evaluate(const json::Value& value, const expr::Parameters& p, Want want) {
    // Numbers are turned to text and parsed like any expression, so one path checks both. The
    // steps are parse, refuse coordinates, check the dimension, then run.
    auto source = text(value);
    if (!source) return std::unexpected(text::fmt("must be an expression or a number, got {}", toml_text(value)));
    auto e = expr::parse::Expr::parse(*source, p.scope());
    if (!e) return std::unexpected(e.error().to_text());
    // Slots below `builtins` are the scope's coordinates. A task field isn't evaluated at any
    // position, so an expression that uses one is refused by its name.
    for (std::uint32_t slot : e->slots())
        if (slot < expr::Scope::builtins)
            return std::unexpected(text::fmt("{} is a coordinate, which this field has no value of",
                                             p.scope().entries()[slot].name));
    // The check applies only when the expression's dimension is known. Inside the switch a `break`
    // means accepted, and every refusal returns.
    if (const auto& d = e->dim()) {
        switch (want.kind) {
            case Want::Kind::Length:
                // `length` is an exponent: "500 nm" has 1, a product of two lengths has 2, and a
                // bare number has 0, which gets its own message with advice about units.
                if (d->length == 1 && d->angle == 0) break;
                if (d->is_number())
                    return std::unexpected(text::fmt(
                        "needs a length, got a number: give its unit (\"{} um\" or \"{} nm\"), or use the _um key",
                        *source, *source));
                return std::unexpected(text::fmt("needs a length, got {}", d->name()));
            case Want::Kind::NumberOrLength:
                // Both 0.5 and "500 nm" are accepted here, while an area or an angle is refused.
                if (d->angle == 0 && (d->length == 0 || d->length == 1)) break;
                return std::unexpected(text::fmt("needs a length, got {}", d->name()));
            case Want::Kind::Like:
                if (!want.like || d->is_number()) break;
                // The length exponents must agree, but angles clash only when both are present and
                // differ, so a value without an angle can stand for one that has it.
                if (d->length == want.like->length &&
                    (d->angle == 0 || want.like->angle == 0 || d->angle == want.like->angle))
                    break;
                return std::unexpected(text::fmt("needs {}, got {}", want.like->name(), d->name()));
        }
    }
    auto x = e->run(p.values(), true);
    if (!x) return std::unexpected(x.error().to_text());
    return *x;
}

std::expected<json::Value, std::string> numbers(const json::Value& value, std::size_t count,
                                                const expr::Parameters& p, Want want) {
    if (count == 1) {
        // One value and a list of one are not the same: a radius given as [0.5] is refused.
        if (value.is_array()) return std::unexpected(std::string("needs one value, not a list"));
        return single(value, p, want);
    }
    const json::Array* a = value.if_array();
    // The length must match exactly, so a size with one or three values is an error rather than
    // being padded or cut.
    if (!a || a->size() != count) return std::unexpected(text::fmt("needs a list of {} values", count));
    json::Array out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto v = single((*a)[i], p, want);
        if (!v) return std::unexpected(text::fmt("value {}: {}", i + 1, v.error()));
        out.push_back(std::move(*v));
    }
    return json::Value(std::move(out));
}

error::Result<json::Value> resolve(const json::Value& task, const std::optional<Point>& at) {
    // With no meter nothing can ask for a stop, which is what allows unstopped to turn the outcome
    // into a plain result.
    TAV_TRY(r, halt::unstopped(resolve_until(task, at, nullptr)));
    // No copy means that nothing had to change, and the task is then returned as given.
    if (r->copy) return std::move(*r->copy);
    return task;
}

bool drop_until(Resolved& resolved, const halt::Ask& until) {
    if (!resolved.copy) return true;
    // Each call starts a fresh meter on `until`, set to kItemsPerPoll, so this work isn't added to
    // the count of the resolving before it.
    halt::Meter meter(until, static_cast<double>(kItemsPerPoll));
    if (free_until(*resolved.copy, meter)) {
        resolved.copy.reset();
        return true;
    }
    // What free_until didn't reach is still in the copy and goes to the reclaimer. The reset that
    // follows empties the optional, so `resolved` holds no copy whichever way this returns.
    reclaim::release_later([&]() noexcept { return std::move(*resolved.copy); });
    resolved.copy.reset();
    return false;
}

namespace {

// The parameters of [task.parameters], or none.
error::Result<expr::Parameters> declared_parameters(const json::Value& task) {
    const json::Value* given = task.find("parameters");
    if (!given) return expr::Parameters::none();
    const json::Object* defs = table(given);
    if (!defs) return error::fail(task_error("[task.parameters] must be a table: name = \"expression\""));
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(defs->size());
    for (const json::Member* m : decode::sorted(*defs)) {
        // The modes job tests a sweep's name against these two before it looks at the parameters,
        // so a parameter with either name could never be swept.
        if (m->key == "width" || m->key == "wavelength")
            return error::fail(task_error(text::fmt(
                "[task.parameters] {}: \"{}\" is a sweep's own (the job's wavelength, or a rectangle's width): "
                "give the parameter another name",
                m->key, m->key)));
        auto t = text(m->value);
        if (!t)
            return error::fail(task_error(text::fmt(
                "[task.parameters] {}: must be an expression in a string, e.g. \"500 nm\", or a number, got {}",
                m->key, toml_text(m->value))));
        pairs.emplace_back(m->key, std::move(*t));
    }
    auto p = expr::Parameters::make(pairs);
    if (!p) {
        const expr::ParameterError& e = p.error();
        // An empty name means that the error belongs to no single parameter, so the message then
        // names only the table.
        return error::fail(task_error(e.name.empty() ? text::fmt("[task.parameters]: {}", e.message)
                                                     : text::fmt("[task.parameters] {}: {}", e.name, e.message)));
    }
    return std::move(*p);
}

// The task's parameters with the sweep point's value, when given, in place
// of its parameter's.
error::Result<expr::Parameters> parameters_at(const json::Value& task, const std::optional<Point>& at) {
    TAV_TRY(made, declared_parameters(task));
    // Without a sweep point the declared values stand as they are.
    if (!at) return std::move(*made);
    auto p = made->with(at->first, at->second);
    if (!p)
        return error::fail(task_error(text::fmt("[task.parameters] {}, at the sweep's {}: {}", p.error().name,
                                                at->second, p.error().message)));
    return std::move(*p);
}

// Evaluates the expressions of the shape entries' plain keys into their _um
// keys, and the texts of their _um keys, counting an entry in `meter` (when
// given) before each: stopped once the meter says to stop, `out` (the copy
// that `top` is in) then released once the caller has its answer.
halt::Outcome<void> resolve_shapes(json::Object& top, const expr::Parameters& params, halt::Meter* meter,
                                   json::Value& out) {
    // Once this gives true, `out` has been moved away and `top`, which lies inside it, must not be
    // touched. Without a meter it is always false.
    const auto stop_here = [&] {
        if (!meter || !meter->add(1)) return false;
        reclaim::release_later([&]() noexcept { return std::move(out); });
        return true;
    };
    for (const ShapeList& list : shape_lists) {
        json::Array* entries = top.find(list.list) ? top.find(list.list)->if_array() : nullptr;
        if (!entries) continue;
        std::size_t position = 0;
        for (json::Value& element : *entries) {
            if (stop_here()) return halt::stopped;
            // Positions count from 1 and include entries that aren't tables, so the number in a
            // message matches the entry's place in the task.
            ++position;
            json::Object* entry = table(&element);
            if (!entry) continue;
            for (const ShapeKey& k : list.keys) {
                auto fail = [&](const std::string& message) {
                    return error::fail(
                        task_error(text::fmt("[[task.{}]] #{}, {}: {}", list.list, position, k.plain, message)));
                };
                // The plain key is taken before the `_um` key is looked up, because `take`
                // rebuilds the entry and would leave an earlier pointer dangling.
                std::optional<json::Value> plain = take(*entry, k.plain);
                json::Value* um = entry->find(k.um);
                const auto values = [&](const json::Value& v, Want want) {
                    return k.count == 0 ? pair_list(v, params, want) : numbers(v, k.count, params, want);
                };
                if (plain) {
                    if (um) return fail(text::fmt("give {} or {}, not both", k.plain, k.um));
                    // A plain key needs a real length, so 0.5 without a unit is refused, while the
                    // `_um` branch below accepts both a number and a length.
                    auto v = values(*plain, Want::length());
                    if (!v) return fail(v.error());
                    entry->set(std::string(k.um), std::move(*v));
                } else if (um && (k.count == 0 ? pairs_hold_text(*um) : holds_text(*um))) {
                    auto v = values(*um, Want::number_or_length());
                    if (!v) return fail(v.error());
                    *um = std::move(*v);
                }
            }
        }
    }
    return {};
}

// Evaluates the texts of [task.sweep]'s from and to, with the dimension of
// the swept parameter.
error::Result<void> resolve_sweep_bounds(json::Object& top, const expr::Parameters& params) {
    json::Object* sweep = table(top.find("sweep"));
    if (!sweep) return {};
    const json::Value* parameter = sweep->find("parameter");
    if (!parameter || !parameter->is_string()) return {};
    const std::string& name = *parameter->if_string();
    // A name that is neither a parameter nor a built-in sweep keeps this setting, which accepts
    // any dimension; the unknown name is left for the sweep itself to refuse.
    Want want = Want::like_dim(std::nullopt);
    if (auto d = params.dim(name)) want = Want::like_dim(*d);
    else if (name == "width" || name == "wavelength") want = Want::number_or_length();
    for (std::string_view key : {std::string_view("from"), std::string_view("to")}) {
        json::Value* v = sweep->find(key);
        // Bounds given as numbers are left as they are; only texts are evaluated.
        if (!v || !v->is_string()) continue;
        auto x = evaluate(*v, params, want);
        if (!x) return error::fail(task_error(text::fmt("[task.sweep] {}: {}", key, x.error())));
        *v = json::Value(*x);
    }
    return {};
}

}  // namespace

halt::Outcome<Resolved> resolve_until(const json::Value& task, const std::optional<Point>& at, halt::Meter* meter) {
    // The parameters are read before asking whether anything changes, so a bad [task.parameters]
    // table is always reported.
    TAV_TRY(made, parameters_at(task, at));
    const expr::Parameters& params = *made;
    // The copy without the parameters, unless nothing is to change.
    Resolved resolved{&task, std::nullopt};
    if (const json::Object* given = task.if_object()) {
        const auto change = changes(*given, meter);
        if (!change) return halt::stopped;
        // `resolved` then refers to the caller's task without owning a copy, so that task must
        // outlive it.
        if (!*change) return resolved;
    }
    // `out` refers into the optional inside `resolved`, and the steps below edit that copy, never
    // the caller's task.
    json::Value& out = resolved.copy.emplace();
    if (!meter) out = task;
    else if (!copy_until(task, out, *meter)) return halt::stopped;
    json::Object* top = out.if_object();
    if (!top) return resolved;
    // The removed table is dropped, since its values are already in `params`. The resolved task
    // therefore holds no parameters, and its shapes carry only `_um` keys.
    take(*top, "parameters");
    TAV_TRY_VOID(resolve_shapes(*top, params, meter, out));
    TAV_TRY_VOID(resolve_sweep_bounds(*top, params));
    return resolved;
}

}  // namespace job::params

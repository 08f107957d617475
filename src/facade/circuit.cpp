#include "facade/circuit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <pthread.h>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "pool/pool.hpp"
#include "circuit/components/coupler.hpp"
#include "circuit/components/ring.hpp"
#include "circuit/netlist/netlist.hpp"
#include "circuit/solve/circuit.hpp"
#include "compact/model/measured.hpp"
#include "compact/touchstone/touchstone.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "reclaim/reclaim.hpp"
#include "run/record.hpp"
#include "text/text.hpp"

namespace facade::circuit {

namespace {

using json::ReadError;
using json::Reader;
template <class T>
using R = json::ReadResult<T>;
using ::circuit::ComponentPtr;
namespace wg = ::circuit::components::waveguide;

std::unexpected<ReadError> fail(ReadError e) { return std::unexpected<ReadError>(std::move(e)); }

// Bounds of a description, like those of job documents: the text, and the
// number of instances, connections and external ports it may hold.
constexpr std::size_t max_text_bytes = 16u << 20;
constexpr std::size_t max_entries = 100000;

constexpr std::string_view fields[] = {"instances", "connections", "ports"};

constexpr std::string_view kinds[] = {"waveguide",     "bend",          "phase-shifter", "coupler",
                                      "directional-coupler", "y-branch", "ring-all-pass", "ring-add-drop",
                                      "terminator",    "touchstone",    "fixed"};

std::string kind_list() {
    std::string out;
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        if (i) out += ", ";
        out += kinds[i];
    }
    return out;
}

R<void> count_check(Reader& r, std::size_t count, std::string_view what) {
    if (count > max_entries) return fail(r.error(text::fmt("more than {} {}", max_entries, what)));
    return {};
}

// An object read as its members in document order, repeats kept; each value
// read by `value`.
template <class T, class F>
R<std::vector<std::pair<std::string, T>>> ordered(Reader& r, std::string_view what, F&& value) {
    if (r.peek() != '{') return fail(r.invalid_type("an object"));
    if (auto e = r.enter(); !e) return fail(std::move(e.error()));
    std::vector<std::pair<std::string, T>> out;
    bool first = true;
    while (true) {
        auto more = r.next_key(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        std::string key;
        if (auto e = r.parse_string(key); !e) return fail(std::move(e.error()));
        if (auto e = r.expect_colon(); !e) return fail(std::move(e.error()));
        auto v = value(r);
        if (!v) return fail(std::move(v.error()));
        out.emplace_back(std::move(key), std::move(*v));
        if (auto c = count_check(r, out.size(), what); !c) return fail(std::move(c.error()));
    }
    if (auto e = r.end_object(); !e) return fail(std::move(e.error()));
    r.leave();
    return out;
}

R<json::Value> settings_value(Reader& r) {
    if (r.peek() != '{') return fail(r.invalid_type("an object"));
    return r.parse_value();
}

R<std::string> string_value(Reader& r) {
    if (r.peek() != '"') return fail(r.invalid_type("a string"));
    std::string s;
    if (auto e = r.parse_string(s); !e) return fail(std::move(e.error()));
    return s;
}

R<std::vector<std::pair<std::string, std::string>>> connection_list(Reader& r) {
    if (r.peek() != '[') return fail(r.invalid_type("a sequence"));
    if (auto e = r.enter(); !e) return fail(std::move(e.error()));
    std::vector<std::pair<std::string, std::string>> out;
    bool first = true;
    while (true) {
        auto more = r.next_element(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (r.peek() != '[') return fail(r.invalid_type("a pair of port references"));
        if (auto e = r.enter(); !e) return fail(std::move(e.error()));
        std::string ends[2];
        bool inner_first = true;
        for (std::size_t i = 0; i < 3; ++i) {
            auto m = r.next_element(inner_first);
            if (!m) return fail(std::move(m.error()));
            if (!*m) {
                if (i == 2) break;
                return fail(r.error(text::fmt("invalid length {}, expected a pair of port references", i)));
            }
            if (i == 2) return fail(r.error("invalid length 3, expected a pair of port references"));
            auto s = string_value(r);
            if (!s) return fail(std::move(s.error()));
            ends[i] = std::move(*s);
        }
        if (auto e = r.end_array(); !e) return fail(std::move(e.error()));
        r.leave();
        out.emplace_back(std::move(ends[0]), std::move(ends[1]));
        if (auto c = count_check(r, out.size(), "connections"); !c) return fail(std::move(c.error()));
    }
    if (auto e = r.end_array(); !e) return fail(std::move(e.error()));
    r.leave();
    return out;
}

R<void> field(Reader& r, std::size_t index, Data& out) {
    switch (index) {
        case 0: {
            auto v = ordered<json::Value>(r, "instances", settings_value);
            if (!v) return fail(std::move(v.error()));
            out.instances = std::move(*v);
            return {};
        }
        case 1: {
            auto v = connection_list(r);
            if (!v) return fail(std::move(v.error()));
            out.connections = std::move(*v);
            return {};
        }
        default: {
            auto v = ordered<std::string>(r, "ports", string_value);
            if (!v) return fail(std::move(v.error()));
            out.ports = std::move(*v);
            return {};
        }
    }
}

R<Data> by_keys(Reader& r) {
    Data out;
    auto e = run::record::read_by_keys(
        r, fields, [](std::size_t i) { return i != 1; }, [&](std::size_t i) { return field(r, i, out); });
    if (!e) return fail(std::move(e.error()));
    return out;
}

R<Data> by_position(Reader& r) {
    Data out;
    auto e = run::record::read_by_position(r, "Data", std::size(fields), std::size(fields),
                                           [&](std::size_t i) { return field(r, i, out); });
    if (!e) return fail(std::move(e.error()));
    return out;
}

std::string describe_mismatch(const json::Value& v, std::string_view expected) {
    return text::fmt("invalid type: {}, expected {}", Reader::describe(v), expected);
}

}  // namespace

std::expected<Data, std::string> Data::read(std::string_view text) {
    if (text.size() > max_text_bytes)
        return std::unexpected(text::fmt("the description is longer than {} bytes", max_text_bytes));
    Reader r(text);
    const int c = r.peek();
    R<Data> out = c == '{' ? by_keys(r) : c == '[' ? by_position(r) : R<Data>(fail(r.invalid_type("struct Data")));
    if (!out) return std::unexpected(out.error().to_text());
    if (auto e = r.end(); !e) return std::unexpected(e.error().to_text());
    return std::move(*out);
}

// ---- settings ----------------------------------------------------------------------

error::Error Settings::error(std::string_view message) const {
    return error::Error::invalid("netlist", text::fmt("instance {:?} ({}): {}", name, kind, message));
}

error::Result<std::optional<double>> Settings::number(std::string_view key) {
    const auto it = rest.find(std::string(key));
    if (it == rest.end()) return std::optional<double>{};
    const json::Value v = std::move(it->second);
    rest.erase(it);
    if (const auto x = v.number(); x && v.is_number()) return std::optional<double>(*x);
    return error::fail(error(text::fmt("{} must be a number, not {}", key, json::to_text(v))));
}

error::Result<std::optional<std::string>> Settings::text(std::string_view key) {
    const auto it = rest.find(std::string(key));
    if (it == rest.end()) return std::optional<std::string>{};
    json::Value v = std::move(it->second);
    rest.erase(it);
    if (const auto* s = v.if_string()) return std::optional<std::string>(*s);
    return error::fail(error(text::fmt("{} must be a string, not {}", key, json::to_text(v))));
}

namespace {

// A required number.
error::Result<double> required(Settings& s, std::string_view key) {
    TAV_TRY(v, s.number(key));
    if (!*v) return error::fail(s.error(text::fmt("needs {}", key)));
    return **v;
}

template <class T>
ComponentPtr share(T&& value) {
    return std::make_shared<const std::decay_t<T>>(std::forward<T>(value));
}

template <class T>
error::Result<ComponentPtr> shared(error::Result<T> r) {
    if (!r) return error::fail(std::move(r.error()));
    return share(std::move(*r));
}

error::Result<ComponentPtr> measured(const std::string& file, const std::string& convention) {
    TAV_TRY(ts, compact::touchstone::Touchstone::read(file));
    TAV_TRY(conjugate, parse_convention(convention));
    TAV_TRY(spectrum, ts->spectrum(*conjugate));
    std::vector<units::Wavelength> rounded;
    rounded.reserve(spectrum->wavelengths().size());
    for (const auto& w : spectrum->wavelengths()) {
        TAV_TRY(r, units::Wavelength::um(std::round(w.um() * 1e9) / 1e9));
        rounded.push_back(*r);
    }
    TAV_TRY(copy, ::circuit::Spectrum::make(spectrum->ports(), std::move(rounded), spectrum->matrices()));
    return shared(compact::model::Measured::make(*copy, std::filesystem::path(file).string()));
}

}  // namespace

error::Result<wg::Dispersion> Settings::guide(bool with_loss) {
    TAV_TRY(w, number("wavelength_um"));
    if (!*w) return error::fail(error("needs wavelength_um"));
    TAV_TRY(wavelength, units::Wavelength::um(**w));
    TAV_TRY(n, required(*this, "n_eff"));
    TAV_TRY(ng, required(*this, "n_g"));
    TAV_TRY(d, number("dispersion_ps_per_nm_km"));
    double loss = 0;
    if (with_loss) {
        TAV_TRY(l, number("loss_db_per_cm"));
        loss = l->value_or(0.0);
    }
    return wg::Dispersion{*wavelength, *n, *ng, d->value_or(0.0), loss, std::nullopt};
}

error::Result<ComponentPtr> fixed(Settings& s) {
    auto pit = s.rest.find("ports");
    if (pit == s.rest.end()) return error::fail(s.error("needs its ports"));
    const json::Value ports = std::move(pit->second);
    s.rest.erase(pit);
    std::vector<std::string> names;
    if (const auto* a = ports.if_array()) {
        for (const auto& v : *a) {
            const auto* t = v.if_string();
            if (!t)
                return error::fail(
                    s.error(text::fmt("ports must be a list of names: {}", describe_mismatch(v, "a string"))));
            names.push_back(*t);
        }
    } else {
        return error::fail(
            s.error(text::fmt("ports must be a list of names: {}", describe_mismatch(ports, "a sequence"))));
    }
    auto sit = s.rest.find("s");
    if (sit == s.rest.end()) return error::fail(s.error("needs its S-matrix, s"));
    const json::Value matrix = std::move(sit->second);
    s.rest.erase(sit);
    const auto bad = [&](std::string why) {
        return error::fail(s.error(text::fmt("s must be rows of [re, im] pairs: {}", why)));
    };
    std::vector<std::vector<::circuit::Complex>> rows;
    const auto* ra = matrix.if_array();
    if (!ra) return bad(describe_mismatch(matrix, "a sequence"));
    for (const auto& row : *ra) {
        const auto* pa = row.if_array();
        if (!pa) return bad(describe_mismatch(row, "a sequence"));
        std::vector<::circuit::Complex> values;
        for (const auto& pair : *pa) {
            const auto* two = pair.if_array();
            if (!two) return bad(describe_mismatch(pair, "a sequence"));
            if (two->size() != 2) return bad(text::fmt("invalid length {}, expected an array of two numbers", two->size()));
            double part[2];
            for (std::size_t i = 0; i < 2; ++i) {
                const auto x = (*two)[i].number();
                if (!x || !(*two)[i].is_number()) return bad(describe_mismatch((*two)[i], "f64"));
                part[i] = *x;
            }
            values.emplace_back(part[0], part[1]);
        }
        rows.push_back(std::move(values));
    }
    TAV_TRY(m, ::circuit::SMatrix::from_rows(std::move(rows)));
    return shared(::circuit::Fixed::make("fixed", names, std::move(*m)));
}

error::Result<ComponentPtr> Settings::build() {
    namespace cc = ::circuit::components;
    if (kind == "waveguide") {
        TAV_TRY(g, guide(false));
        return share(wg::Waveguide::make(*g));
    }
    if (kind == "bend") {
        TAV_TRY(r, required(*this, "radius_um"));
        TAV_TRY(g, guide(true));
        return shared(wg::Bend::make(*g, *r));
    }
    if (kind == "phase-shifter") return share(wg::PhaseShifter::make());
    if (kind == "coupler") {
        TAV_TRY(x, number("excess_loss_db"));
        auto c = cc::coupler::Coupler::make();
        if (!*x) return share(std::move(c));
        return shared(cc::coupler::Coupler::with_excess_loss(std::move(c), **x));
    }
    if (kind == "directional-coupler") {
        TAV_TRY(k, required(*this, "coupling_per_um"));
        TAV_TRY(g, guide(true));
        const double dn = *k * g->wavelength.um() / 3.141592653589793;
        wg::Dispersion even = *g, odd = *g;
        even.effective_index += dn / 2;
        even.group_index += dn / 2;
        odd.effective_index -= dn / 2;
        odd.group_index -= dn / 2;
        return shared(cc::coupler::DirectionalCoupler::make({even, odd}));
    }
    if (kind == "y-branch") return share(cc::splitter::YBranch::make());
    if (kind == "ring-all-pass" || kind == "ring-add-drop") {
        TAV_TRY(g, guide(true));
        const auto finish = [&](auto made) -> error::Result<ComponentPtr> {
            if (!made) return error::fail(std::move(made.error()));
            TAV_TRY(loss, number("round_trip_loss_db"));
            if (!*loss) return share(std::move(*made));
            using T = std::decay_t<decltype(*made)>;
            return shared(T::with_round_trip_loss(std::move(*made), **loss));
        };
        if (kind == "ring-all-pass") return finish(cc::ring::AllPassRing::make(*g));
        return finish(cc::ring::AddDropRing::make(*g));
    }
    if (kind == "terminator") {
        const std::string names[] = {"o1"};
        return shared(::circuit::Fixed::make("terminator", names, ::circuit::SMatrix::zeros(1)));
    }
    if (kind == "touchstone") {
        TAV_TRY(file, text("file"));
        if (!*file) return error::fail(error("needs its file"));
        TAV_TRY(convention, text("convention"));
        if (!*convention) return error::fail(error("needs its file's convention, \"physics\" or \"engineering\""));
        auto made = measured(**file, **convention);
        if (!made) return error::fail(::circuit::in_instance(std::move(made.error()), name));
        return made;
    }
    if (kind == "fixed") return fixed(*this);
    return error::fail(error(text::fmt("no kind {:?}; the kinds are {}", kind, kind_list())));
}

// ---- the spectrum -----------------------------------------------------------------

error::Result<void> check_wavelengths(std::size_t count) {
    if (count > facade::max_spectrum_values)
        return error::invalid("circuit", text::fmt("{} wavelengths are more than the {} S-matrix values that one "
                                                   "spectrum holds",
                                                   count, facade::max_spectrum_values));
    return {};
}

error::Result<facade::Spectrum> circuit_spectrum(std::string_view description, std::span<const double> wavelengths) {
    return halt::unstopped(circuit_spectrum(description, wavelengths, run::Stop::make()));
}

namespace {

// The memory a spectrum holds at its peak: the flat matrices the solves
// write into, the wavelengths, one task's buffers and pivoting
// factorization on every thread that runs one, and the circuit's analyses
// when a solve may have to make them.
std::optional<std::size_t> spectrum_bytes(const ::circuit::solve::Circuit& c, std::size_t wavelengths) {
    const std::size_t e = c.ports().size();
    const std::size_t tasks = (wavelengths + c.wavelengths_per_task() - 1) / c.wavelengths_per_task();
    const auto result = checked::product<std::size_t>(wavelengths, e * e * 16 + 16);
    // Each task's buffers, and its pivoting factorization when it may make
    // one; and on each thread that runs tasks, its allocator arena, which
    // grows by at least its top pad (128 KiB) when the thread first
    // allocates.
    constexpr std::size_t arena_pad = std::size_t{128} << 10;
    const auto per_task = checked::add(c.task_bytes(), c.pivoted_bytes());
    const auto buffers =
        checked::mul(std::min(tasks, std::max<std::size_t>(pool::threads(), 1)),
                     (per_task ? checked::add<std::size_t>(*per_task, arena_pad) : std::nullopt)
                         .value_or(SIZE_MAX));
    if (!result || !buffers) return std::nullopt;
    const auto both = checked::add(*result, *buffers);
    return both ? checked::add(*both, c.analysis_bytes()) : std::nullopt;
}

}  // namespace

// ---- kept circuits ----------------------------------------------------------------

namespace {

// A kept circuit's bytes: its record, description and circuit.
std::size_t counted(std::size_t description, const ::circuit::solve::Circuit& c) {
    constexpr std::size_t record = 128;
    return checked::add(description + record, c.held_bytes()).value_or(SIZE_MAX);
}

}  // namespace

Kept::Kept() : Kept(Limits{}) {}

std::shared_ptr<const ::circuit::solve::Circuit> Kept::find(std::string_view description) {
    const std::size_t hash = std::hash<std::string_view>{}(description);
    const std::lock_guard<std::mutex> lock(mutex_);
    trim_locked();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->hash != hash || it->description != description) continue;
        entries_.splice(entries_.begin(), entries_, it);
        return it->circuit;
    }
    return nullptr;
}

void Kept::keep(std::string_view description, std::shared_ptr<const ::circuit::solve::Circuit> circuit) {
    if (!circuit || counted(description.size(), *circuit) > limits_.bytes || limits_.entries == 0) return;
    // Built outside the lock; without memory for it, nothing is kept.
    std::list<Entry> made;
    try {
        made.push_back(Entry{std::hash<std::string_view>{}(description), std::string(description), std::move(circuit)});
    } catch (...) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->hash == made.front().hash && it->description == made.front().description) {
            // Kept meanwhile by another call: the first one stays.
            entries_.splice(entries_.begin(), entries_, it);
            trim_locked();
            return;
        }
    entries_.splice(entries_.begin(), made);
    trim_locked();
}

void Kept::trim() {
    const std::lock_guard<std::mutex> lock(mutex_);
    trim_locked();
}

void Kept::trim_locked() {
    // The most recently used that fit stay; from the first that does not
    // on, the least recently used go (freed here: kept circuits are small).
    std::size_t total = 0, count = 0;
    auto it = entries_.begin();
    for (; it != entries_.end() && count < limits_.entries; ++it, ++count) {
        const auto sum = checked::add(total, counted(it->description.size(), *it->circuit));
        if (!sum || *sum > limits_.bytes) break;
        total = *sum;
    }
    entries_.erase(it, entries_.end());
    bytes_ = total;
}

void Kept::make_room(std::uint64_t needed, std::uint64_t machine, const ::circuit::solve::Circuit* in_use) {
    std::list<Entry> dropped;  // freed once the lock is left
    const std::lock_guard<std::mutex> lock(mutex_);
    trim_locked();
    std::optional<std::uint64_t> total = needed;
    for (const Entry& e : entries_)
        if (total && e.circuit.get() != in_use) total = checked::add<std::uint64_t>(*total, counted(e.description.size(), *e.circuit));
    if (total && checked::fits(*total, machine)) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto next = std::next(it);
        if (it->circuit.get() != in_use) dropped.splice(dropped.end(), entries_, it);
        it = next;
    }
    trim_locked();
}

std::size_t Kept::size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::size_t Kept::bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

Kept& Kept::process() {
    static Kept* const kept = [] {
        auto* made = new Kept();
        ::pthread_atfork(&Kept::before_fork, &Kept::after_fork_in_parent, &Kept::after_fork_in_child);
        checked::set_keeper([](std::uint64_t needed, std::uint64_t machine) noexcept {
            try {
                process().make_room(needed, machine, nullptr);
            } catch (...) {
                // A lock that cannot be taken: nothing is dropped.
            }
        });
        return made;
    }();
    return *kept;
}

// Held across a fork, so that the child's copy of the list is whole.
void Kept::before_fork() noexcept { process().mutex_.lock(); }
void Kept::after_fork_in_parent() noexcept { process().mutex_.unlock(); }
void Kept::after_fork_in_child() noexcept {
    // A thread of the parent may have held a kept circuit's own lock (an
    // analysis made on first use): the child never touches them again.
    Kept& k = process();
    k.inherited_.splice(k.inherited_.end(), k.entries_);
    k.bytes_ = 0;
    k.mutex_.unlock();
}

// ---- compiling ----------------------------------------------------------------------

namespace {

// The checks of a compiled circuit against its wavelengths: what a spectrum
// needs beside it must fit in memory. `stopping` is asked after an analysis
// made now; `given_up` ends a stopped check.
template <class Stopping, class GivenUp>
halt::Outcome<Compiled> fit_to_memory(std::shared_ptr<const ::circuit::solve::Circuit> circuit,
                                      std::vector<units::Wavelength> ws, Stopping& stopping, const halt::Ask& ask,
                                      Kept* kept, GivenUp&& given_up) {
    const ::circuit::solve::Circuit& c = *circuit;
    // The result must fit in memory before anything is computed.
    const std::size_t e = c.ports().size();
    const auto values = checked::product(ws.size(), e, e);
    if (!values || *values > facade::max_spectrum_values)
        return error::invalid("circuit", text::fmt("has {} external ports: {} wavelengths of them are more "
                                                   "S-matrix values than can be held",
                                                   e, ws.size()));
    // And so must the solves' buffers beside it: counted from the
    // analyses once made, and made now when the bound that stands for
    // them before is too large.
    auto needed = spectrum_bytes(c, ws.size());
    const std::uint64_t machine = checked::physical_memory();
    if ((!needed || !checked::fits(*needed, machine)) && c.analysis_bytes() != 0) {
        auto made = c.analyse_now(ask);
        if (stopping()) {
            reclaim::release_later([&]() noexcept { return std::move(circuit); });
            return given_up();
        }
        if (!made) return error::fail(std::move(made).error());
        needed = spectrum_bytes(c, ws.size());
    }
    // Circuits kept for later calls stay beside the spectrum unless
    // they would push it over.
    if (kept != nullptr && needed && checked::fits(*needed, machine)) kept->make_room(*needed, machine, &c);
    if (!needed || !checked::fits(*needed, machine))
        return error::invalid("circuit",
                              text::fmt("needs about {} for {} wavelengths of its {} ports on {} threads, "
                                        "more than the machine's {}",
                                        text::bytes_or_more(needed),
                                        ws.size(), c.port_count(), pool::threads(), text::bytes(machine)));
    return Compiled{std::move(circuit), std::move(ws), *values};
}

// The netlist of the document: its instances built, their values set, their
// connections made and their ports exposed, in document order; `edited` is
// asked at each edit (stopped once it says stop). `reads_files`: whether the
// circuit depends on files besides its description.
template <class Edited>
halt::Outcome<void> build_netlist(Data& data, ::circuit::netlist::Netlist& netlist, Edited& edited,
                                  bool& reads_files) {
    netlist.reserve(data.instances.size(), data.connections.size());
    struct Pending {
        std::size_t instance;
        std::string parameter;
        double value;
    };
    std::vector<Pending> pending;
    for (auto& [name, value] : data.instances) {
        if (edited()) return halt::stopped;
        json::Object* object = value.if_object();
        TAV_ASSERT(object != nullptr, "instance settings are objects");
        Settings s;
        s.name = name;
        for (auto& m : *object) s.rest.insert_or_assign(std::move(m.key), std::move(m.value));
        const auto kind = s.rest.find("kind");
        if (kind == s.rest.end() || !kind->second.is_string())
            return error::invalid("netlist", text::fmt("instance {:?} needs its kind, one of {}", name, kind_list()));
        s.kind = *kind->second.if_string();
        s.rest.erase(kind);
        reads_files = reads_files || s.kind == "touchstone";
        TAV_TRY(component, s.build());
        for (const auto& [key, v] : s.rest) {
            if (!v.is_number())
                return error::fail(
                    s.error(text::fmt("the value of {} must be a number, not {}", key, json::to_text(v))));
            pending.push_back(Pending{netlist.instances().size(), key, *v.number()});
        }
        TAV_TRY_VOID(netlist.add(name, std::move(*component)));
    }
    for (const auto& p : pending) {
        if (edited()) return halt::stopped;
        TAV_TRY_VOID(netlist.set(p.instance, p.parameter, p.value));
    }
    for (const auto& [a, b] : data.connections) {
        if (edited()) return halt::stopped;
        TAV_TRY_VOID(netlist.connect(a, b));
    }
    for (const auto& [name, target] : data.ports) {
        if (edited()) return halt::stopped;
        TAV_TRY_VOID(netlist.expose(name, target));
    }
    return {};
}

}  // namespace

halt::Outcome<Compiled> compile(std::string_view description, std::span<const double> wavelengths,
                                const run::Stop& stop, std::size_t questions, Kept* kept) {
    using Out = halt::Outcome<Compiled>;
    using ::circuit::solve::Circuit;
    std::size_t asked = 0;
    const auto stopping = [&] { return asked++ >= questions || stop.reason().has_value(); };
    if (kept != nullptr) {
        if (auto circuit = kept->find(description)) {
            // Asked as a fresh compile asks once it has read the description.
            if (stopping()) return halt::stopped;
            TAV_TRY(each, units::Wavelength::um_each(wavelengths));
            const halt::Ask ask(stopping);
            return fit_to_memory(std::move(circuit), std::move(*each), stopping, ask, kept,
                                 [] { return Out(halt::stopped); });
        }
    }
    // Edits between two questions: a few microseconds each.
    constexpr std::size_t edits_per_question = 1024;
    std::size_t edits = 0;
    const auto edited = [&] { return ++edits % edits_per_question == 0 && stopping(); };
    auto data = Data::read(description);
    if (!data) return error::fail(error::Error::parse("netlist", std::move(data.error())));
    ::circuit::netlist::Netlist netlist;
    // A stopped compile leaves the document and the netlist to be freed
    // after its caller has the answer (a large one takes tens of
    // milliseconds).
    const auto given_up = [&] {
        reclaim::release_later([&]() noexcept { return std::pair(std::move(*data), std::move(netlist)); });
        return Out(halt::stopped);
    };
    if (stopping()) return given_up();
    bool reads_files = false;
    auto built = build_netlist(*data, netlist, edited, reads_files);
    if (built.stopped()) return given_up();
    if (built.failed()) return halt::failure_of(std::move(built));
    TAV_TRY(each, units::Wavelength::um_each(wavelengths));
    std::vector<units::Wavelength> ws = std::move(*each);
    if (stopping()) return given_up();
    // The circuit takes the netlist over (it keeps its own copy otherwise).
    const halt::Ask ask(stopping);
    auto compiled = Circuit::compile_until(std::move(netlist), Circuit::Factorizer::Compiled, ask);
    if (stopping()) {
        if (compiled) reclaim::release_later([&]() noexcept { return std::move(*compiled); });
        return given_up();
    }
    if (!compiled) return error::fail(std::move(compiled).error());
    auto circuit = std::make_shared<const Circuit>(std::move(*compiled));
    if (kept != nullptr && !reads_files) kept->keep(description, circuit);
    return fit_to_memory(std::move(circuit), std::move(ws), stopping, ask, kept, given_up);
}

bool short_description(std::size_t bytes, std::size_t wavelengths) {
    // A chain of 130 guides; the wavelengths' conversion.
    return bytes <= 16 * 1024 && wavelengths <= std::size_t{1} << 18;
}

bool little(const Compiled& compiled) {
    // 2²⁵ units: 10–30 ms of one core for chains, meshes and rings, up to
    // 50 ms when the components cost more to evaluate than to combine.
    const auto work = checked::mul(compiled.wavelengths.size(), compiled.circuit->wavelength_work());
    return work && *work <= (std::size_t{1} << 25);
}

halt::Outcome<void> solve_into(const Compiled& compiled, std::span<std::complex<double>> out, const run::Stop& stop) {
    TAV_ASSERT(out.size() == compiled.values, "one value per wavelength and port pair");
    const halt::Ask stopping = stop.ask();
    auto solved = ::circuit::Spectrum::values_of(*compiled.circuit, compiled.wavelengths, compiled.circuit->values(),
                                                 out, stopping);
    if (stopping()) return halt::stopped;
    if (!solved) return error::fail(std::move(solved).error());
    return {};
}

halt::Outcome<facade::Spectrum> circuit_spectrum(std::string_view description, std::span<const double> wavelengths,
                                                 const run::Stop& stop) {
    TAV_TRY(compiled, compile(description, wavelengths, stop));
    // The solves write every S-matrix straight into the flat values handed on.
    facade::Spectrum out;
    out.s.resize(compiled->values);
    TAV_TRY_VOID(solve_into(*compiled, out.s, stop));
    for (const auto& p : compiled->circuit->ports()) out.ports.push_back(p.name);
    out.wavelengths.assign(wavelengths.begin(), wavelengths.end());
    return out;
}

}  // namespace facade::circuit

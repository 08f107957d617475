// src/facade/circuit_kinds.cpp — building each instance of a circuit
// description: its settings read, then its component made by its kind.
#include "facade/circuit_kinds.hpp"

#include <cmath>
#include <filesystem>
#include <map>

#include "circuit/components/coupler.hpp"
#include "circuit/components/ring.hpp"
#include "circuit/solve/circuit.hpp"
#include "compact/model/measured.hpp"
#include "compact/touchstone/touchstone.hpp"
#include "error/try.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

namespace facade::circuit {

namespace {

using ::circuit::ComponentPtr;
namespace cc = ::circuit::components;
namespace wg = ::circuit::components::waveguide;

// Turns one instance's settings into a component. `Settings::build` finds the kind's row in
// `table`, records it in `row` and calls the row's builder, which asks `next_key` for its keys and
// reads their values through `number`, `text` and `guide`, or straight from `rest`. Builders and
// rows are tied by position: a builder's n-th `next_key` call yields its row's n-th setting, so
// both orders must change together. A value is removed from `rest` as it is read, so what a
// builder did not ask for is still there when it returns.
std::string describe_mismatch(const json::Value& v, std::string_view expected) {
    return text::fmt("invalid type: {}, expected {}", json::Reader::describe(v), expected);
}

}  // namespace

error::Error Settings::error(std::string_view message) const {
    return error::Error::invalid("netlist", text::fmt("instance {:?} ({}): {}", name, kind, message));
}

// Three outcomes: a number, an empty optional when the key is absent, or an error. A key given as
// JSON null is present, so it is refused rather than treated as absent.
error::Result<std::optional<double>> Settings::number(std::string_view key) {
    const auto it = rest.find(std::string(key));
    if (it == rest.end()) return std::optional<double>{};
    // Moved out before the erase, which destroys the map's node: the error message below still
    // needs the value.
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
    // Two layers to unwrap: `v` is the result, `*v` the optional inside it. A wrong type has
    // already returned by the next line, so an empty optional there means only that the key is
    // missing.
    TAV_TRY(v, s.number(key));
    if (!*v) return error::fail(s.error(text::fmt("needs {}", key)));
    return **v;
}

template <class T>
ComponentPtr share(T&& value) {
    return std::make_shared<const std::decay_t<T>>(std::forward<T>(value));
}

// Lets a builder end in one line when the component's `make` can fail: the error passes through
// unchanged, a value becomes a shared pointer to const.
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
        // Rounded to nine decimals of a µm, so 1.5500000004 becomes 1.55. The matrices are passed
        // on unchanged, so the rounded list must keep their order and count.
        TAV_TRY(r, units::Wavelength::um(std::round(w.um() * 1e9) / 1e9));
        rounded.push_back(*r);
    }
    TAV_TRY(copy, ::circuit::Spectrum::make(spectrum->ports(), std::move(rounded), spectrum->matrices()));
    return shared(compact::model::Measured::make(*copy, std::filesystem::path(file).string()));
}

}  // namespace

std::string_view Settings::next_key() {
    // `row` is set by `build`, so a builder cannot be run on settings that did not pass through
    // it. Asking for more keys than the row lists trips this too.
    TAV_ASSERT(row != nullptr && taken < row->settings.size(), "a builder reads only the settings of its row");
    return row->settings[taken++];
}

error::Result<wg::Dispersion> Settings::guide(bool with_loss) {
    // Kept in a variable because each `next_key` call advances: calling it again for the message
    // would name the following setting.
    const std::string_view wavelength_key = next_key();
    TAV_TRY(w, number(wavelength_key));
    if (!*w) return error::fail(error(text::fmt("needs {}", wavelength_key)));
    TAV_TRY(wavelength, units::Wavelength::um(**w));
    TAV_TRY(n, required(*this, next_key()));
    TAV_TRY(ng, required(*this, next_key()));
    TAV_TRY(d, number(next_key()));
    double loss = 0;
    // Without the loss no fifth key is taken, as the waveguide's row has only four. A loss given
    // to a waveguide therefore stays in `rest`.
    if (with_loss) {
        TAV_TRY(l, number(next_key()));
        loss = l->value_or(0.0);
    }
    return wg::Dispersion{*wavelength, *n, *ng, d->value_or(0.0), loss, std::nullopt};
}

// ---- the builders, one per kind ----------------------------------------------------

namespace {

// A matrix given whole: its ports' names, then its rows.
error::Result<ComponentPtr> fixed(Settings& s) {
    // Both keys are taken first, in row order; the declarators run left to right, so `ports_key`
    // gets "ports" and `matrix_key` gets "s".
    const std::string_view ports_key = s.next_key(), matrix_key = s.next_key();
    auto pit = s.rest.find(std::string(ports_key));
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
    auto sit = s.rest.find(std::string(matrix_key));
    if (sit == s.rest.end()) return error::fail(s.error(text::fmt("needs its S-matrix, {}", matrix_key)));
    const json::Value matrix = std::move(sit->second);
    s.rest.erase(sit);
    // The message spells the key as "s" instead of using `matrix_key`, so renaming the setting in
    // the row means changing it here as well.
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
            // An entry is always two numbers, so a real value is written [0.5, 0]; a bare 0.5 is
            // already refused above as not a sequence.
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

error::Result<ComponentPtr> waveguide(Settings& s) {
    TAV_TRY(g, s.guide(false));
    return share(wg::Waveguide::make(*g));
}

error::Result<ComponentPtr> bend(Settings& s) {
    TAV_TRY(r, required(s, s.next_key()));
    TAV_TRY(g, s.guide(true));
    return shared(wg::Bend::make(*g, *r));
}

error::Result<ComponentPtr> phase_shifter(Settings&) { return share(wg::PhaseShifter::make()); }

error::Result<ComponentPtr> coupler(Settings& s) {
    TAV_TRY(x, s.number(s.next_key()));
    auto c = cc::coupler::Coupler::make();
    // An absent loss keeps the coupler as made; a given 0 still goes through `with_excess_loss`.
    if (!*x) return share(std::move(c));
    return shared(cc::coupler::Coupler::with_excess_loss(std::move(c), **x));
}

// Two supermodes split by Δn = κλ/π about the guide, κ the coupling.
error::Result<ComponentPtr> directional_coupler(Settings& s) {
    TAV_TRY(k, required(s, s.next_key()));
    TAV_TRY(g, s.guide(true));
    // κ is per µm and λ in µm, so Δn has no unit. With κ = 0.1 and λ = 1.55, Δn is about 0.0493,
    // and an index of 2.4 splits into about 2.4247 and 2.3753.
    const double dn = *k * g->wavelength.um() / 3.141592653589793;
    wg::Dispersion even = *g, odd = *g;
    even.effective_index += dn / 2;
    // The group index moves by the same amount as the effective index, so their difference, which
    // sets the index's slope over wavelength, is the guide's own in both modes.
    even.group_index += dn / 2;
    odd.effective_index -= dn / 2;
    odd.group_index -= dn / 2;
    return shared(cc::coupler::DirectionalCoupler::make({even, odd}));
}

error::Result<ComponentPtr> y_branch(Settings&) { return share(cc::splitter::YBranch::make()); }

// The loss setting is read only once the ring has accepted the guide.
template <class Ring>
error::Result<ComponentPtr> ring(Settings& s) {
    TAV_TRY(g, s.guide(true));
    TAV_TRY(made, Ring::make(*g));
    // `guide(true)` has taken the row's first five keys, so this is the sixth,
    // "round_trip_loss_db".
    TAV_TRY(loss, s.number(s.next_key()));
    if (!*loss) return share(std::move(*made));
    return shared(Ring::with_round_trip_loss(std::move(*made), **loss));
}

error::Result<ComponentPtr> terminator(Settings& s) {
    const std::vector<std::string> names(s.row->ports.begin(), s.row->ports.end());
    // An all-zero S-matrix sends nothing back: whatever enters the port is absorbed. Its size
    // follows the row's port list.
    return shared(::circuit::Fixed::make("terminator", names, ::circuit::SMatrix::zeros(names.size())));
}

error::Result<ComponentPtr> touchstone(Settings& s) {
    TAV_TRY(file, s.text(s.next_key()));
    if (!*file) return error::fail(s.error("needs its file"));
    TAV_TRY(convention, s.text(s.next_key()));
    if (!*convention) return error::fail(s.error("needs its file's convention, \"physics\" or \"engineering\""));
    auto made = measured(**file, **convention);
    // Errors from `measured` do not know the instance, so its name is added here.
    if (!made) return error::fail(::circuit::in_instance(std::move(made.error()), s.name));
    return made;
}

using Names = std::vector<std::string_view>;

// Must stay above `table`: both are filled at start-up in order of definition, and the rows copy
// these names.
const Names guide_settings = {"wavelength_um", "n_eff", "n_g", "dispersion_ps_per_nm_km"};

// Takes `first` by value, so `guide_settings` itself is never changed. For the bend it gives
// "radius_um", the four guide names, then "loss_db_per_cm", the order in which `bend` reads them.
Names and_then(Names first, const Names& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

const Kind table[] = {
    {"waveguide", waveguide, guide_settings, {"o1", "o2"}},
    {"bend", bend, and_then({"radius_um"}, and_then(guide_settings, {"loss_db_per_cm"})), {"o1", "o2"}},
    {"phase-shifter", phase_shifter, {}, {"o1", "o2"}},
    {"coupler", coupler, {"excess_loss_db"}, {"o1", "o2", "o3", "o4"}},
    {"directional-coupler", directional_coupler,
     and_then({"coupling_per_um"}, and_then(guide_settings, {"loss_db_per_cm"})), {"o1", "o2", "o3", "o4"}},
    {"y-branch", y_branch, {}, {"o1", "o2", "o3"}},
    {"ring-all-pass", ring<cc::ring::AllPassRing>, and_then(guide_settings, {"loss_db_per_cm", "round_trip_loss_db"}),
     {"in", "through"}},
    {"ring-add-drop", ring<cc::ring::AddDropRing>, and_then(guide_settings, {"loss_db_per_cm", "round_trip_loss_db"}),
     {"in", "through", "add", "drop"}},
    {"terminator", terminator, {}, {"o1"}},
    {"touchstone", touchstone, {"file", "convention"}, {}, true},
    {"fixed", fixed, {"ports", "s"}, {}},
};

}  // namespace

std::span<const Kind> kinds() { return table; }

// The pointer leads into the static table, so `Settings::row` may hold it for as long as the
// instance is built.
const Kind* find_kind(std::string_view name) {
    for (const Kind& k : table)
        if (k.name == name) return &k;
    return nullptr;
}

std::string kind_list() {
    std::string out;
    for (const Kind& k : table) {
        if (!out.empty()) out += ", ";
        out += k.name;
    }
    return out;
}

error::Result<ComponentPtr> Settings::build() {
    const Kind* k = find_kind(kind);
    if (k == nullptr) return error::fail(error(text::fmt("no kind {:?}; the kinds are {}", kind, kind_list())));
    // Both are set before the builder runs, since its first `next_key` call relies on them;
    // resetting `taken` makes the reading start at the row's first setting.
    row = k;
    taken = 0;
    return k->build(*this);
}

}  // namespace facade::circuit

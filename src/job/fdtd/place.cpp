// src/job/fdtd/place.cpp — placing sources and monitors on the set-up's
// grid, and planning them.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "job/fdtd/place.hpp"
#include "job/fdtd/setup.hpp"
#include "job/rules.hpp"
#include "job/visit.hpp"
#include "text/text.hpp"

namespace job::fdtd {

namespace {

std::string_view axis_name(Axis a) { return axis_letter(a); }
std::size_t ix(Axis a) { return ::fdfd::three::index(a); }
Axis axis_at(std::size_t i) { return ::fdfd::three::axis_of(i); }

error::Error fail(std::string message) { return task_error(std::move(message)); }

constexpr std::string_view mode_source_keys[] = {"normal", "at_um", "direction", "x_um", "y_um", "z_um", "polarization"};
constexpr std::string_view dipole_keys[] = {"position_um", "component"};
constexpr std::string_view plane_wave_keys[] = {"x_um", "y_um", "z_um", "direction", "polarization"};
constexpr std::string_view beam_keys[] = {"normal", "at_um", "direction", "center_um", "waist_um", "focus_um", "angle_deg", "polarization"};
constexpr std::string_view mode_monitor_keys[] = {"name", "normal", "at_um", "x_um", "y_um", "z_um", "polarization"};
constexpr std::string_view flux_keys[] = {"name", "normal", "at_um", "x_um", "y_um", "z_um"};
constexpr std::string_view flux_box_keys[] = {"name", "x_um", "y_um", "z_um"};
constexpr std::string_view field_keys[] = {"name", "wavelengths_um"};
constexpr std::string_view resonance_keys[] = {"name", "position_um", "component"};

}  // namespace

std::array<std::size_t, 2> Setup::pml(Axis axis) const {
    return std::visit(Each{[](const ::fdtd::Absorbing& e) -> std::array<std::size_t, 2> { return {e.low, e.high}; },
                           [](const ::fdtd::Periodic&) -> std::array<std::size_t, 2> { return {0, 0}; }},
                      boundaries.along(ix(axis)));
}

error::Result<std::size_t> Setup::node(Axis axis, double u, std::string_view label) const {
    const double t = nearest((u - grid.corner(axis)) / grid.step(axis));
    if (!std::isfinite(u) || !(t >= 0) || !(t <= static_cast<double>(grid.count(axis))))
        return error::fail(fail(text::fmt("{}: {} = {} um is outside the window", label, axis_name(axis), u)));
    return static_cast<std::size_t>(t);
}

error::Result<Range> Setup::cells(Axis axis, const std::optional<Pair>& w, std::string_view label) const {
    const std::size_t n = grid.count(axis);
    if (!w) return Range{0, n};
    TAV_TRY_VOID(check_window(text::fmt("{}'s {}_um", label, axis_name(axis)), *w));
    const double o = grid.corner(axis), d = grid.step(axis);
    const double a = nearest(((*w)[0] - o) / d), b = nearest(((*w)[1] - o) / d);
    if (!(a >= 0) || !(b <= static_cast<double>(n)))
        return error::fail(fail(text::fmt("{}: its {}_um, {} to {}, must lie inside the window", label, axis_name(axis),
                                          (*w)[0], (*w)[1])));
    if (b < a + 3)
        return error::fail(fail(text::fmt("{}: its {}_um, {} to {}, covers fewer than 3 cells", label, axis_name(axis),
                                          (*w)[0], (*w)[1])));
    return Range{static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
}

error::Result<std::array<Range, 2>> Setup::window(const ItemSpec& item, Axis normal, std::string_view label) const {
    if (item.window(ix(normal)))
        return error::fail(fail(text::fmt("{}: its plane is normal to {}: give at_um, and windows along the other axes",
                                          label, axis_name(normal))));
    if (!three_d && item.z_um) return error::fail(fail(text::fmt("{}: z_um is for a 3D job", label)));
    const auto [u, v] = ::fdfd::three::others(normal);
    TAV_TRY(a, cells(u, item.window(ix(u)), label));
    TAV_TRY(b, cells(v, item.window(ix(v)), label));
    return std::array<Range, 2>{*a, *b};
}

error::Result<std::array<double, 3>> Setup::position(const std::optional<std::vector<double>>& p,
                                                     std::string_view label) const {
    if (!p) return error::fail(fail(text::fmt("{}: needs position_um", label)));
    if (p->size() != (three_d ? 3u : 2u))
        return error::fail(fail(text::fmt("{}: position_um must be [x, y]{}", label, three_d ? ", z" : "")));
    std::array<double, 3> out{(*p)[0], (*p)[1], three_d ? (*p)[2] : grid.z0 + grid.dz / 2};
    for (std::size_t a = 0; a < 3; ++a) {
        const Axis axis = axis_at(a);
        const double o = grid.corner(axis), end = o + static_cast<double>(grid.count(axis)) * grid.step(axis);
        if (!std::isfinite(out[a]) || out[a] < o || out[a] > end)
            return error::fail(
                fail(text::fmt("{}: its {} = {} um is outside the window", label, axis_name(axis), out[a])));
    }
    return out;
}

error::Result<Axis> Setup::normal(const ItemSpec& item, std::string_view label, bool allow_z) const {
    if (!item.normal) return error::fail(fail(text::fmt("{}: needs a normal, \"x\" or \"y\"", label)));
    const std::string& n = *item.normal;
    const bool z_ok = allow_z && three_d;
    if (n == "x") return Axis::X;
    if (n == "y") return Axis::Y;
    if (n == "z" && z_ok) return Axis::Z;
    return error::fail(fail(text::fmt("{}: unknown normal \"{}\": x or y{}", label, n, z_ok ? " or z" : "")));
}

error::Result<bool> Setup::polarization(const ItemSpec& item, std::string_view label) const {
    if (!item.polarization) return three_d ? true : te;
    if (!three_d)
        return error::fail(fail(text::fmt("{}: a 2D job's polarization is the task's; leave it out here", label)));
    if (*item.polarization == "te") return true;
    if (*item.polarization == "tm") return false;
    return error::fail(fail(text::fmt("{}: unknown polarization \"{}\": te or tm", label, *item.polarization)));
}

error::Result<std::size_t> Setup::half_plane(Axis axis, double u, std::string_view label) const {
    const double t = nearest((u - grid.corner(axis)) / grid.step(axis) - 0.5);
    const auto [lo, hi] = pml(axis);
    const double n = static_cast<double>(grid.count(axis));
    if (!std::isfinite(u) || !(t >= static_cast<double>(lo)) || !(t + 1 + static_cast<double>(hi) <= n) ||
        !(t + 1 < n))
        return error::fail(fail(text::fmt("{}: {} = {} um is outside the window or inside its CPMLs ({} and {} cells)",
                                          label, axis_name(axis), u, lo, hi)));
    return static_cast<std::size_t>(t);
}

error::Result<std::size_t> Setup::clear_plane(Axis axis, double u, std::string_view label) const {
    if (::fdtd::periodic(boundaries.along(ix(axis))))
        return error::fail(fail(
            text::fmt("{}: a plane normal to {} needs ends along it, not periodic ones", label, axis_name(axis))));
    TAV_TRY(p, node(axis, u, label));
    const auto [lo, hi] = pml(axis);
    if (*p < lo + 6 || *p + hi + 9 > grid.count(axis))
        return error::fail(fail(text::fmt(
            "{}: its plane at {} = {} um must be at least 6 cells clear of the CPML or the window's end before it ({} "
            "cells of CPML) and 9 of those after it ({})",
            label, axis_name(axis), u, lo, hi)));
    return *p;
}

// A dipole is shared among the nodes of its component's Yee lattice: along
// an axis with ends it must lie between the first and the last of them (an
// E component sits half a step off along its own axis, an H component
// along the two others). The test is the engine's, in the same arithmetic.
error::Result<void> Setup::within_nodes(Field field, Axis component, const std::array<double, 3>& p,
                                        std::string_view label) const {
    for (std::size_t a = 0; a < 3; ++a) {
        const Axis axis = axis_at(a);
        if (::fdtd::periodic(boundaries.along(a))) continue;
        const double d = grid.step(axis);
        const double offset = (component == axis) != (field == Field::H) ? d / 2 : 0;
        const double first = grid.corner(axis) + offset;
        const double f = (p[a] - first) / d;
        const double last_node = static_cast<double>(grid.count(axis) - 1);
        if (!(f >= 0 && f <= last_node))
            return error::fail(fail(text::fmt("{}: its {} = {} um is outside the nodes of {} along {}, {} to {} um", label,
                                              axis_name(axis), p[a], component_name(field, component), axis_name(axis),
                                              first, first + last_node * d)));
    }
    return {};
}

error::Result<void> Setup::clear_of_cpml(Axis axis, double u, std::string_view label) const {
    const auto [lo, hi] = pml(axis);
    const double o = grid.corner(axis), d = grid.step(axis), n = static_cast<double>(grid.count(axis));
    const double first = o + static_cast<double>(lo) * d, last = o + (n - static_cast<double>(hi)) * d;
    if (!(u >= first && u <= last))
        return error::fail(fail(text::fmt("{}: its {} = {} um is outside the window's part clear of the CPMLs along {}, "
                                          "{} to {} um",
                                          label, axis_name(axis), u, axis_name(axis), first, last)));
    return {};
}

Cell Setup::cell_of(const std::array<double, 3>& p) const {
    Cell c{};
    for (std::size_t a = 0; a < 3; ++a) {
        const Axis axis = axis_at(a);
        const double n = static_cast<double>(grid.count(axis));
        double t = std::floor((p[a] - grid.corner(axis)) / grid.step(axis));
        if (!(t >= 0)) t = 0;
        if (t > n - 1) t = n - 1;
        c[a] = static_cast<std::size_t>(t);
    }
    return c;
}

Pair Setup::inner(std::size_t a) const {
    const Axis axis = axis_at(a);
    const double o = grid.corner(axis), d = grid.step(axis);
    const double m = static_cast<double>(margins[a]), n = static_cast<double>(grid.count(axis));
    return {o + m * d, o + (n - m) * d};
}

namespace {

// A mode source: a port mode launched across a plane normal to x or y.
error::Result<SourcePlan> mode_source(const Setup& s, const ItemSpec& item, const std::string& label) {
    TAV_TRY_VOID(item.only(label, mode_source_keys));
    TAV_TRY(n, s.normal(item, label, false));
    if (!item.at_um) return error::fail(fail(text::fmt("{}: needs at_um, its plane", label)));
    TAV_TRY(nd, s.clear_plane(*n, *item.at_um, label));
    TAV_TRY(dir, direction_of(item.direction, label));
    TAV_TRY(w, s.window(item, *n, label));
    TAV_TRY(pol, s.polarization(item, label));
    return SourcePlan{ModeSource{*w, *nd, *n, *dir, *pol}};
}

// A dipole: one field component at a point within its nodes, clear of the
// CPMLs along every axis.
error::Result<SourcePlan> dipole_source(const Setup& s, const ItemSpec& item, const std::string& label) {
    TAV_TRY_VOID(item.only(label, dipole_keys));
    TAV_TRY(p, s.position(item.position_um, label));
    if (!item.component) return error::fail(fail(text::fmt("{}: needs a component, e.g. \"Ez\"", label)));
    const auto c = component(*item.component);
    if (!c)
        return error::fail(fail(text::fmt("{}: unknown component \"{}\": Ex, Ey, Ez, Hx, Hy or Hz", label,
                                          *item.component)));
    TAV_TRY_VOID(in_polarization(s.three_d, s.te, c->first, c->second, label));
    TAV_TRY_VOID(s.within_nodes(c->first, c->second, *p, label));
    for (std::size_t a = 0; a < 3; ++a) TAV_TRY_VOID(s.clear_of_cpml(axis_at(a), (*p)[a], label));
    return SourcePlan{DipoleSource{c->first, c->second, *p, {1, 0}}};
}

// The way a plane wave travels: the axis (0 for x, 1 for y, 2 for z in
// 3-D) and the sign along it.
struct Travel {
    int along = -1;
    int sign = 0;
};

error::Result<Travel> plane_wave_travel(const Setup& s, const ItemSpec& item, const std::string& label) {
    if (!item.direction) return error::fail(fail(text::fmt("{}: needs a direction, e.g. \"+x\"", label)));
    const std::string& d = *item.direction;
    int along = -1, sign = 0;
    if (d.size() == 2 && (d[0] == '+' || d[0] == '-')) {
        sign = d[0] == '+' ? 1 : -1;
        if (d[1] == 'x') along = 0;
        else if (d[1] == 'y') along = 1;
        else if (d[1] == 'z' && s.three_d) along = 2;
    }
    if (along < 0)
        return error::fail(fail(text::fmt("{}: unknown direction \"{}\": +x, -x, +y or -y{}", label, d,
                                          s.three_d ? ", +z or -z" : "")));
    return Travel{along, sign};
}

// The plane wave's total-field box, axis by axis: whole along z in 2-D and
// along a periodic axis without a window; else the window's nodes, clear of
// the CPMLs by two cells.
error::Result<void> plane_wave_box(const Setup& s, const ItemSpec& item, const std::string& label,
                                   PlaneWaveSource& pw) {
    for (std::size_t a = 0; a < 3; ++a) {
        const Axis axis = axis_at(a);
        const std::size_t n = s.grid.count(axis);
        if (a == 2 && !s.three_d) {
            if (item.z_um) return error::fail(fail(text::fmt("{}: z_um is for a 3D job", label)));
            pw.low[a] = 0;
            pw.high[a] = n;
            continue;
        }
        const auto& w = item.window(a);
        // Along a periodic axis the box is whole when no window is given.
        if (!w && ::fdtd::periodic(s.boundaries.along(a))) {
            pw.low[a] = 0;
            pw.high[a] = n;
            continue;
        }
        if (!w)
            return error::fail(
                fail(text::fmt("{}: needs its box's {}_um, the total field inside", label, axis_name(axis))));
        TAV_TRY_VOID(check_window(text::fmt("{}'s {}_um", label, axis_name(axis)), *w));
        TAV_TRY(lo, s.node(axis, (*w)[0], label));
        TAV_TRY(hi, s.node(axis, (*w)[1], label));
        const auto [cl, ch] = s.pml(axis);
        if (*lo < cl + 2 || *hi <= *lo || *hi + ch + 2 > n)
            return error::fail(fail(text::fmt(
                "{}: its box's {}_um, {} to {}, must be clear of the CPMLs ({} and {} cells) by two cells", label,
                axis_name(axis), (*w)[0], (*w)[1], cl, ch)));
        pw.low[a] = *lo;
        pw.high[a] = *hi;
    }
    return {};
}

// The engine takes a plane wave on a periodic axis only with a whole box
// and no travel along it; the dry run refuses the rest here, in the
// engine's words.
error::Result<void> plane_wave_periodic(const Setup& s, const PlaneWaveSource& pw, const std::string& label) {
    for (std::size_t a = 0; a < 2; ++a) {
        if (!::fdtd::periodic(s.boundaries.along(a))) continue;
        const std::size_t n = s.grid.count(axis_at(a));
        if (pw.low[a] != 0 || pw.high[a] != n || pw.direction[a] != 0)
            return error::fail(fail(text::fmt(
                "{}: along the periodic {} the box must be whole (0 to {}) and the direction zero, got {} to {} "
                "and {}",
                label, axis_name(axis_at(a)), n, pw.low[a], pw.high[a], pw.direction[a])));
    }
    return {};
}

// E's direction: the task's polarization in 2-D, the item's (across the
// travel) in 3-D.
error::Result<void> plane_wave_polarization(const Setup& s, const ItemSpec& item, const std::string& label,
                                            int along, PlaneWaveSource& pw) {
    if (!s.three_d) {
        if (item.polarization)
            return error::fail(fail(text::fmt("{}: a 2D job's polarization is the task's; leave it out here", label)));
        if (s.te) pw.polarization[along == 0 ? 1 : 0] = 1;
        else pw.polarization[2] = 1;
    } else {
        if (!item.polarization)
            return error::fail(fail(text::fmt("{}: needs a polarization, E's direction: x, y or z", label)));
        const std::string& p = *item.polarization;
        int e = p == "x" ? 0 : p == "y" ? 1 : p == "z" ? 2 : -1;
        if (e < 0 || e == along)
            return error::fail(fail(text::fmt(
                "{}: its polarization, E's direction, must be x, y or z across its direction, got \"{}\"", label, p)));
        pw.polarization[static_cast<std::size_t>(e)] = 1;
    }
    return {};
}

error::Result<SourcePlan> plane_wave_source(const Setup& s, const ItemSpec& item, const std::string& label) {
    TAV_TRY_VOID(item.only(label, plane_wave_keys));
    TAV_TRY(travel, plane_wave_travel(s, item, label));
    PlaneWaveSource pw;
    pw.direction[static_cast<std::size_t>(travel->along)] = travel->sign;
    TAV_TRY_VOID(plane_wave_box(s, item, label, pw));
    TAV_TRY_VOID(plane_wave_periodic(s, pw, label));
    TAV_TRY_VOID(plane_wave_polarization(s, item, label, travel->along, pw));
    pw.eps = 1;
    return SourcePlan{pw};
}

// Where a beam crosses its plane, in the cyclic order across the normal,
// finite and clear of the CPMLs; in 2-D its z is the grid's middle.
error::Result<std::array<double, 2>> beam_centre(const Setup& s, const ItemSpec& item, const std::string& label,
                                                 Axis normal, Axis tilt) {
    const Grid& grid = s.grid;
    const std::size_t want = s.three_d ? 2 : 1;
    if (!item.center_um || item.center_um->size() != want)
        return error::fail(fail(text::fmt("{}: center_um must be where the beam crosses its plane: [{}]{}", label,
                                          axis_name(tilt), s.three_d ? " and z" : "")));
    const double in_layer = (*item.center_um)[0];
    const double z = s.three_d ? (*item.center_um)[1] : grid.z0 + static_cast<double>(grid.nz) * grid.dz / 2;
    // The cyclic order across the normal: (y, z) for x, (z, x) for y.
    const std::array<double, 2> centre = normal == Axis::X ? std::array<double, 2>{in_layer, z}
                                                           : std::array<double, 2>{z, in_layer};
    if (!std::isfinite(in_layer) || !std::isfinite(z))
        return error::fail(fail(text::fmt("{}: center_um must be finite", label)));
    TAV_TRY_VOID(s.clear_of_cpml(tilt, in_layer, label));
    if (s.three_d) TAV_TRY_VOID(s.clear_of_cpml(Axis::Z, z, label));
    return centre;
}

// The beam's waist: given, positive, and at least a cell along the in-layer
// axis (and along z in 3-D), so that the grid draws the beam's profile
// across its plane.
error::Result<void> beam_waist(const Setup& s, const ItemSpec& item, const std::string& label, Axis tilt) {
    const Grid& grid = s.grid;
    if (!item.waist_um) return error::fail(fail(text::fmt("{}: needs waist_um", label)));
    // A value that is no number at all is named as the wavelengths' checks
    // name it: "positive" alone would not say what is wrong with inf.
    if (!std::isfinite(*item.waist_um))
        return error::fail(fail(text::fmt("{}: waist_um must be positive and finite, got {}", label, *item.waist_um)));
    if (!(*item.waist_um > 0))
        return error::fail(fail(text::fmt("{}: waist_um must be positive, got {}", label, *item.waist_um)));
    const double cell = s.three_d ? std::max(grid.step(tilt), grid.step(Axis::Z)) : grid.step(tilt);
    if (*item.waist_um < cell)
        return error::fail(fail(text::fmt(
            "{}: waist_um, {} um, is less than a cell ({} um): the grid can't draw the beam; take a larger waist_um "
            "or a smaller step_nm",
            label, *item.waist_um, cell)));
    return {};
}

// Whether the beam's E lies in its plane of incidence ("p"): the task's
// polarization in 2-D, the item's ("s" when none) in 3-D.
error::Result<bool> beam_parallel(const Setup& s, const ItemSpec& item, const std::string& label) {
    if (!s.three_d) {
        if (item.polarization)
            return error::fail(fail(text::fmt("{}: a 2D job's polarization is the task's; leave it out here", label)));
        return s.te;
    }
    if (!item.polarization || *item.polarization == "s") return false;
    if (*item.polarization == "p") return true;
    return error::fail(fail(text::fmt("{}: unknown polarization \"{}\": s (E across the plane of incidence) or p",
                                      label, *item.polarization)));
}

error::Result<SourcePlan> beam_source(const Setup& s, const ItemSpec& item, const std::string& label) {
    TAV_TRY_VOID(item.only(label, beam_keys));
    TAV_TRY(n, s.normal(item, label, false));
    if (!item.at_um) return error::fail(fail(text::fmt("{}: needs at_um, its plane", label)));
    TAV_TRY(nd, s.clear_plane(*n, *item.at_um, label));
    TAV_TRY(dir, direction_of(item.direction, label));
    const Axis tilt = *n == Axis::X ? Axis::Y : Axis::X;
    TAV_TRY(centre, beam_centre(s, item, label, *n, tilt));
    TAV_TRY_VOID(beam_waist(s, item, label, tilt));
    if (item.focus_um && !std::isfinite(*item.focus_um))
        return error::fail(fail(text::fmt("{}: focus_um must be finite, got {}", label, *item.focus_um)));
    const double angle = item.angle_deg.value_or(0);
    if (!std::isfinite(angle) || !(angle > -90 && angle < 90))
        return error::fail(fail(text::fmt("{}: angle_deg must be between -90 and 90, got {}", label, angle)));
    TAV_TRY(parallel, beam_parallel(s, item, label));
    return SourcePlan{BeamSource{*n, *nd, *dir, *centre, *item.waist_um, item.focus_um.value_or(0), tilt,
                                 angle * 0.017453292519943295, *parallel, 1}};
}

// Each source type by its name in the job file, in the order the message
// lists them.
struct SourceType {
    std::string_view name;
    error::Result<SourcePlan> (*plan)(const Setup&, const ItemSpec&, const std::string& label);
};
constexpr SourceType source_types[] = {
    {"mode", mode_source},
    {"dipole", dipole_source},
    {"plane_wave", plane_wave_source},
    {"beam", beam_source},
};

}  // namespace

error::Result<SourcePlan> Setup::source(std::size_t i) const {
    const ItemSpec& item = task.source[i];
    const std::string label = text::fmt("source {} ({})", i + 1, item.type);
    for (const SourceType& t : source_types)
        if (t.name == item.type) return t.plan(*this, item, label);
    return error::fail(
        fail(text::fmt("source {}: unknown type \"{}\": {}", i + 1, item.type, text::either_of(source_types))));
}

namespace {

// A monitor's name: its own, or its type's with its number ("flux box 2").
std::string monitor_name(std::size_t j, const ItemSpec& item) {
    std::string name = item.name.value_or("");
    if (!item.name) {
        name = item.type;
        std::replace(name.begin(), name.end(), '_', ' ');
        name += text::fmt(" {}", j + 1);
    }
    return name;
}

// A mode monitor: the guide's modes across a plane normal to x or y.
error::Result<MonitorPlan> mode_monitor(const Setup& s, const ItemSpec& item, const std::string& label,
                                        std::string name) {
    TAV_TRY_VOID(item.only(label, mode_monitor_keys));
    TAV_TRY(n, s.normal(item, label, false));
    if (!item.at_um) return error::fail(fail(text::fmt("{}: needs at_um, its plane", label)));
    TAV_TRY(nd, s.clear_plane(*n, *item.at_um, label));
    TAV_TRY(w, s.window(item, *n, label));
    TAV_TRY(pol, s.polarization(item, label));
    return MonitorPlan{ModeMonitor{std::move(name), *nd, *w, *pol, *n}};
}

// A flux plane: a half-cell plane, windowed along the plane's other axes.
error::Result<MonitorPlan> flux_monitor(const Setup& s, const ItemSpec& item, const std::string& label,
                                        std::string name) {
    TAV_TRY_VOID(item.only(label, flux_keys));
    TAV_TRY(n, s.normal(item, label, true));
    if (!item.at_um) return error::fail(fail(text::fmt("{}: needs at_um, its plane", label)));
    TAV_TRY(t, s.half_plane(*n, *item.at_um, label));
    if (item.window(ix(*n)) || (!s.three_d && item.z_um))
        return error::fail(fail(text::fmt("{}: give at_um, and windows along the plane's other axes{}", label,
                                          s.three_d ? "" : " (x or y: z is for a 3D job)")));
    FluxPlane plane{*n, *t, {}};
    const auto [u, v] = ::fdfd::three::others(*n);
    const Axis across[2] = {u, v};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& w = item.window(ix(across[k]));
        if (!w) continue;
        TAV_TRY_VOID(check_window(text::fmt("{}'s {}_um", label, axis_name(across[k])), *w));
        TAV_TRY(a, s.half_plane(across[k], (*w)[0], label));
        TAV_TRY(b, s.half_plane(across[k], (*w)[1], label));
        if (*b <= *a)
            return error::fail(fail(text::fmt("{}: its {}_um covers less than a cell", label, axis_name(across[k]))));
        plane.range[k] = Range{*a, *b};
    }
    return MonitorPlan{FluxMonitor{plane, std::move(name)}};
}

// A flux box: its box's half-cell planes along each axis of the job (x and
// y in 2-D), then its faces, low and high along each.
error::Result<MonitorPlan> flux_box_monitor(const Setup& s, const ItemSpec& item, const std::string& label,
                                            std::string name) {
    TAV_TRY_VOID(item.only(label, flux_box_keys));
    std::array<std::optional<Range>, 3> box{};
    const std::size_t faces = s.three_d ? 3 : 2;
    for (std::size_t a = 0; a < 3; ++a) {
        const Axis axis = axis_at(a);
        if (a == 2 && !s.three_d) {
            if (item.z_um) return error::fail(fail(text::fmt("{}: z_um is for a 3D job", label)));
            continue;
        }
        const auto& w = item.window(a);
        if (!w) return error::fail(fail(text::fmt("{}: needs its box's {}_um", label, axis_name(axis))));
        TAV_TRY_VOID(check_window(text::fmt("{}'s {}_um", label, axis_name(axis)), *w));
        TAV_TRY(lo, s.half_plane(axis, (*w)[0], label));
        TAV_TRY(hi, s.half_plane(axis, (*w)[1], label));
        if (*hi <= *lo)
            return error::fail(fail(text::fmt("{}: its {}_um covers less than a cell", label, axis_name(axis))));
        box[a] = Range{*lo, *hi};
    }
    FluxBoxMonitor m{std::move(name), {}};
    for (std::size_t f = 0; f < faces; ++f) {
        const Axis normal_axis = axis_at(f);
        const auto [u, v] = ::fdfd::three::others(normal_axis);
        const std::array<std::optional<Range>, 2> range{box[ix(u)], box[ix(v)]};
        m.planes.push_back({FluxPlane{normal_axis, (*box[f])[0], range}, -1.0});
        m.planes.push_back({FluxPlane{normal_axis, (*box[f])[1], range}, 1.0});
    }
    return MonitorPlan{std::move(m)};
}

// A field map: 1 to 20 wavelengths within the pulse's band (the job's
// wavelength when none is given). A field map takes no name.
error::Result<MonitorPlan> field_monitor(const Setup& s, const ItemSpec& item, const std::string& label,
                                         std::string /*name*/) {
    TAV_TRY_VOID(item.only(label, field_keys));
    std::vector<double> ws = item.wavelengths_um.value_or(std::vector<double>{s.task.wavelength_um});
    if (ws.empty() || ws.size() > 20)
        return error::fail(fail(text::fmt("{}: wavelengths_um must hold 1 to 20 wavelengths", label)));
    const double longest = *std::max_element(s.wavelengths.begin(), s.wavelengths.end());
    const double shortest = *std::min_element(s.wavelengths.begin(), s.wavelengths.end());
    const double low = std::min(s.frequency - s.bandwidth, 1 / longest);
    const double high = std::max(s.frequency + s.bandwidth, 1 / shortest);
    for (double w : ws) {
        if (!(w > 0 && std::isfinite(w)))
            return error::fail(error::Error::invalid("wavelength", text::fmt("must be positive and finite, got {} um", w)));
        const double f = 1 / w;
        if (!(f >= low && f <= high))
            return error::fail(fail(text::fmt("{}: {} um is outside the pulse's band, {:.4} to {:.4} um", label, w,
                                              1 / high, 1 / low)));
    }
    return MonitorPlan{FieldMonitor{std::move(ws)}};
}

// A resonance probe: one field component of the run's polarization at a
// point clear of the CPMLs.
error::Result<MonitorPlan> resonance_monitor(const Setup& s, const ItemSpec& item, const std::string& label,
                                             std::string name) {
    TAV_TRY_VOID(item.only(label, resonance_keys));
    TAV_TRY(p, s.position(item.position_um, label));
    const std::string text_c = item.component.value_or(s.three_d ? "Ey" : s.te ? "Hz" : "Ez");
    const auto c = component(text_c);
    if (!c)
        return error::fail(fail(text::fmt("{}: unknown component \"{}\": Ex, Ey, Ez, Hx, Hy or Hz", label, text_c)));
    TAV_TRY_VOID(in_polarization(s.three_d, s.te, c->first, c->second, label));
    for (std::size_t a = 0; a < 3; ++a) TAV_TRY_VOID(s.clear_of_cpml(axis_at(a), (*p)[a], label));
    // With a one-point spectrum the resonances are sought in the pulse's
    // band, which must lie above zero frequency; found here rather than
    // after the whole run.
    const double f_lo = s.frequency - s.bandwidth / 2;
    if (s.wavelengths.size() < 2 || s.wavelengths.front() == s.wavelengths.back()) {
        if (!(f_lo > 0))
            return error::fail(fail(text::fmt(
                "{}: with a one-point spectrum the resonances are sought in the pulse's band, {} to {} c/um, "
                "which reaches zero frequency: give [task.spectrum] two or more points",
                label, f_lo, s.frequency + s.bandwidth / 2)));
    }
    std::vector<double> pos{(*p)[0], (*p)[1]};
    if (s.three_d) pos.push_back((*p)[2]);
    return MonitorPlan{ResonanceMonitor{std::move(name), std::move(pos), s.cell_of(*p), c->first, c->second}};
}

// Each monitor type by its name in the job file, in the order the message
// lists them.
struct MonitorType {
    std::string_view name;
    error::Result<MonitorPlan> (*plan)(const Setup&, const ItemSpec&, const std::string& label, std::string name);
};
constexpr MonitorType monitor_types[] = {
    {"mode", mode_monitor},
    {"flux", flux_monitor},
    {"flux_box", flux_box_monitor},
    {"field", field_monitor},
    {"resonance", resonance_monitor},
};

}  // namespace

error::Result<MonitorPlan> Setup::monitor(std::size_t j) const {
    const ItemSpec& item = task.monitor[j];
    const std::string label = monitor_label(j, item);
    for (const MonitorType& t : monitor_types)
        if (t.name == item.type) return t.plan(*this, item, label, monitor_name(j, item));
    return error::fail(
        fail(text::fmt("monitor {}: unknown type \"{}\": {}", j + 1, item.type, text::either_of(monitor_types))));
}

std::optional<std::string> name_of(const MonitorPlan& plan) {
    using Name = std::optional<std::string>;
    return std::visit(Each{[](const ModeMonitor& m) -> Name { return m.name; },
                           [](const FluxMonitor& m) -> Name { return m.name; },
                           [](const FluxBoxMonitor& m) -> Name { return m.name; },
                           [](const ResonanceMonitor& m) -> Name { return m.name; },
                           [](const FieldMonitor&) -> Name { return std::nullopt; }},
                      plan);
}

bool needs_modes(const MonitorPlan& plan) {
    return std::visit(Each{[](const ModeMonitor&) { return true; }, [](const FluxMonitor&) { return false; },
                           [](const FluxBoxMonitor&) { return false; }, [](const FieldMonitor&) { return false; },
                           [](const ResonanceMonitor&) { return false; }},
                      plan);
}

bool drives_complex_fields(const SourcePlan& plan) {
    return std::visit(Each{[](const ModeSource&) { return false; }, [](const DipoleSource&) { return true; },
                           [](const PlaneWaveSource&) { return false; }, [](const BeamSource&) { return false; }},
                      plan);
}

bool enters_through_medium(const SourcePlan& plan) {
    return std::visit(Each{[](const ModeSource&) { return true; }, [](const DipoleSource&) { return false; },
                           [](const PlaneWaveSource&) { return true; }, [](const BeamSource&) { return true; }},
                      plan);
}

bool needs_modes(const SourcePlan& plan) {
    return std::visit(Each{[](const ModeSource&) { return true; }, [](const DipoleSource&) { return false; },
                           [](const PlaneWaveSource&) { return false; }, [](const BeamSource&) { return false; }},
                      plan);
}

std::vector<Cell> Setup::probe_points() const {
    std::vector<Cell> out;
    const auto plane_cell = [&](const FluxPlane& p) {
        Cell c{};
        c[ix(p.normal)] = p.index;
        const auto [u, v] = ::fdfd::three::others(p.normal);
        const Axis across[2] = {u, v};
        for (std::size_t k = 0; k < 2; ++k)
            c[ix(across[k])] = p.range[k] ? ((*p.range[k])[0] + (*p.range[k])[1]) / 2 : grid.count(across[k]) / 2;
        c[2] = std::min(c[2], grid.nz - 1);
        return c;
    };
    const Each probe{
        [&](const ModeMonitor& mm) {
            Cell c{};
            c[ix(mm.normal)] = mm.node;
            const auto [u, v] = ::fdfd::three::others(mm.normal);
            c[ix(u)] = (mm.window[0][0] + mm.window[0][1]) / 2;
            c[ix(v)] = (mm.window[1][0] + mm.window[1][1]) / 2;
            c[2] = std::min(c[2], grid.nz - 1);
            out.push_back(c);
        },
        [&](const FluxMonitor& f) { out.push_back(plane_cell(f.plane)); },
        [&](const FluxBoxMonitor& b) {
            for (const auto& [p, sign] : b.planes) out.push_back(plane_cell(p));
        },
        [&](const ResonanceMonitor& r) { out.push_back(r.cell); },
        // A field map spans the plane: no one cell of it stands for it.
        [](const FieldMonitor&) {},
    };
    for (const MonitorPlan& m : monitors) std::visit(probe, m);
    if (out.empty()) out.push_back(Cell{grid.nx / 2, grid.ny / 2, grid.nz / 2});
    return out;
}

std::vector<std::pair<Field, Axis>> Setup::probe_components(bool three_d, bool te) {
    if (three_d) return {{Field::E, Axis::X}, {Field::E, Axis::Y}, {Field::E, Axis::Z}};
    if (te) return {{Field::H, Axis::Z}};
    return {{Field::E, Axis::Z}};
}

}  // namespace job::fdtd

// Gaussian beams: the profile and plane-wave machinery, the beam's DFT at the
// carrier against the analytic paraxial beam of a line focus (waist, √B
// amplitude, Gouy phase, tilt), and every refusal.
#include <cmath>
#include <numbers>

#include "dft.hpp"
#include "helpers.hpp"

using namespace fdtd_test;
using fdfd::three::Axis;
using fdtd::sources::BeamPolarization;
using fdtd::sources::GaussianBeam;
using Complex = std::complex<double>;

namespace {

constexpr double pi = std::numbers::pi;

GaussianBeam beam(std::size_t plane, double y, double waist, double focus, double angle) {
    GaussianBeam b;
    b.axis = Axis::X;
    b.plane = plane;
    b.centre = {y, 0};
    b.waist = waist;
    b.focus = focus;
    b.tilt = Axis::Y;
    b.angle = angle;
    b.polarization = BeamPolarization::Perpendicular;
    b.eps = 1;
    return b;
}

}  // namespace

TEST(Beam, ProfileDirectionsAndPolarizations) {
    const auto g = grid(10, 10, 10, 0.1, 0.1, 0.1);
    GaussianBeam b = beam(3, 0.5, 1, 0, 0);
    b.polarization = BeamPolarization::Parallel;
    auto p = fdtd::sources::beam_profile(b, g, {true, true, true}, 2.0);
    // Angle 0, Parallel: E along the tilt axis, positive.
    EXPECT_EQ(p.polarization, (std::array<double, 3>{0, 1, 0}));
    EXPECT_EQ(p.transverse, 2u);
    EXPECT_DOUBLE_EQ(p.rayleigh, 1.0);
    EXPECT_DOUBLE_EQ(p.focus_point[0], 0.3);
    b.polarization = BeamPolarization::Perpendicular;
    EXPECT_EQ(fdtd::sources::beam_profile(b, g, {true, true, true}, 2.0).polarization,
              (std::array<double, 3>{0, 0, 1}));
    // Backward flips only the normal part; Parallel keeps its tilt part positive.
    b.direction = fdfd::ports::Direction::Backward;
    b.angle = 0.5;
    b.focus = 1;
    b.polarization = BeamPolarization::Parallel;
    p = fdtd::sources::beam_profile(b, g, {true, true, false}, 2.0);
    EXPECT_DOUBLE_EQ(p.direction[0], -std::cos(0.5));
    EXPECT_DOUBLE_EQ(p.direction[1], std::sin(0.5));
    EXPECT_GT(p.polarization[1], 0);
    EXPECT_NEAR(p.polarization[0] * p.direction[0] + p.polarization[1] * p.direction[1], 0, 1e-15);
    EXPECT_DOUBLE_EQ(p.focus_point[0], 0.3 - std::cos(0.5));
    EXPECT_EQ(p.transverse, 1u);
    b.polarization = BeamPolarization::Perpendicular;
    p = fdtd::sources::beam_profile(b, g, {true, true, false}, 2.0);
    // A line focus: amplitude √(z_R/(z_R + i·o)) on the axis.
    const Complex on_axis = fdtd::sources::beam_field(p, 2, {p.focus_point[0] - 2 * std::cos(0.5),
                                                            p.focus_point[1] + 2 * std::sin(0.5), 7});
    const Complex b_factor = std::sqrt(Complex(p.rayleigh, 0) / Complex(p.rayleigh, 2));
    EXPECT_NEAR(std::abs(on_axis), std::abs(b_factor), 1e-12);
}

TEST(Beam, TransformPairAndPlanes) {
    const auto g = grid(8, 6, 5, 0.1, 0.2, 0.3);
    const fdtd::sources::Window window{1, 5, 0, 3};   // along y (4) and z (3) for a plane normal to x
    const auto pos = fdtd::sources::transverse_positions(g, Axis::X, window, fdtd::Field::E, 1);
    ASSERT_EQ(pos[0].size(), 4u);
    EXPECT_DOUBLE_EQ(pos[0][0], 0.3);   // E_y sits half a step up along y
    EXPECT_DOUBLE_EQ(pos[1][2], 0.6);
    std::vector<double> ku(4), kv(3);
    for (int j = 0; j < 4; ++j) ku[j] = 2 * pi * (j - 1) / (4 * 0.2);
    for (int j = 0; j < 3; ++j) kv[j] = 2 * pi * (j - 1) / (3 * 0.3);
    std::vector<Complex> values(12);
    for (int i = 0; i < 12; ++i) values[i] = Complex(std::sin(i + 1.0), std::cos(2.0 * i));
    const auto there = fdtd::sources::transform(values, {4, 3}, {ku, kv}, pos, -1);
    const auto back = fdtd::sources::transform(there, {4, 3}, {ku, kv}, pos, +1);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(std::abs(back[i] - 12.0 * values[i]), 0, 1e-12) << i;

    // A window of one cell has the single wavenumber 0; a flat field is one
    // plane wave along the normal, of the grid's own normal wavenumber.
    const auto flat = fdtd::sources::PlaneSpectrum::make(
        g, Axis::Z, 2, {3, 4, 2, 3}, false, 3.0, 2.0,
        [](unsigned c, const std::array<double, 3>&) { return c == 0 ? Complex(1, 0) : Complex(0, 0); });
    ASSERT_EQ(flat.kn.size(), 1u);
    EXPECT_EQ(flat.ku[0], 0.0);
    const double kn = -(2 / 0.3) * std::asin(0.15 * std::sqrt(2.0) * 3.0);   // backward
    EXPECT_NEAR(flat.kn[0].real(), kn, 1e-12);
    EXPECT_NEAR(std::abs(flat.fields[0][0] - 1.0), 0, 1e-15);

    // Planes answer 0 outside the window and on rows never synthesized.
    fdtd::sources::Planes planes;
    planes.window = {1, 3, 0, 2};
    planes.normal = Axis::X;
    planes.rows[{fdtd::Field::E, 1, 4}] = {1, 2, 3, 4};
    EXPECT_EQ(planes.value(fdtd::Field::E, 1, {4, 2, 1}), Complex(4, 0));
    EXPECT_EQ(planes.value(fdtd::Field::E, 1, {4, 3, 1}), Complex(0, 0));
    EXPECT_EQ(planes.value(fdtd::Field::E, 1, {5, 2, 1}), Complex(0, 0));
    EXPECT_EQ(planes.value(fdtd::Field::H, 1, {4, 2, 1}), Complex(0, 0));
}

TEST(Beam, FocusedPlaneSamplesAreTheRealGaussian) {
    // With focus 0 and angle 0 the spectrum reproduces the real Gaussian on
    // the plane's E_z positions and nothing along y.
    const auto g = grid(10, 40, 1, 0.1, 0.1, 0.1);
    GaussianBeam b = beam(5, 2.0, 0.6, 0, 0);
    const auto p = fdtd::sources::beam_profile(b, g, {true, true, false}, 5.0);
    const fdtd::sources::Window window{0, 40, 0, 1};
    auto field = [&p](unsigned c, const std::array<double, 3>& r) { return fdtd::sources::beam_field(p, c, r); };
    const auto sp = fdtd::sources::PlaneSpectrum::make(g, Axis::X, 5, window, true, 5.0, 1.0, field);
    fdtd::sources::Planes planes;
    std::vector<fdtd::sources::Link> links{{0, 0, 1.0, {5, 0, 0}, Axis::Z, fdtd::Field::H, fdtd::Field::E},
                                           {0, 0, 1.0, {5, 0, 0}, Axis::Y, fdtd::Field::H, fdtd::Field::E}};
    planes = sp.planes(g, links);
    for (std::size_t j = 0; j < 40; ++j) {
        const double y = 0.1 * static_cast<double>(j) - 2.0;
        const Complex ez = planes.value(fdtd::Field::E, 2, {5, j, 0});
        EXPECT_NEAR(std::abs(ez - std::exp(-y * y / 0.36)), 0, 1e-12) << j;
        EXPECT_NEAR(std::abs(planes.value(fdtd::Field::E, 1, {5, j, 0})), 0, 1e-12) << j;
    }
}

TEST(Beam, LineFocusMatchesTheParaxialBeam) {
    // A 2-D beam (z one periodic cell) normal to x with E along z, waist
    // 2 µm (k·w0 ≈ 8, well paraxial), focused 2 µm past its plane. Its DFT
    // at the carrier against the paraxial line-focus beam: the waist at the
    // focus, the √B amplitude and the half Gouy phase half a Rayleigh range
    // further, and the walk-off and phase slope of a tilted beam.
    const double d = 0.08;
    const std::size_t nx = 120, ny = 160;
    const double f = 1 / 1.55;
    const fdtd::Waveform w(fdtd::Gaussian{f, 2.0, 8.0});
    auto run = [&](const GaussianBeam& b) {
        Simulation s = build(grid(nx, ny, 1, d, d, d), ends(Absorbing{10, 10}, Absorbing{10, 10}, Periodic{0}));
        auto added = s.add_beam(b, w);
        EXPECT_TRUE(added) << (added ? "" : added.error().to_text());
        EXPECT_EQ(s.applied.size(), 2u);
        RunningDft dft(s, f, w);
        const auto steps = static_cast<int>(36 / s.dt);
        for (int i = 0; i < steps; ++i) {
            s.step();
            dft.add(s);
        }
        return std::make_pair(std::move(s), std::move(dft));
    };
    const double yc = d * 80;
    const double w0 = 2.0;
    {
        const auto [s, dft] = run(beam(12, yc, w0, 2.0, 0));
        const double k = *s.carrier_wavenumber(w, "a test", std::nullopt);
        const double zr = k * w0 * w0 / 2;
        auto ez = [&](std::size_t i, std::size_t j) { return dft.E(2, i + nx * j); };
        // Waist from the second moment of |E|² across the focus column 37.
        double m0 = 0, m2 = 0;
        for (std::size_t j = 10; j < ny - 10; ++j) {
            const double y = d * static_cast<double>(j) - yc;
            const double p = std::norm(ez(37, j));
            m0 += p;
            m2 += p * y * y;
        }
        EXPECT_NEAR(2 * std::sqrt(m2 / m0), w0, 0.03 * w0);
        EXPECT_NEAR(std::abs(ez(37, 80)), 1.0, 0.02);
        // Half a Rayleigh range on: amplitude (1 + o²/z_R²)^(−1/4) (a point
        // focus would give (1 + o²/z_R²)^(−1/2)) and the half Gouy phase
        // −½·atan(o/z_R) against the grid's axial plane wave.
        const std::size_t i = 37 + static_cast<std::size_t>(std::lround(zr / 2 / d));
        const double o = d * static_cast<double>(i - 37);
        EXPECT_NEAR(std::abs(ez(i, 80)), std::pow(1 + o * o / (zr * zr), -0.25), 0.01);
        const double kx = (2 / d) * std::asin(k * d / 2);
        const double gouy = std::arg(ez(i, 80) / ez(37, 80) * std::polar(1.0, -kx * o));
        EXPECT_NEAR(gouy, -0.5 * std::atan(o / zr), 0.02);
    }
    {
        // Tilted by 0.3 rad towards y, focused on the plane: the centre walks
        // off by tan θ per unit of x and the phase runs along y at k·sin θ.
        const double theta = 0.3;
        const double y0 = yc - 2.0;
        const auto [s, dft] = run(beam(12, y0, w0, 0, theta));
        const double k = *s.carrier_wavenumber(w, "a test", std::nullopt);
        const std::size_t col = 12 + 75;
        double m0 = 0, m1 = 0;
        for (std::size_t j = 10; j < ny - 10; ++j) {
            const double p = std::norm(dft.E(2, col + nx * j));
            m0 += p;
            m1 += p * (d * static_cast<double>(j));
        }
        const double walk = m1 / m0 - y0;
        // The paraxial beam is exact only to O(1/(k·w0)²): the true beam's
        // spread of angles bends its centroid a few percent further.
        EXPECT_NEAR(walk / (75 * d), std::tan(theta), 0.06 * std::tan(theta));
        const auto jc = static_cast<std::size_t>(std::lround(m1 / m0 / d));
        const double slope = std::arg(dft.E(2, col + nx * (jc + 1)) / dft.E(2, col + nx * (jc - 1))) / (2 * d);
        EXPECT_NEAR(slope, k * std::sin(theta), 0.03 * k * std::sin(theta));
    }
}

TEST(Beam, RefusesBadBeams) {
    const auto g2 = grid(40, 40, 1, 0.1, 0.1, 0.1);
    Simulation s = build(g2, ends(Absorbing{5, 5}, Absorbing{5, 5}, Periodic{0}));
    Simulation side_glass = build(g2, ends(Absorbing{5, 5}, Absorbing{5, 5}, Periodic{0}), 0.99,
                                  [](double, double y, double) { return y > 3.0 ? 2.0 : 1.0; });
    Simulation periodic_x = build(g2, ends(Periodic{0}, Absorbing{5, 5}, Periodic{0}));
    const fdtd::Waveform good(fdtd::Gaussian{1.0, 1, 4});
    struct Case {
        const char* name;
        GaussianBeam beam;
        fdtd::Waveform waveform;
        const Simulation* sim;
        std::string message;
    };
    auto with = [](GaussianBeam b, auto edit) {
        edit(b);
        return b;
    };
    const GaussianBeam ok = beam(10, 2.0, 0.5, 0, 0);
    const std::string shown = "GaussianBeam { axis: X, plane: 10, direction: Forward, centre: (2.0, 0.0), waist: 0.0, "
                              "focus: 0.0, tilt: Y, angle: 0.0, polarization: Perpendicular, eps: 1.0 }";
    const Case cases[] = {
        {"zero waist", with(ok, [](GaussianBeam& b) { b.waist = 0; }), good, &s,
         "a beam needs a positive waist and permittivity and a finite focus, got " + shown},
        {"infinite focus", with(ok, [](GaussianBeam& b) { b.focus = INFINITY; }), good, &s,
         "a beam needs a positive waist and permittivity and a finite focus, got GaussianBeam { axis: X, plane: 10, "
         "direction: Forward, centre: (2.0, 0.0), waist: 0.5, focus: inf, tilt: Y, angle: 0.0, polarization: "
         "Perpendicular, eps: 1.0 }"},
        {"tilt along the normal", with(ok, [](GaussianBeam& b) { b.tilt = Axis::X; }), good, &s,
         "a beam tilts towards an axis across its plane along which the field varies, by less than 90 degrees, got "
         "GaussianBeam { axis: X, plane: 10, direction: Forward, centre: (2.0, 0.0), waist: 0.5, focus: 0.0, tilt: X, "
         "angle: 0.0, polarization: Perpendicular, eps: 1.0 }"},
        {"right angle", with(ok, [](GaussianBeam& b) { b.angle = pi / 2; }), good, &s,
         "a beam tilts towards an axis across its plane along which the field varies, by less than 90 degrees, got "
         "GaussianBeam { axis: X, plane: 10, direction: Forward, centre: (2.0, 0.0), waist: 0.5, focus: 0.0, tilt: Y, "
         "angle: 1.5707963267948966, polarization: Perpendicular, eps: 1.0 }"},
        {"tilt towards a flat axis", with(ok, [](GaussianBeam& b) { b.tilt = Axis::Z; b.angle = 0.1; }), good, &s,
         "a beam tilts towards an axis across its plane along which the field varies, by less than 90 degrees, got "
         "GaussianBeam { axis: X, plane: 10, direction: Forward, centre: (2.0, 0.0), waist: 0.5, focus: 0.0, tilt: Z, "
         "angle: 0.1, polarization: Perpendicular, eps: 1.0 }"},
        {"periodic normal", ok, good, &periodic_x, "a beam normal to X needs ends along it, not periodic ones"},
        {"plane in the CPML", with(ok, [](GaussianBeam& b) { b.plane = 5; }), good, &s,
         "the beam's plane 5 and the next must be clear of the CPMLs (5 and 5 cells) and the ends of 40 cells along X"},
        {"plane at the far end", with(ok, [](GaussianBeam& b) { b.plane = 34; }), good, &s,
         "the beam's plane 34 and the next must be clear of the CPMLs (5 and 5 cells) and the ends of 40 cells along X"},
        {"no carrier", ok, fdtd::Waveform(fdtd::DifferentiatedGaussian{1, 4}), &s,
         "a beam needs a waveform with a carrier (a Gaussian or a continuous wave)"},
        {"NaN carrier", ok, fdtd::Waveform(fdtd::Gaussian{std::nan(""), 1, 4}), &s,
         "a beam needs a carrier frequency that is positive and finite, got NaN"},
        {"negative carrier", ok, fdtd::Waveform(fdtd::Continuous{-0.5, {1, 0}, 1}), &s,
         "a beam needs a carrier frequency that is positive and finite, got -0.5"},
        {"beyond Nyquist", ok, fdtd::Waveform(fdtd::Gaussian{20.0, 1, 4}), &s,
         "20 c/um is beyond the time step's Nyquist frequency"},
        {"mixed medium", ok, good, &side_glass,
         "the medium where the beam enters must be uniform, with its permittivity 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulation copy = *c.sim;
        auto r = copy.add_beam(c.beam, c.waveform);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_text(), "invalid fdtd: " + c.message);
        EXPECT_TRUE(copy.applied.empty());
    }
    // Accepted edges: angle −1.5 towards a varying axis, angle 0 towards the
    // flat z, the plane one cell clear of each CPML.
    for (const auto& b : {with(ok, [](GaussianBeam& x) { x.angle = -1.5; }),
                          with(ok, [](GaussianBeam& x) { x.tilt = Axis::Z; }),
                          with(ok, [](GaussianBeam& x) { x.plane = 6; }),
                          with(ok, [](GaussianBeam& x) { x.plane = 33; })}) {
        Simulation copy = s;
        auto r = copy.add_beam(b, good);
        EXPECT_TRUE(r) << b.debug() << (r ? "" : r.error().to_text());
    }
    Simulation bloch = build(g2, ends(Absorbing{5, 5}, Periodic{1.0}, Periodic{0}));
    auto r = bloch.add_beam(ok, good);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "invalid fdtd: a beam needs real fields: with a Bloch phase, launch a Current with it instead");
}

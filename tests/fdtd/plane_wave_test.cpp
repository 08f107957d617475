// Plane waves through a total-field/scattered-field box: the layout of the
// auxiliary line, the round-off cancellation outside the box for axis-aligned
// and oblique directions, the incident amplitude, and every refusal.
#include <cmath>
#include <limits>

#include "helpers.hpp"

using namespace fdtd_test;
using fdtd::sources::PlaneWave;
using fdtd::sources::Side;

namespace {

// Builds a request without checking it, so the refusal tests can put broken values in it. lo and
// hi are node indices of the box's faces, d need not be in lowest terms, and pol need be neither a
// unit vector nor across d. eps has to match the medium on the box's surface.
PlaneWave wave(std::array<std::size_t, 3> lo, std::array<std::size_t, 3> hi, std::array<std::int64_t, 3> d,
               std::array<double, 3> pol, double eps = 1) {
    PlaneWave w;
    w.waveform = fdtd::Waveform(fdtd::Gaussian{1.0, 0.8, 3.2});
    w.lo = lo;
    w.hi = hi;
    w.direction = d;
    w.polarization = pol;
    w.eps = eps;
    return w;
}

// The largest |E| and |H| outside the box and the largest |E| inside.
struct Split {
    double outside = 0;
    double inside = 0;
};

// Sweeps the whole grid on each call. Every component is asked about on its own, because those of
// one cell sit at staggered places and a face can pass between them. Outside, E and H share one
// maximum, so a leak in either shows; inside, H is left out.
Split split(const Simulation& s, const Side& side) {
    Split r;
    for (std::size_t k = 0; k < s.grid.nz; ++k)
        for (std::size_t j = 0; j < s.grid.ny; ++j)
            for (std::size_t i = 0; i < s.grid.nx; ++i) {
                const std::size_t m = i + s.grid.nx * (j + s.grid.ny * k);
                for (unsigned c = 0; c < 3; ++c) {
                    for (fdtd::Field f : {fdtd::Field::E, fdtd::Field::H}) {
                        const double v = std::abs((f == fdtd::Field::E ? s.e : s.h)[c][m]);
                        if (side.inside(f, c, {i, j, k})) {
                            if (f == fdtd::Field::E) r.inside = std::max(r.inside, v);
                        } else {
                            r.outside = std::max(r.outside, v);
                        }
                    }
                }
            }
    return r;
}

}  // namespace

TEST(PlaneWave, WorkedLayout) {
    Simulation s = build(grid(70, 2, 2), ends(Absorbing{5, 5}, Periodic{0}, Periodic{0}));
    auto w = wave({10, 0, 0}, {50, 2, 2}, {1, 0, 0}, {0, 1, 0});
    auto run = fdtd::sources::PlaneWaveRun::make(s, w);
    ASSERT_TRUE(run) << run.error().to_text();
    // Places on the line are projections counted in half cells, twice the direction times the
    // node. Entry 0 stands at -196 and the feed's entry 206 at -196 + 206 = 10, which is x node 5,
    // five nodes before the low face.
    EXPECT_EQ(run->origin, -196);
    EXPECT_EQ(run->length(), 504u);
    EXPECT_EQ(run->reach, 1);
    // E has a single component and its feed falls on one entry of the line, so one term is enough.
    ASSERT_EQ(run->feed.size(), 1u);
    EXPECT_EQ(run->feed[0].component, 1u);
    EXPECT_EQ(run->feed[0].node, 206u);
    EXPECT_DOUBLE_EQ(run->feed[0].amount, -2 / 0.05);
    // (2, 0, 0) reduces to the same run.
    w.direction = {2, 0, 0};
    auto twice = fdtd::sources::PlaneWaveRun::make(s, w);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->origin, run->origin);
    EXPECT_EQ(twice->feed[0].node, run->feed[0].node);
    EXPECT_EQ(twice->e_corrections.size(), run->e_corrections.size());
    // Backwards: the feed lies beyond the high face.
    w.direction = {-1, 0, 0};
    auto back = fdtd::sources::PlaneWaveRun::make(s, w);
    ASSERT_TRUE(back);
    // node is an index into the line, so origin is added to get the projection back. The expected
    // -2 * 51 - 8 = -110 is -2 * 55, five nodes past the face, mirroring the forward run.
    const std::int64_t feed = back->origin + static_cast<std::int64_t>(back->feed[0].node);
    EXPECT_EQ(feed, -2 * 51 - 8);   // projection of x node 55, beyond the face at 50
}

// Ex and Ey sit half a cell off the nodes, so along (1, 1) their projections 2i + 2j + 1 are odd,
// while those of Ez, 2i + 2j, are even. The in-plane wave shares each component's feed equally
// between two entries 2 apart, four terms in all; the wave along z needs one.
TEST(PlaneWave, DiagonalFeedSplitsAcrossParity) {
    Simulation s = build(grid(30, 30, 1), ends(Absorbing{4, 4}, Absorbing{4, 4}, Periodic{0}));
    auto in_plane = fdtd::sources::PlaneWaveRun::make(s, wave({8, 8, 0}, {20, 20, 1}, {1, 1, 0}, {1, -1, 0}));
    ASSERT_TRUE(in_plane) << in_plane.error().to_text();
    ASSERT_EQ(in_plane->feed.size(), 4u);
    EXPECT_EQ(in_plane->feed[1].node, in_plane->feed[0].node + 2);
    EXPECT_EQ(in_plane->feed[0].amount, in_plane->feed[1].amount);
    auto along_z = fdtd::sources::PlaneWaveRun::make(s, wave({8, 8, 0}, {20, 20, 1}, {1, 1, 0}, {0, 0, 1}));
    ASSERT_TRUE(along_z);
    EXPECT_EQ(along_z->feed.size(), 1u);
    EXPECT_EQ(along_z->feed[0].component, 2u);
}

// The medium is uniform, so nothing in the box scatters and whatever appears outside is an error
// of the cancellation at its faces. Both maxima are kept over all the steps, since the pulse rises
// and dies again.
TEST(PlaneWave, ScatteredFieldStaysAtRoundOff) {
    struct Case {
        const char* name;
        std::array<std::int64_t, 3> direction;
        std::array<double, 3> polarization;
        double eps;
        // In the in-plane case the part along the direction is removed first: (1, 1) less its
        // share along (-2, 1) is (0.6, 1.2). That normalizes to (1, 2) / √5, so Ey is the largest,
        // about 0.894.
        double largest;   // the largest component of the unit E
    };
    const Case cases[] = {
        {"along x, E along y", {1, 0, 0}, {0, 1, 0}, 1.0, 1.0},
        {"along -y in glass, E along z", {0, -1, 0}, {0, 0, 1}, 2.25, 1.0},
        {"oblique (1, 2), E along z", {1, 2, 0}, {0, 0, 1}, 1.0, 1.0},
        {"oblique (-2, 1), E in plane", {-2, 1, 0}, {1, 1, 0}, 1.0, 2 / std::sqrt(5.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double eps = c.eps;
        // The grid is filled with the same eps that the wave is given, because a background that
        // differs from the medium is refused.
        Simulation s = build(grid(44, 44, 1), ends(Absorbing{8, 8}, Absorbing{8, 8}, Periodic{0}), 0.99,
                             [eps](double, double, double) { return eps; });
        auto w = wave({13, 13, 0}, {31, 31, 1}, c.direction, c.polarization, eps);
        auto index = s.add_plane_wave(w);
        ASSERT_TRUE(index) << index.error().to_text();
        EXPECT_EQ(*index, 0u);
        EXPECT_FALSE(s.tile_plan());
        // Only x and y have faces. The box spans the periodic z whole, so z must not divide inside
        // from outside.
        const Side side = Side::box(w.lo, w.hi, {true, true, false});
        double inside = 0, outside = 0;
        for (int n = 0; n < 400; ++n) {
            s.step();
            const Split r = split(s, side);
            inside = std::max(inside, r.inside);
            outside = std::max(outside, r.outside);
        }
        // The incident wave has unit amplitude (the Gaussian's peak is
        // just below 1); nothing of it leaves the box.
        EXPECT_GT(inside, 0.9 * c.largest);
        // With the lower bound this allows about 0.805 to 0.939 in the in-plane case. The leak is
        // limited relative to the field reached inside, not to a fixed value.
        EXPECT_LT(inside, 1.05 * c.largest);
        EXPECT_LT(outside, 1e-10 * inside);
    }
}

// Each case must give its exact message. The first also has an eps of -1, so its message shows
// that the direction is checked before the permittivity. Messages quote the reduced direction: (2,
// 0, 4) reports 2 along z, and (3, 0, 0) reads [1, 0, 0].
TEST(PlaneWave, RefusesBadRequests) {
    Simulation s = build(grid(30, 30, 2), ends(Absorbing{4, 4}, Absorbing{4, 4}, Periodic{0}));
    Simulation glass = build(grid(30, 30, 2), ends(Absorbing{4, 4}, Absorbing{4, 4}, Periodic{0}), 0.99,
                             [](double x, double, double) { return x > 0.9 ? 2.0 : 1.0; });
    // big and big - 1 have no common factor, so that direction can't be reduced, and adding them
    // overflows 64 bits. The magnitude of least is 2^63, one more than the type holds, so negating
    // it overflows too.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::int64_t least = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        PlaneWave wave;
        const Simulation* sim;
        std::string message;
    };
    PlaneWave nan_frequency = wave({8, 8, 0}, {20, 20, 2}, {1, 0, 0}, {0, 1, 0});
    nan_frequency.waveform = fdtd::Waveform(fdtd::Gaussian{std::nan(""), 1, 4});
    PlaneWave negative_frequency = nan_frequency;
    negative_frequency.waveform = fdtd::Waveform(fdtd::Continuous{-1.0, {1, 0}, 2});
    const Case cases[] = {
        {"zero direction", wave({8, 8, 0}, {20, 20, 2}, {0, 0, 0}, {0, 1, 0}, -1), &s,
         "a plane wave's direction can't be zero"},
        {"eps", wave({8, 8, 0}, {20, 20, 2}, {1, 0, 0}, {0, 1, 0}, 0), &s,
         "the background's permittivity must be positive, got 0"},
        {"eps NaN", wave({8, 8, 0}, {20, 20, 2}, {1, 0, 0}, {0, 1, 0}, std::nan("")), &s,
         "the background's permittivity must be positive, got NaN"},
        {"face on the CPML", wave({4, 8, 0}, {20, 20, 2}, {1, 0, 0}, {0, 1, 0}), &s,
         "along X the box's faces, nodes 4 and 20, must be in order and a cell clear of the CPMLs (4 and 4 cells) "
         "and the ends of 30 cells"},
        {"faces out of order", wave({8, 20, 0}, {20, 20, 2}, {1, 0, 0}, {0, 0, 1}), &s,
         "along Y the box's faces, nodes 20 and 20, must be in order and a cell clear of the CPMLs (4 and 4 cells) "
         "and the ends of 30 cells"},
        {"high face in the CPML", wave({8, 8, 0}, {20, 26, 2}, {1, 0, 0}, {0, 0, 1}), &s,
         "along Y the box's faces, nodes 8 and 26, must be in order and a cell clear of the CPMLs (4 and 4 cells) "
         "and the ends of 30 cells"},
        {"periodic part", wave({8, 8, 0}, {20, 20, 1}, {1, 0, 0}, {0, 1, 0}), &s,
         "along the periodic Z the box must be whole (0 to 2) and the direction zero, got 0 to 1 and 0"},
        {"periodic direction", wave({8, 8, 0}, {20, 20, 2}, {2, 0, 4}, {0, 1, 0}), &s,
         "along the periodic Z the box must be whole (0 to 2) and the direction zero, got 0 to 2 and 2"},
        {"polarization along", wave({8, 8, 0}, {20, 20, 2}, {3, 0, 0}, {1, 0, 0}), &s,
         "the polarization [1.0, 0.0, 0.0] has nothing across the direction [1, 0, 0]"},
        {"polarization NaN", wave({8, 8, 0}, {20, 20, 2}, {1, 0, 0}, {0, std::nan(""), 0}), &s,
         "the polarization [0.0, NaN, 0.0] has nothing across the direction [1, 0, 0]"},
        {"NaN carrier", nan_frequency, &s, "a plane wave needs a carrier frequency that is positive and finite, got NaN"},
        {"negative carrier", negative_frequency, &s,
         "a plane wave needs a carrier frequency that is positive and finite, got -1"},
        {"huge direction", wave({8, 8, 0}, {20, 20, 2}, {big, big - 1, 0}, {0, 0, 1}), &s,
         "the direction [9223372036854775807, 9223372036854775806, 0] needs an auxiliary line of more than 4194304 "
         "nodes: give it smaller components"},
        {"least direction", wave({8, 8, 0}, {20, 20, 2}, {least, 1, 0}, {0, 0, 1}), &s,
         "the direction [-9223372036854775808, 1, 0] needs an auxiliary line of more than 4194304 nodes: give it "
         "smaller components"},
        {"long line", wave({8, 8, 0}, {20, 20, 2}, {20000, 1, 0}, {0, 0, 1}), &s,
         "the direction [20000, 1, 0] needs an auxiliary line of more than 4194304 nodes: give it smaller "
         "components"},
        {"mixed medium", wave({8, 8, 0}, {20, 20, 2}, {1, 0, 0}, {0, 1, 0}), &glass,
         "the medium on the box's surface must be uniform, with the permittivity 1 and no conductivity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy keeps the cases apart, and its empty plane_waves shows that a refused request
        // leaves nothing behind.
        Simulation copy = *c.sim;
        auto r = copy.add_plane_wave(c.wave);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_text(), "invalid fdtd: " + c.message);
        EXPECT_TRUE(copy.plane_waves.empty());
    }
    // A reduced minimum with a short line is fine: gcd of the least value.
    auto reduced = fdtd::sources::PlaneWaveRun::make(s, wave({8, 8, 0}, {20, 20, 2}, {least, least, 0}, {0, 0, 1}));
    ASSERT_TRUE(reduced) << reduced.error().to_text();
    // The common divisor is 2^63, which a signed 64-bit integer can't hold; dividing by it leaves
    // -1 along x and y.
    EXPECT_EQ(reduced->direction, (std::array<std::int64_t, 3>{-1, -1, 0}));
    // The Bloch twin refuses every launch.
    Simulation bloch = build(grid(30, 30, 2), ends(Absorbing{4, 4}, Absorbing{4, 4}, Periodic{1.0}));
    // This request breaks none of the rules above, so the phase of 1.0 along z is the sole reason
    // for the refusal.
    auto r = bloch.add_plane_wave(wave({8, 8, 0}, {20, 20, 2}, {1, 0, 0}, {0, 1, 0}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(),
              "invalid fdtd: a plane wave needs real fields: with a Bloch phase, launch a Current with it instead");
}

// The mode functions of the facade: the slab profiles, the cross-section as
// the caller gives it (cell order, boundary words, walls and PML), the
// layout of the vector fields, stopping, and every refusal in its order.
#include <gtest/gtest.h>

#include <cmath>

#include "checked/memory.hpp"
#include "eigen/krylov_schur.hpp"
#include "facade/modes.hpp"
#include "mode/slab.hpp"
#include "mode/vector/modes.hpp"
#include "text/text.hpp"

namespace {

using C = std::complex<double>;

// Checks the facade's slab and vector mode calls against the solvers beneath them, called directly
// with the same input. Results must match bit for bit, since the facade adds profiles, layout and
// checks but no arithmetic of its own to the modes. Stops are lambdas that count their questions,
// which shows how often a call asks and that it ends at the question answered with yes. Refusals
// are compared as "what|reason" text, and many cases are wrong in several ways at once, so that
// they also fix the order of the checks.
std::string what_reason(const error::Error& e) {
    const auto* v = e.as<error::InvalidValue>();
    return v ? std::string(v->what) + "|" + v->reason : e.to_text();
}

// The roots ask the stop once per `roots_per_question` roots, then the
// profiles once per `slab_poll_values` values, counting the positions each
// mode copies beside its profile's values: a stop answered at the k-th
// question ends the call there with nothing (the first and the last
// question of the roots, and the last of the profiles), and one that never
// comes gives the plain call's modes bit for bit.
TEST(SlabModes, TheRootsAndProfilesAskTheStopByAmountOfWork) {
    std::vector<double> x(1000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = -1 + 0.003 * double(i);
    // The core is 150 µm thick to get many modes: 2 × 150 / 1.55 × √(3.48² − 1.44²) is about
    // 613.2, which makes 614 TE modes. A thin core would not fill even one block of roots.
    const auto plain = facade::slab_modes("te", x, 1.44, 3.48, 1.44, 150.0, 1.55);
    ASSERT_TRUE(plain);
    const std::size_t values = plain->size() * x.size();
    // Rounded up, because the roots ask at the start of a block and a last, partly filled block
    // asks too.
    const int roots = int((plain->size() + mode::slab::roots_per_question - 1) / mode::slab::roots_per_question);
    ASSERT_GE(roots, 2);
    // Rounded down, because the profiles ask only when a full block of values has been reached.
    // The 2 counts the field value and the copied position: 614 modes at 1000 positions make
    // 1,228,000 values.
    const int questions = roots + int(2 * values / facade::slab_poll_values);
    // Keeps the test meaningful if the block sizes change: with several questions in the profiles,
    // the last one lies well apart from the last of the roots.
    ASSERT_GE(questions, roots + 3);
    int asked = 0;
    auto whole = facade::slab_modes_until("te", x, 1.44, 3.48, 1.44, 150.0, 1.55, [&] { return ++asked, false; });
    ASSERT_TRUE(whole);
    EXPECT_EQ(asked, questions);
    ASSERT_EQ(whole->size(), plain->size());
    for (std::size_t m = 0; m < plain->size(); ++m) EXPECT_EQ((*whole)[m].field, (*plain)[m].field);
    for (int k : {1, roots, questions}) {
        int n = 0;
        // The answer stays true from the k-th question on, so `n` equal to k also shows that
        // nothing asks again after the stop.
        auto stopped = facade::slab_modes_until("te", x, 1.44, 3.48, 1.44, 150.0, 1.55, [&] { return ++n >= k; });
        EXPECT_TRUE(stopped.stopped());
        EXPECT_EQ(n, k);
    }
}

TEST(SlabModes, ProfilesAtThePositions) {
    // The positions start below 0 and end beyond the thickness of 0.22, so the profile is read in
    // the core and on both sides of it.
    const std::vector<double> x{-0.1, 0, 0.11, 0.22, 0.4};
    // The word is taken in any case, but the mode reports it in lower case.
    for (const char* word : {"TE", "Te", "te"}) {
        auto r = facade::slab_modes(word, x, 1.44, 3.48, 1.44, 0.22, 1.55);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), 1u);
        const auto& m = (*r)[0];
        EXPECT_EQ(m.polarization, "te");
        EXPECT_EQ(m.order, 0u);
        EXPECT_NEAR(m.effective_index, 2.85136, 1e-5);
        EXPECT_EQ(m.x_um, x);
        // The same slab solved without the facade. `profile` is evaluated at the same positions,
        // so the values must be equal and not just close.
        const auto ref = mode::slab::Slab::make(1.44, 3.48, 1.44, 0.22)->modes(mode::Polarization::Te, 1.55)[0];
        for (std::size_t k = 0; k < x.size(); ++k) EXPECT_EQ(m.field[k], ref.profile(x[k]));
        // The profile is scaled to 1 at x = 0, here the second position.
        EXPECT_EQ(m.field[1], 1.0);
    }
    // Without positions the modes are still found, just with empty fields. A caller can ask for
    // the effective indices alone this way.
    auto tm = facade::slab_modes("Tm", {}, 1.0, 3.48, 1.44, 1.0, 1.55);
    ASSERT_TRUE(tm.has_value());
    ASSERT_GE(tm->size(), 2u);
    EXPECT_EQ((*tm)[1].order, 1u);
    EXPECT_EQ((*tm)[1].polarization, "tm");
    EXPECT_TRUE((*tm)[0].field.empty());
    // A slab that guides nothing gives an empty list, not an error. The claddings differ, so there
    // is a cutoff: 2π / 1.55 × 0.01 × √(3.48² − 1.44²) = 0.128 stays below the 0.316 that the
    // first TE mode needs. Between equal claddings one mode would always be guided.
    EXPECT_TRUE(facade::slab_modes("te", {}, 1.0, 3.48, 1.44, 0.01, 1.55)->empty());
}

// Polarization is checked first, then the slab, then the wavelength. The second case is wrong in
// all three and must name the polarization; the third, with a good word, must name the slab even
// though its wavelength is -1.
TEST(SlabModes, RefusalsInOrder) {
    struct Case {
        const char* p;
        double below, core, above, d, lambda;
        std::string message;
    } cases[] = {
        {" te", 1.44, 3.48, 1.44, 0.22, 1.55, "polarization|is \"te\" or \"tm\", not \" te\""},
        {"x\"y", 0.5, 3.48, 1.44, 0.22, -1, "polarization|is \"te\" or \"tm\", not \"x\\\"y\""},
        {"te", 0.5, 3.48, 1.44, 0.22, -1, "slab|indices must be finite and at least 1, got 0.5, 3.48, 1.44"},
        {"tm", 1.44, 3.48, 1.44, 0, NAN, "slab|the thickness must be positive, got 0 um"},
        {"tm", 1.44, 3.48, 1.44, 0.2, 0, "wavelength|must be positive and finite, got 0 um"},
        {"tm", 1.44, 3.48, 1.44, 0.2, INFINITY, "wavelength|must be positive and finite, got inf um"},
    };
    for (const Case& c : cases) {
        auto r = facade::slab_modes(c.p, {}, c.below, c.core, c.above, c.d, c.lambda);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(what_reason(r.error()), c.message);
    }
}

TEST(SlabModes, TooManyModesAreRefusedBeforeAnyIsSought) {
    // Each would run for minutes and take gigabytes if the modes were sought.
    struct Case {
        double core, d, lambda;
        std::size_t positions;
        // Only the start and the end of each message are compared, which leaves the wording
        // between them free.
        std::string starts, ends;
    } cases[] = {
        {3.48, 1e9, 1.55, 0, "slab|it guides 4087859236 TE modes at 1.55 um: with their profiles at 0 positions they "
                             "need 4.9 TB, more than the 100000 modes that one call solves",
         "; take a thinner core, a longer wavelength or a smaller index step"},
        {3.48, 0.22, 1e-9, 50, "slab|it guides 1393960000 TE modes at 1.00e-9 um: with their profiles at 50 "
                               "positions they need 2.8 TB, more than the 100000 modes",
         "index step"},
        {1e300, 0.22, 1.55, 0, "slab|it guides more than 2^64 TE modes at 1.55 um: with their profiles at 0 "
                               "positions they need more than 18 EB, more than the 100000 modes",
         "index step"},
        // 4088 modes: few enough to solve, but not with a million positions.
        {3.48, 1000, 1.55, 1000000, "slab|it guides 4088 TE modes at 1.55 um: with their profiles at 1000000 "
                                    "positions they need 65.4 GB, more than the 100000000 profile values of one call",
         "index step"},
    };
    for (const Case& c : cases) {
        // The values of the positions don't matter, just their count, as the call is refused
        // before a profile is evaluated. In the last case 4088 modes × 1,000,000 positions × 16
        // bytes, a position and a field value each, make the 65.4 GB of the message.
        const std::vector<double> x(c.positions, 0.0);
        auto r = facade::slab_modes("te", x, 1.44, c.core, 1.44, c.d, c.lambda);
        ASSERT_FALSE(r.has_value()) << c.starts;
        const std::string got = what_reason(r.error());
        // `rfind` from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(got.rfind(c.starts, 0), 0u) << got;
        EXPECT_TRUE(got.ends_with(c.ends)) << got;
    }
    // These checks take a count and not a list, so the limits can be tried without allocating ten
    // million positions.
    EXPECT_EQ(what_reason(facade::check_slab_positions(facade::max_slab_positions + 1).error()),
              "slab|10000001 positions are more than the 10000000 that one call evaluates profiles at");
    // The bounds themselves are taken.
    EXPECT_TRUE(facade::check_slab_positions(facade::max_slab_positions));
    EXPECT_TRUE(facade::check_section_nodes(facade::max_section_nodes));
    EXPECT_EQ(what_reason(facade::check_section_nodes(facade::max_section_nodes + 1).error()),
              "cross-section|10000001 nodes along an axis are more than 10000000");
}

// The factors of a real shift-invert factorization, as its analysis counts
// them, are refused before they are allocated when they and the matrix
// beside them pass the machine's memory, saying both figures; on a machine
// that holds them the same matrix factorizes.
TEST(VectorModes, TheFactorsTheAnalysisCountsMustFitTheMachine) {
    // One unknown per point of a 60 × 60 grid gives the 3600 that the message has to name.
    const std::size_t side = 60, n = side * side;
    std::vector<eigen::Triplet> t;
    for (std::size_t i = 0; i < side; ++i)
        for (std::size_t j = 0; j < side; ++j) {
            const std::size_t r = i * side + j;
            // Each point is coupled by -1 to its neighbours, at most four, so the eigenvalues lie
            // between 0.5 and 8.5. The shift of 0.25 is outside that interval, which keeps the
            // shifted matrix regular; a refusal can then come from the memory alone.
            t.push_back({r, r, C(4.5, 0)});
            // The four conditions leave out neighbours beyond the grid. Without them `r - 1` would
            // wrap below 0 at the first point, and the ends of two rows would be coupled.
            if (i > 0) t.push_back({r, r - side, C(-1, 0)});
            if (i + 1 < side) t.push_back({r, r + side, C(-1, 0)});
            if (j > 0) t.push_back({r, r - 1, C(-1, 0)});
            if (j + 1 < side) t.push_back({r, r + 1, C(-1, 0)});
        }
    {
        // Holds for this block only. The last check of the test lies outside it and so meets the
        // machine's real memory again.
        const checked::AssumedMemory machine(100000);
        auto refused = eigen::Shifted::make(n, t, C(0.25, 0));
        ASSERT_TRUE(refused.failed());
        const std::string text = what_reason(refused.error());
        EXPECT_TRUE(text.starts_with("eigenproblem|the shifted matrix can't be factorized: the factorization of 3600 "
                                     "unknowns needs about "))
            << text;
        EXPECT_NE(text.find(", more than this machine's " + text::bytes(100000) +
                            ": take a larger step or a smaller window"),
                  std::string::npos)
            << text;
    }
    EXPECT_TRUE(eigen::Shifted::make(n, t, C(0.25, 0)));
}

// x nodes 0..3, y nodes 0..2: 2 rows of 3 cells.
facade::CrossSection small() {
    // The six permittivities all differ, so a wrong cell order shows up as a wrong number.
    return facade::CrossSection::make({0, 1, 2, 3}, {0, 1, 2}, {C(1, 0), C(2, 0), C(3, 0), C(4, 0), C(5, 0), C(6, 0)});
}

TEST(VectorSection, CellsAreTakenRowByRowAlongY) {
    facade::CrossSection s = small();
    EXPECT_EQ(s.boundaries[2], "zero");
    auto built = s.build();
    ASSERT_TRUE(built.has_value());
    // Element j·(nx − 1) + i is cell (i, j).
    EXPECT_EQ(built->cell(0, 0).xx, C(1, 0));
    // Cell (2, 0) is element 0·3 + 2, the third value, and cell (0, 1) is element 1·3 + 0, the
    // fourth. Each value fills the whole diagonal xx, yy, zz, and the off-diagonal parts are 0.
    EXPECT_EQ(built->cell(2, 0).yy, C(3, 0));
    EXPECT_EQ(built->cell(0, 1).zz, C(4, 0));
    EXPECT_EQ(built->cell(1, 1).xy, C(0, 0));
    // Words are taken in any case. The edges come in the order west, east, south, north, in
    // `boundaries` as in `pml_um`. The mirror walls sit on the two edges without a layer, because
    // a PML on a mirrored edge is refused.
    s.boundaries = {"Zero", "ELECTRIC", "magnetic", "zero"};
    s.pml_um = {0.5, 0, 0, 0.25};
    s.pml_strength = 3;
    // `build` reads the fields as they stand at the call, so the section has to be built again
    // after an edit.
    built = s.build();
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->walls()[1], mode::vector::Wall::Electric);
    EXPECT_EQ(built->walls()[2], mode::vector::Wall::Magnetic);
    EXPECT_EQ(built->pml().west, 0.5);
    EXPECT_EQ(built->pml().north, 0.25);
    EXPECT_EQ(built->pml().strength, 3);
}

TEST(VectorModes, RefusalsInOrder) {
    const run::Stop stop = run::Stop::make();
    struct Case {
        facade::CrossSection s;
        double lambda;
        std::size_t count;
        std::optional<double> near;
        std::string message;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh copy of the good section and spoils it in one or two places.
    auto with = [](auto edit) {
        facade::CrossSection s = small();
        edit(s);
        return s;
    };
    // Wavelength -1, count 0 and a NaN index are wrong too in these first cases. A fault of the
    // section must be told before any of them.
    cases.push_back({with([](auto& s) { s.permittivity.pop_back(); }), -1, 0, NAN,
                     "cross-section|needs one permittivity per cell, ny × nx = 2 × 3, got 5"});
    // With no x nodes the number of cells is given as 0. Taking 1 from an unsigned size of 0 would
    // give a huge number instead.
    cases.push_back({with([](auto& s) { s.x_um.clear(); }), -1, 0, NAN,
                     "cross-section|needs one permittivity per cell, ny × nx = 2 × 0, got 6"});
    // The repeated node 1 and the unknown word "open" are both wrong; the nodes are checked first.
    cases.push_back({with([](auto& s) {
                         s.x_um = {0, 1, 1, 3};
                         s.boundaries[0] = "open";
                     }),
                     -1, 0, NAN, "cross-section|the x nodes must be finite and strictly increasing"});
    cases.push_back({with([](auto& s) { s.permittivity[2] = C(1, NAN); }), -1, 0, NAN,
                     "cross-section|every permittivity must be finite"});
    // Of two bad words the first in edge order is named, and the words come before the negative
    // layer.
    cases.push_back({with([](auto& s) {
                         s.boundaries = {"zero", "zero", "Open", "wall"};
                         s.pml_um[0] = -1;
                     }),
                     -1, 0, NAN, "boundary|is \"zero\", \"electric\" or \"magnetic\", not \"Open\""});
    cases.push_back({with([](auto& s) {
                         s.boundaries[3] = "magnetic";
                         s.pml_um[3] = 0.5;
                     }),
                     -1, 0, NAN, "PML|the north edge has a mirror wall; a PML needs it open"});
    cases.push_back({with([](auto& s) { s.pml_strength = -1; }), -1, 0, NAN,
                     "PML|thicknesses and strength must be finite and not negative"});
    // Two layers of 1.5 um take up the window's whole width of 3 um. That is already refused, as
    // no space would be left between them.
    cases.push_back({with([](auto& s) { s.pml_um = {1.5, 1.5, 0, 0}; }), -1, 0, NAN,
                     "PML|the layers are thicker than the window"});
    // From here the section is good, and the arguments are put right one at a time: the wavelength
    // is checked first, then the count, then the index to look near.
    cases.push_back({small(), -1, 0, NAN, "wavelength|must be positive and finite, got -1 um"});
    cases.push_back({small(), 1.55, 0, NAN, "mode count|must be at least 1"});
    cases.push_back({small(), 1.55, 1, NAN, "mode search|the effective index to look near must be finite, got NaN"});
    // Input the solver could only fail on, refused naming the value and
    // where it is.
    cases.push_back({with([](auto& s) { s.permittivity[4] = C(0, 0); }), 1.55, 1, std::nullopt,
                     "cross-section|the permittivity is 0 in the cell at x = 1 to 2 um, y = 1 to 2 um (row 1, "
                     "column 1): the operator divides by it"});
    // Element 5 is row 1, column 2. The message names it together with the first cell, whose sign
    // it breaks.
    cases.push_back({with([](auto& s) { s.permittivity[5] = C(-3, 0.5); }), 1.55, 1, std::nullopt,
                     "cross-section|the permittivity changes sign, 1+0i in the cell at x = 0 to 1 um, y = 0 to 1 um "
                     "(row 0, column 0) and -3+0.5i in the cell at x = 2 to 3 um, y = 1 to 2 um (row 1, column 2): "
                     "the solver needs one sign of its real part throughout"});
    // Judged by the size of the complex number: a real part of 0 is no fault here, but 1e-300 is
    // far below the smallest size taken.
    cases.push_back({with([](auto& s) { s.permittivity[1] = C(0, 1e-300); }), 1.55, 1, std::nullopt,
                     "cross-section|the permittivity 0+1.00e-300i in the cell at x = 1 to 2 um, y = 0 to 1 um (row 0, "
                     "column 1) is outside the 1.00e-150 to 1.00e150 in size that the operator can be formed at"});
    cases.push_back({with([](auto& s) { s.permittivity[3] = C(1e300, 0); }), 1.55, 1, std::nullopt,
                     "cross-section|the permittivity 1.00e300+0i in the cell at x = 0 to 1 um, y = 1 to 2 um (row 1, "
                     "column 0) is outside the 1.00e-150 to 1.00e150 in size that the operator can be formed at"});
    cases.push_back({small(), 1e-300, 1, std::nullopt,
                     "cross-section|the step from x = 0 to 1 um is 1.00e300 wavelengths of 1.00e-300 um, outside the "
                     "0.000001 to 10000 wavelengths that the operator can be formed at"});
    // The steps are measured in wavelengths: 1e300 / 1.55 = 6.45e299. The nodes are finite and
    // increasing, so the earlier check of the nodes lets them pass.
    cases.push_back({with([](auto& s) { s.y_um = {0, 1, 1e300}; }), 1.55, 1, std::nullopt,
                     "cross-section|the step from y = 1 to 1.00e300 um is 6.45e299 wavelengths of 1.55 um, outside "
                     "the 0.000001 to 10000 wavelengths that the operator can be formed at"});
    // The highest index is the root of the largest permittivity, √6 = 2.4495, so the limit here is
    // about 245.
    cases.push_back({small(), 1.55, 1, 1e300,
                     "mode search|near_index 1.00e300 is more than 100 times the section's highest index, "
                     "2.449489742783178: no mode lies near it"});
    for (const Case& c : cases) {
        auto r = facade::vector_modes(c.s, c.lambda, c.count, c.near, stop);
        // `failed` is asked rather than plain falseness, since a stopped call has no list either
        // but is not an error.
        ASSERT_TRUE(r.failed()) << c.message;
        EXPECT_EQ(what_reason(r.error()), c.message);
    }
}

// A silicon strip in silica, 0.1 µm cells: 20 × 14 cells.
facade::CrossSection strip_section() {
    std::vector<double> x, y;
    for (int i = 0; i <= 20; ++i) x.push_back(-1.0 + 0.1 * i);
    for (int j = 0; j <= 14; ++j) y.push_back(-0.7 + 0.1 * j);
    std::vector<C> eps;
    // y is the outer loop, so the cells are added row by row along y, the order that `make`
    // expects.
    for (std::size_t j = 0; j + 1 < y.size(); ++j)
        for (std::size_t i = 0; i + 1 < x.size(); ++i) {
            const double xc = 0.5 * (x[i] + x[i + 1]), yc = 0.5 * (y[j] + y[j + 1]);
            // Cells are sorted by their centre. In y the centres nearest to 0 are ±0.05 and ±0.15,
            // so two rows fall in the core. The permittivities are squares of indices near 3.48
            // and 1.444.
            eps.push_back(std::fabs(xc) < 0.25 && std::fabs(yc) < 0.11 ? C(12.1, 0) : C(2.085, 0));
        }
    return facade::CrossSection::make(x, y, eps);
}

TEST(VectorModes, FieldsRowByRowAlongY) {
    const facade::CrossSection s = strip_section();
    auto r = facade::vector_modes(s, 1.55, 2, std::nullopt, run::Stop::make());
    ASSERT_FALSE(r.failed()) << r.error().to_text();
    ASSERT_TRUE(r.done());
    ASSERT_EQ(r->size(), 2u);

    const auto section = *s.build();
    // The reference: the same section solved directly, with a stop that never comes. The mode list
    // is copied out of its result here.
    const auto modes = *mode::vector::modes_until(section, 2, std::nullopt, [] { return false; }, 1.55);
    for (std::size_t k = 0; k < 2; ++k) {
        const facade::VectorMode& v = (*r)[k];
        const auto f = *modes[k].fields(section);
        EXPECT_EQ(v.effective_index, modes[k].effective_index());
        EXPECT_EQ(v.te_fraction, modes[k].te_fraction());
        ASSERT_EQ(v.x_um.size(), 20u);
        ASSERT_EQ(v.y_um.size(), 14u);
        // Fields are told at cell centres, not at nodes: 21 nodes give 20 positions, the first
        // halfway between -1.0 and -0.9.
        EXPECT_DOUBLE_EQ(v.x_um[0], -0.95);
        ASSERT_EQ(v.hy.size(), 20u * 14u);
        for (std::size_t j = 0; j < 14; ++j)
            for (std::size_t i = 0; i < 20; ++i) {
                // The solver counts along y first and the facade along x first. Cell i = 3, j = 2
                // is element 3·14 + 2 = 44 there and 2·20 + 3 = 43 here. Using one formula for
                // both would compare different cells, and with 20 × 14 cells this shows, as the
                // section is not square.
                EXPECT_EQ(v.ex[j * 20 + i], f.e[i * 14 + j][0]);
                EXPECT_EQ(v.hz[j * 20 + i], f.h[i * 14 + j][2]);
                EXPECT_EQ(v.hy[j * 20 + i], f.h[i * 14 + j][1]);
            }
    }
    // A stopped solve gives no list.
    const run::Stop stopped = run::Stop::make();
    stopped.request();
    auto none = facade::vector_modes(s, 1.55, 1, std::nullopt, stopped);
    ASSERT_FALSE(none.failed());
    EXPECT_TRUE(none.stopped());
    // A deadline of 0 ns has passed by the time the solve first asks, so it must end the call just
    // as a request does.
    auto late = facade::vector_modes(s, 1.55, 1, std::nullopt, run::Stop::make(std::chrono::nanoseconds(0)));
    ASSERT_FALSE(late.failed());
    EXPECT_TRUE(late.stopped());
}

// Making a mode's fields takes tens of ms on a large section: the stop is
// asked once before each mode's, after the solve's own questions. A stop
// at one of them leaves no list; unstopped, the questions change nothing.
TEST(VectorModes, EachModesFieldsAskTheStop) {
    const facade::CrossSection s = strip_section();
    int solve_questions = 0;
    const auto section = *s.build();
    // Counts the solver's own questions, so that the test needs no fixed number and still holds if
    // the solver comes to ask more or less often.
    ASSERT_TRUE(mode::vector::modes_until(section, 2, std::nullopt, [&] { return ++solve_questions, false; }, 1.55));
    int asked = 0;
    auto whole = facade::vector_modes_until(s, 1.55, 2, std::nullopt, [&] { return ++asked, false; });
    ASSERT_FALSE(whole.failed()) << whole.error().to_text();
    ASSERT_TRUE(whole.done());
    // One more question for each of the two modes' fields.
    EXPECT_EQ(asked, solve_questions + 2);
    const auto plain = facade::vector_modes(s, 1.55, 2, std::nullopt, run::Stop::make());
    ASSERT_TRUE(plain.done());
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ((*whole)[k].effective_index, (*plain)[k].effective_index);
        EXPECT_EQ((*whole)[k].ez, (*plain)[k].ez);
        EXPECT_EQ((*whole)[k].hy, (*plain)[k].hy);
    }
    // These two questions come right before the fields of the first and of the second mode. At the
    // later one the first mode is already made and must be dropped with the rest.
    for (const int k : {solve_questions + 1, solve_questions + 2}) {
        int n = 0;
        // The answer is yes at the k-th question alone. Had the call ignored it and gone on, the
        // later questions would say no and a list would come back.
        auto r = facade::vector_modes_until(s, 1.55, 2, std::nullopt, [&] { return ++n == k; });
        ASSERT_FALSE(r.failed()) << r.error().to_text();
        EXPECT_TRUE(r.stopped()) << k;
        EXPECT_EQ(n, k);
    }
}

}  // namespace

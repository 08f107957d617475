/*
 * Checks S-matrices, the spectra built from them, fixed components and the shared checks on
 * parameters and validity. Refusals are compared as text through reason(), often with inputs that
 * break two rules at once, so the order of the checks is tested along with the wording. Failing is
 * a one-port component whose matrix holds its own wavelength, which lets the spectrum test see
 * that results stay in order and which of several errors is returned.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "circuit/component.hpp"
#include "circuit/spectrum.hpp"

namespace {

using circuit::Complex;
using circuit::SMatrix;

// as() gives null when the error is of another kind; the full text is then returned, so an
// unexpected error shows up in the comparison instead of crashing the test.
std::string reason(const error::Error& e) {
    const auto* v = e.as<error::InvalidValue>();
    return v ? std::string(v->what) + ": " + v->reason : e.to_text();
}

// Dereferences the result unchecked, so it is meant for lengths that um() accepts.
units::Wavelength wl(double um) { return *units::Wavelength::um(um); }

// The fourth case has both a short row and a NaN, and the shape must be what is reported.
TEST(SMatrix, FromRowsChecksShapeBeforeFiniteness) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<std::vector<Complex>> rows;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{1, 2}, {3}}, "S-matrix: must be square: 2 rows, but a row of 1 values"},
        {{{nan}}, "S-matrix: every value must be finite, got NaN+0i"},
        {{{inf}}, "S-matrix: every value must be finite, got inf+0i"},
        {{{1, 2}, {nan}}, "S-matrix: must be square: 2 rows, but a row of 1 values"},
        {{{1, Complex(0, -inf)}, {0, 0}}, "S-matrix: every value must be finite, got 0-infi"},
    };
    for (const auto& c : cases) {
        auto s = SMatrix::from_rows(c.rows);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(reason(s.error()), c.message);
    }
    // No rows at all is a valid matrix with n = 0, not an error of shape.
    auto empty = SMatrix::from_rows({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->n, 0u);
    auto ok = SMatrix::from_rows({{1, 2}, {3, Complex(0, 4)}});
    ASSERT_TRUE(ok.has_value());
    // Indexes are row, then column: (1, 0) is the first value of the second row.
    EXPECT_EQ((*ok)(1, 0), Complex(3, 0));
    EXPECT_EQ((*ok)(1, 1), Complex(0, 4));
}

TEST(SMatrix, FromFnCallsInRowMajorOrder) {
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    auto s = SMatrix::from_fn(3, [&](std::size_t r, std::size_t c) {
        calls.emplace_back(r, c);
        return Complex(double(r), double(c));
    });
    ASSERT_EQ(calls.size(), 9u);
    // With n = 3 the call number k gives row k / 3 and column k % 3, so k = 5 is (1, 2), the value
    // checked below in values[5].
    for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(calls[k], std::make_pair(k / 3, k % 3));
    EXPECT_EQ(s.values[5], Complex(1, 2));
}

TEST(SMatrix, OutOfRangeAccessIsAnInvariantFailure) {
    auto s = SMatrix::zeros(2);
    // Indexes run from 0 to 1 here, so row 2 is the first one outside. The failure is thrown and
    // not returned as a Result.
    EXPECT_THROW((void)s(2, 0), error::InvariantFailure);
}

TEST(SMatrix, ReciprocityError) {
    EXPECT_EQ(SMatrix::from_rows({{0, 1}, {1, 0}})->reciprocity_error(), 0.0);
    // The error is the size of the complex difference between mirrored entries: |1 - i| = √2.
    // Comparing magnitudes alone would give 0, since both are 1.
    EXPECT_DOUBLE_EQ(SMatrix::from_rows({{0, 1}, {Complex(0, 1), 0}})->reciprocity_error(), std::sqrt(2.0));
    EXPECT_EQ(SMatrix::zeros(0).reciprocity_error(), 0.0);
    // A NaN difference is not reciprocal: it must not hide behind a smaller
    // finite maximum.
    auto s = SMatrix::zeros(3);
    // The other mirrored pairs differ by 0. Comparisons with NaN are false, so a plain running
    // maximum could drop it and report 0.
    s(1, 0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(s.reciprocity_error()));
}

// The first call has no matrices for its one wavelength and fails on the count. The second has
// matching counts, so the check reaches the size, 3 against two port names.
TEST(Spectrum, MakeChecksCountsThenSizes) {
    auto a = circuit::Spectrum::make({"a", "b"}, {wl(1.5)}, {});
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(reason(a.error()), "spectrum: needs one S-matrix per wavelength: 1 wavelengths, 0 matrices");
    auto b = circuit::Spectrum::make({"a", "b"}, {wl(1.5)}, {SMatrix::zeros(3)});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(reason(b.error()), "spectrum: has 2 ports, but an S-matrix of 3");
}

// Fails at wavelengths from 1.55 µm on, naming the wavelength.
class Failing final : public circuit::Component {
public:
    std::string debug() const override { return "Failing"; }
    std::string_view kind() const override { return "failing"; }
    std::span<const circuit::Port> ports() const override { return ports_; }
    std::span<const circuit::Parameter> parameters() const override { return {}; }
    error::Result<SMatrix> s_matrix(std::span<const double>, units::Wavelength w) const override {
        if (w.um() >= 1.55) return error::invalid("test", text::fmt("at {}", w.um()));
        // The wavelength is stored as the matrix's only value, so a result can be traced back to
        // the point it was computed for.
        return SMatrix::from_fn(1, [&](auto, auto) { return Complex(w.um(), 0); });
    }
    circuit::Provenance provenance() const override { return {}; }

private:
    // Kept as a member because ports() returns a view of it.
    std::vector<circuit::Port> ports_ = circuit::ports({"p"});
};

TEST(Spectrum, OfKeepsOrderAndLowestIndexErrorWins) {
    Failing f;
    std::vector<units::Wavelength> ws;
    // The points run from 1.0 to 1.499 µm, below the 1.55 where Failing starts to refuse.
    for (int k = 0; k < 500; ++k) ws.push_back(wl(1.0 + 0.001 * k));
    auto s = circuit::Spectrum::of(f, ws, {});
    ASSERT_TRUE(s.has_value());
    for (std::size_t k = 0; k < ws.size(); ++k) EXPECT_EQ(s->matrices()[k].values[0].real(), ws[k].um());
    EXPECT_EQ(s->ports(), std::vector<std::string>{"p"});

    // Both 1.6 and 1.7 fail. The error of 1.6, the earlier in the list, must be returned whichever
    // is computed first.
    const std::vector<units::Wavelength> bad = {wl(1.5), wl(1.6), wl(1.7)};
    auto e = circuit::Spectrum::of(f, bad, {});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(reason(e.error()), "test: at 1.6");

    // No wavelengths still makes a valid spectrum: it has no matrices but keeps the component's
    // port names.
    auto none = circuit::Spectrum::of(f, {}, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->matrices().empty());
    EXPECT_EQ(none->ports().size(), 1u);
}

TEST(Fixed, NamesMustMatchAndReciprocityIsExact) {
    const std::vector<std::string> two = {"a", "b"};
    auto bad = circuit::Fixed::make("fixed", two, SMatrix::zeros(3));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(reason(bad.error()), "S-matrix: has 3 ports, but 2 names");

    auto r = circuit::Fixed::make("fixed", two, *SMatrix::from_rows({{0, 0.5}, {0.5, 0}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->reciprocal());
    // A difference of 1e-7 is enough to lose reciprocity, as no tolerance is applied.
    auto nr = circuit::Fixed::make("fixed", two, *SMatrix::from_rows({{0, 0.5}, {0.5000001, 0}}));
    EXPECT_FALSE(nr->reciprocal());
    // A fixed matrix takes no parameters and doesn't depend on the wavelength, so three stray
    // values and 9 µm must give back the stored matrix.
    const double junk[] = {1, 2, 3};
    auto s = r->s_matrix(junk, wl(9));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, r->s());
    EXPECT_TRUE(r->defaults().empty());
    // The outer result is a success that holds an empty optional: having no derivatives isn't an
    // error.
    EXPECT_FALSE(r->derivatives({}, wl(1))->has_value());
    EXPECT_EQ(r->provenance().source, "a fixed S-matrix");
}

TEST(Check, CountAndRangeMessages) {
    const circuit::Parameter coupling{"coupling", "", 0.5, 0, 1};
    const std::vector<circuit::Parameter> params = {coupling};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> values;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{2}, "component: a coupler's coupling must be from 0 to 1 , got 2"},
        {{nan}, "component: a coupler's coupling must be from 0 to 1 , got NaN"},
        {{0.5, 0.5}, "component: a coupler takes 1 parameter values, got 2"},
        {{}, "component: a coupler takes 1 parameter values, got 0"},
    };
    // In the case of two values both are within range, so only the count can be what is refused.
    for (const auto& c : cases) {
        auto r = circuit::components::check("coupler", params, c.values);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(reason(r.error()), c.message);
    }
    // Both ends of the range are allowed, as is the upper end of the validity band below.
    for (double v : {0.0, 1.0}) {
        const double vs[] = {v};
        EXPECT_TRUE(circuit::components::check("coupler", params, vs).has_value());
    }
    circuit::Provenance band{circuit::Fidelity::Analytic, "", 0.0, std::make_pair(1.5, 1.6)};
    auto v = circuit::components::check_validity("waveguide", band, wl(1.7));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(reason(v.error()), "component: a waveguide's model holds from 1.5 to 1.6 um, not at 1.7 um");
    EXPECT_TRUE(circuit::components::check_validity("waveguide", band, wl(1.6)).has_value());
}

}  // namespace

// The stop question and the three answers of work that can be stopped.
#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "error/try.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"

namespace {

TEST(Ask, AnEmptyAskNeverStopsAndAGivenOneIsAsked) {
    const halt::Ask never;
    EXPECT_FALSE(never());
    EXPECT_FALSE(static_cast<bool>(never));
    int asked = 0;
    const halt::Ask counted = [&] { return ++asked == 2; };
    EXPECT_TRUE(static_cast<bool>(counted));
    EXPECT_FALSE(counted());
    EXPECT_TRUE(counted());
    EXPECT_EQ(asked, 2);
    const halt::Ask empty;
    EXPECT_FALSE(halt::Ask(empty)());
}

halt::Outcome<std::unique_ptr<int>> source(int how) {
    if (how == 0) return std::make_unique<int>(7);
    if (how == 1) return error::invalid("source", "no value");
    return halt::stopped;
}

// Passes both the error and the stop on, as TAV_TRY does.
halt::Outcome<std::string> twice(int how) {
    TAV_TRY(v, source(how));
    return std::to_string(2 * **v);
}

error::Result<int> plain(bool ok) {
    if (!ok) return error::invalid("plain", "refused");
    return 3;
}

halt::Outcome<void> steps(int how, bool ok) {
    TAV_TRY_VOID(plain(ok));
    TAV_TRY_VOID(source(how));
    return {};
}

TEST(Outcome, HoldsAValueAnErrorOrTheStop) {
    auto v = twice(0);
    ASSERT_TRUE(v.done());
    EXPECT_FALSE(v.stopped());
    EXPECT_EQ(*v, "14");
    auto e = twice(1);
    EXPECT_FALSE(e);
    EXPECT_TRUE(e.failed());
    EXPECT_FALSE(e.stopped());
    EXPECT_EQ(e.error().to_text(), error::Error::invalid("source", "no value").to_text());
    auto s = twice(2);
    EXPECT_FALSE(s);
    EXPECT_TRUE(s.stopped());
    EXPECT_FALSE(s.failed());
}

TEST(Outcome, VoidStepsPassOnErrorsOfPlainResultsAndStops) {
    EXPECT_TRUE(steps(0, true).done());
    EXPECT_TRUE(steps(0, false).failed());
    EXPECT_TRUE(steps(1, true).failed());
    EXPECT_TRUE(steps(2, true).stopped());
    EXPECT_TRUE(steps(2, false).failed());
}

TEST(Outcome, UnstoppedWorkGivesItsValueOrError) {
    auto v = halt::unstopped(source(0));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v, 7);
    EXPECT_FALSE(halt::unstopped(source(1)).has_value());
    EXPECT_THROW((void)halt::unstopped(source(2)), error::InvariantFailure);
}

// A layer's own error type: its errors and the stop pass on alike, and the
// stop is never mistaken for one of its errors.
struct Place {
    std::size_t at = 0;
};

halt::Outcome<int, Place> read_at(int how) {
    if (how == 0) return 5;
    if (how == 1) return std::unexpected(Place{9});
    return halt::stopped;
}

halt::Outcome<std::string, Place> read_twice(int how) {
    TAV_TRY(v, read_at(how));
    return std::to_string(2 * *v);
}

// Where only an error can go once the stop has been answered.
std::expected<int, Place> failure_or_zero(int how) {
    auto r = read_at(how);
    if (r.stopped()) return 0;
    if (r.failed()) return halt::failure_of(std::move(r));
    return *r;
}

TEST(Outcome, AnOwnErrorTypePassesOnAndStopsApart) {
    EXPECT_EQ(*read_twice(0), "10");
    auto e = read_twice(1);
    ASSERT_TRUE(e.failed());
    EXPECT_EQ(e.error().at, 9u);
    EXPECT_TRUE(read_twice(2).stopped());
    EXPECT_EQ(*failure_or_zero(0), 5);
    EXPECT_EQ(failure_or_zero(1).error().at, 9u);
    EXPECT_EQ(*failure_or_zero(2), 0);
    EXPECT_EQ(halt::unstopped(read_at(1)).error().at, 9u);
    EXPECT_THROW((void)halt::failure_of(read_at(0)), error::InvariantFailure);
}

// Asks each time the count passes another multiple of the step, once for a
// piece that passes several, and never again once stopped.
template <class M>
void asks_by_work() {
    int asked = 0;
    M meter([&] { return ++asked == 3; }, 10);
    EXPECT_FALSE(meter.add(9));   // 9
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(meter.add(1));   // 10: first multiple
    EXPECT_FALSE(meter.add(35));  // 45: passes 20, 30, 40 at once
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(meter.add(4));   // 49
    EXPECT_TRUE(meter.add(1));    // 50: the third question answers true
    EXPECT_TRUE(meter.stopped());
    EXPECT_TRUE(meter.add(100));
    EXPECT_TRUE(meter.ask());
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(meter.questions(), 3u);
    EXPECT_EQ(meter.total(), 50u);
}

TEST(Meter, AsksByAmountOfWork) {
    asks_by_work<halt::Meter>();
    asks_by_work<halt::LocalMeter>();
    halt::LocalMeter never({}, 1);
    EXPECT_FALSE(never.add(1000));
    EXPECT_FALSE(never.ask());
    EXPECT_EQ(never.questions(), 0u);
}

// The one thread's meter, which keeps the next multiple of its step, asks
// after exactly the pieces whose running sum passes a multiple of the step,
// as the shared one does: pieces of every size (none, within a step, across
// several), with questions asked at once between them.
TEST(Meter, OneThreadAsksAfterThePiecesThatPassAMultiple) {
    const std::uint64_t step = 37;
    std::vector<std::uint64_t> asked_local, asked_shared, expected;
    halt::LocalMeter local([&] { return asked_local.push_back(asked_local.size()), false; }, double(step));
    halt::Meter shared([&] { return asked_shared.push_back(asked_shared.size()), false; }, double(step));
    std::uint64_t sum = 0, x = 12345;
    for (std::uint64_t k = 0; k < 2000; ++k) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        const std::uint64_t piece = (x >> 33) % 4 == 0 ? (x >> 40) % 200 : (x >> 40) % 9;
        const std::size_t before_local = asked_local.size(), before_shared = asked_shared.size();
        EXPECT_FALSE(local.add(piece));
        EXPECT_FALSE(shared.add(piece));
        const bool passes = (sum + piece) / step != sum / step;
        sum += piece;
        EXPECT_EQ(asked_local.size() - before_local, passes ? 1u : 0u) << k;
        EXPECT_EQ(asked_shared.size() - before_shared, passes ? 1u : 0u) << k;
        if (k % 97 == 0) {
            EXPECT_FALSE(local.ask());
            EXPECT_FALSE(shared.ask());
        }
    }
    EXPECT_EQ(local.questions(), shared.questions());
    EXPECT_EQ(local.total(), double(sum));
}

}  // namespace

// The automatic choice of a direct solver from benchmark records.
#include <cmath>

#include <gtest/gtest.h>

#include "backend/auto.hpp"

using namespace backend::auto_choice;

namespace {

// The list of usable backends handed to choose for the cases of Rules. It leaves out pardiso, so
// the case with a pardiso record ten times faster than the own one still goes to umfpack, and the
// reason adds that pardiso isn't available.
const std::vector<std::string> kBoth = {"tavrinel", "umfpack"};
constexpr std::uint64_t kMarch7 = 1772841600;  // 2026-03-07 00:00 UTC

// A passed run that fits kProblem in kind and symmetry, with 4 threads unless told otherwise.
// Tests change one field of the returned copy to knock a record out by one rule at a time.
Measured record(std::string backend, backend::Index unknowns, double seconds, backend::Index threads = 4) {
    Measured m;
    m.kind = "fdfd2d";
    m.backend = std::move(backend);
    m.unknowns = unknowns;
    m.threads = threads;
    m.seconds = seconds;
    // An hour past midnight, so the date in a reason has to be cut down from a time within the
    // day. Read in a zone two hours behind UTC it would print 2026-03-06 and the expected texts
    // would fail.
    m.when = kMarch7 + 3600;
    m.symmetric = true;
    return m;
}

// The thread count isn't part of the problem; choose takes it as a separate argument.
const Problem kProblem{"fdfd2d", 100000, true};

}  // namespace

TEST(AutoChoice, WithoutRecordsTakesTheOwnBackend) {
    EXPECT_EQ(decide(kProblem), Decision::own("no benchmark records on this machine"));
    // An override that holds an empty list gives the same answer as the call above, made before
    // this test sets one.
    override_slot() = State{std::make_shared<const std::vector<Measured>>(), nullptr};
    EXPECT_EQ(decide(kProblem).reason, "no benchmark records on this machine");
    // with an override holding records, the rule applies on this thread
    override_slot() = State{std::make_shared<const std::vector<Measured>>(std::vector<Measured>{
                                record("tavrinel", 100000, 10.0), record("umfpack", 100000, 5.0)}),
                            nullptr};
    EXPECT_EQ(decide(kProblem).name, "umfpack");
    // The slot outlives the test, so it is emptied here; otherwise a later decide on this thread
    // would still see the two records.
    override_slot().reset();
}

// Calls choose directly with records, thread count and free memory given, so the outcome doesn't
// depend on the benchmarks kept on the machine.
TEST(AutoChoice, Rules) {
    auto failed = [](Measured m) {
        m.failed = true;
        return m;
    };
    auto with_memory = [](Measured m, std::uint64_t bytes) {
        m.memory = bytes;
        return m;
    };
    // At 1.0 s these two records would look fast, but one differs from kProblem in kind and the
    // other in symmetry, so neither counts and the reason says that nothing of this kind was
    // measured.
    Measured other_kind = record("umfpack", 100000, 1.0);
    other_kind.kind = "fdfd3d";
    Measured unsymmetric = record("umfpack", 100000, 1.0);
    unsymmetric.symmetric = false;
    struct Case {
        // A backend is compared with an own run of the same size: own at 90000 and umfpack at
        // 100000 form no pair. One failed umfpack run at 120000 also rules umfpack out, although
        // its passed run at 100000 is twice as fast.
        std::vector<Measured> records;
        // Threads of the pool, not of the records. For a pool of 6, records at 4 and 8 are equally
        // near and 4 wins: 10.0 / 5.0 = 2.0 picks umfpack, where 8 would give 10.0 / 20.0 = 0.5
        // and keep the own backend.
        backend::Index threads;
        // Free memory in bytes, left empty where memory plays no part. With 4.0 GB free, a run
        // that took 8.0 GB is passed over and one that took 2.0 GB is accepted.
        std::optional<std::uint64_t> free;
        Decision expected;
    };
    // The speedup is the own time divided by the other's. The bound of 1.1 is inclusive: 1.1 / 1.0
    // is enough and 1.09 / 1.0 isn't. A refusal prints two decimals, so 1.09 doesn't read as 1.1.
    const std::vector<Case> cases = {
        {{other_kind, unsymmetric}, 4, {},
         Decision::own("no benchmark records on this machine for this kind of problem")},
        {{failed(record("tavrinel", 100000, 1.0))}, 4, {},
         Decision::own("no benchmark run of this kind of problem passed its check")},
        // the thread count nearest the pool's, the smaller on a tie: 4 of 4 and 8 for a pool of 6
        {{record("tavrinel", 100000, 10.0, 4), record("umfpack", 100000, 5.0, 4), record("tavrinel", 100000, 10.0, 8),
          record("umfpack", 100000, 20.0, 8)},
         6, {},
         Decision{"umfpack", "2.0 times faster than tavrinel's own at 100000 unknowns on 4 threads on this machine, "
                             "measured 2026-03-07"}},
        {{record("tavrinel", 100000, 10.0, 1), record("umfpack", 100000, 5.0, 1)}, 1, {},
         Decision{"umfpack", "2.0 times faster than tavrinel's own at 100000 unknowns on 1 thread on this machine, "
                             "measured 2026-03-07"}},
        // 4.5 times the size, or no own record of the same size: ignored
        {{record("tavrinel", 450000, 10.0), record("umfpack", 450000, 1.0), record("tavrinel", 90000, 10.0),
          record("umfpack", 100000, 1.0)},
         4, {},
         Decision::own("no other backend was measured against tavrinel's own on this machine")},
        // on either side of a factor of 4 in size: 3.9 times stands for the problem, 4.1 times doesn't
        {{record("tavrinel", 390000, 10.0), record("umfpack", 390000, 5.0)}, 4, {},
         Decision{"umfpack", "2.0 times faster than tavrinel's own at 390000 unknowns on 4 threads on this machine, "
                             "measured 2026-03-07"}},
        {{record("tavrinel", 410000, 10.0), record("umfpack", 410000, 5.0)}, 4, {},
         Decision::own("no other backend was measured against tavrinel's own on this machine")},
        {{record("tavrinel", 100000, 1.05), record("umfpack", 100000, 1.0)}, 4, {},
         Decision::own("no backend was measured 10% faster on this machine (the best, umfpack, 1.05 times at 100000 "
                       "unknowns)")},
        // on either side of the least speedup: 1.09 times isn't enough, 1.1 times is
        {{record("tavrinel", 100000, 1.09), record("umfpack", 100000, 1.0)}, 4, {},
         Decision::own("no backend was measured 10% faster on this machine (the best, umfpack, 1.09 times at 100000 "
                       "unknowns)")},
        {{record("tavrinel", 100000, 1.1), record("umfpack", 100000, 1.0)}, 4, {},
         Decision{"umfpack", "1.1 times faster than tavrinel's own at 100000 unknowns on 4 threads on this machine, "
                             "measured 2026-03-07"}},
        {{record("tavrinel", 100000, 10.0), record("umfpack", 100000, 5.0), record("pardiso", 100000, 1.0)}, 4, {},
         Decision{"umfpack", "2.0 times faster than tavrinel's own at 100000 unknowns on 4 threads on this machine, "
                             "measured 2026-03-07; pardiso isn't available"}},
        {{record("tavrinel", 100000, 10.0), record("umfpack", 100000, 5.0),
          failed(record("umfpack", 120000, 5.0))},
         4, {},
         Decision::own("no other backend was measured against tavrinel's own on this machine; umfpack missed an "
                       "accuracy check here")},
        // runs without a positive finite time are left out of the cohort
        {{record("tavrinel", 100000, 10.0), record("umfpack", 100000, std::nan("")),
          record("umfpack", 100000, 0.0)},
         4, {}, Decision::own("no other backend was measured against tavrinel's own on this machine")},
        // fast enough but too large for the free memory
        {{record("tavrinel", 100000, 10.0), with_memory(record("umfpack", 100000, 5.0), 8000000000)}, 4,
         std::uint64_t{4000000000},
         Decision::own("no faster backend fits the free memory; umfpack would need about 8.0 GB of the 4.0 GB free")},
        {{record("tavrinel", 100000, 10.0), with_memory(record("umfpack", 100000, 5.0), 2000000000)}, 4,
         std::uint64_t{4000000000},
         Decision{"umfpack", "2.0 times faster than tavrinel's own at 100000 unknowns on 4 threads on this machine, "
                             "measured 2026-03-07"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> available = kBoth;
        // The expected reason is printed on a mismatch, since it is what tells the rows apart; the
        // loop goes on to the remaining cases.
        EXPECT_EQ(choose(kProblem, c.records, available, c.threads, c.free), c.expected) << c.expected.reason;
    }
}

// The memory rule passes over a candidate that does not fit to the next one
// that is fast enough.
TEST(AutoChoice, NextCandidateWhenTheFastestDoesNotFit) {
    // Five times faster than the own backend (10.0 / 2.0) but needing 9 GB where the call below
    // offers 1 GB, so the search has to move on to beta at 10.0 / 5.0 = 2.0.
    Measured big = record("alpha", 100000, 2.0);
    big.memory = 9000000000;
    const std::vector<Measured> records = {record("tavrinel", 100000, 10.0), big, record("beta", 100000, 5.0)};
    // alpha and beta stand only in this list and in the records; choose works on names and needs
    // no such backends to exist.
    const std::vector<std::string> available = {"tavrinel", "alpha", "beta"};
    const Decision d = choose(kProblem, records, available, 4, std::uint64_t{1000000000});
    EXPECT_EQ(d.name, "beta");
    // The reason describes the backend taken first, then the faster one passed over and why. The
    // record of beta sets no memory, and that doesn't rule it out.
    EXPECT_EQ(d.reason,
              "2.0 times faster than tavrinel's own at 100000 unknowns on 4 threads on this machine, measured "
              "2026-03-07; alpha would need about 9.0 GB of the 1.0 GB free");
}

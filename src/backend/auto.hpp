// src/backend/auto.hpp — the automatic choice of a direct solver from
// benchmark records measured on this machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/matrix.hpp"

namespace backend::auto_choice {

struct Problem {
    std::string kind;  // e.g. "fdfd2d"
    Index unknowns = 0;
    bool symmetric = false;
};

struct Decision {
    std::string name;
    std::string reason;

    static Decision own(std::string reason) { return Decision{"tavrinel", std::move(reason)}; }
    bool operator==(const Decision&) const = default;
};

// One benchmark record.
struct Measured {
    std::optional<std::uint64_t> memory;  // bytes
    std::string kind;
    std::string backend;
    Index unknowns = 0;
    Index threads = 0;
    double seconds = 0.0;
    std::uint64_t when = 0;  // seconds since 1970-01-01 UTC
    bool symmetric = false;
    bool failed = false;
};

struct State {
    std::shared_ptr<const std::vector<Measured>> records;
    std::shared_ptr<const std::function<std::optional<std::uint64_t>()>> free_memory;
};

namespace choose_detail {
struct Candidate {
    const Measured* record = nullptr;
    double speedup = 0.0;
};
}  // namespace choose_detail

// This thread's override of the process-wide state; when set, `decide` uses
// it on this thread.
std::optional<State>& override_slot();

// Chooses a backend for the problem from this thread's override or the
// process-wide records. Never fails.
Decision decide(const Problem& problem);

// The rule behind `decide`.
Decision choose(const Problem& problem, const std::vector<Measured>& records, const std::vector<std::string>& available,
                Index threads, std::optional<std::uint64_t> free);

}  // namespace backend::auto_choice

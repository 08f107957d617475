// src/fdfd/direct.hpp — the direct solve of an FDFD system: the choice of a
// backend, a symmetric factorization of the diagonally scaled operator when
// it is exactly complex symmetric and factors cleanly, the general LU
// otherwise, and solves with the factors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/auto.hpp"
#include "backend/choice.hpp"
#include "backend/direct.hpp"
#include "error/error.hpp"
#include "fdfd/krylov.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"

namespace fdfd::direct {

using Point = sparse::Point;

// The backend for a problem, and an analysis to reuse for a matrix of the
// same pattern (the next wavelength of a sweep).
struct Plan {
    std::optional<std::string> note;  // why this backend, absent when the caller named it
    std::shared_ptr<const backend::DirectSolver> solver;
    std::shared_ptr<const backend::Analysis> analysis;  // null: analyse afresh

    static error::Result<Plan> for_problem(const backend::Choice& choice, const backend::auto_choice::Problem& problem);
    // The plan of an automatic choice that decided as given: that backend, or
    // the own one with a note saying why the decision couldn't be had.
    static error::Result<Plan> for_decision(const backend::auto_choice::Decision& decision);
};

// A factorized operator.
class Direct {
public:
    // Factorizes the n × n matrix of the triplets, n = positions.size();
    // positions[k] is the grid position of unknown k. `until`, when set, is
    // asked between the factorization's fronts (or phases); once it answers
    // true the factorization ends there, stopped.
    static halt::Outcome<Direct> make(std::span<const Triplet> triplets, std::span<const Point> positions, Plan plan,
                                      const halt::Ask& until = {});

    // The plan for the next matrix of the same pattern: this factorization's
    // backend and analysis.
    Plan plan() const { return Plan{note_, solver_, analysis_}; }
    // x with A x = b. `until`, when set, is asked after the solve and
    // between the backend's refinement steps; once it says yes the call ends
    // there, stopped.
    halt::Outcome<std::vector<Complex>> solve(std::span<const Complex> b, const halt::Ask& until = {}) const;

    const std::optional<std::string>& note() const { return note_; }
    // The scaling s (B = S A S⁻¹ was factorized), empty on the general path.
    const std::vector<Complex>& scaling() const { return scaling_; }
    // Whether the symmetric factorization of the scaled matrix was kept.
    bool symmetric() const { return symmetric_; }
    const backend::Factorization& factors() const { return *factors_; }

private:
    static halt::Outcome<Direct> general(std::span<const Triplet> triplets, std::span<const Point> positions,
                                         Plan plan, const krylov::Sparse* built, const halt::Ask& until);

    std::optional<std::string> note_;
    std::vector<Complex> scaling_;
    std::shared_ptr<const backend::DirectSolver> solver_;
    std::shared_ptr<const backend::Analysis> analysis_;
    std::unique_ptr<backend::Factorization> factors_;
    std::size_t n_ = 0;
    bool symmetric_ = false;
};

}  // namespace fdfd::direct

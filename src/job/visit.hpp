// src/job/visit.hpp — one branch for each alternative of a variant.
//
//     std::visit(job::Each{[&](const ModeMonitor& m) { ... },
//                          [&](const FluxMonitor& f) { ... }, ...},
//                plan);
//
// builds only when every alternative has a branch that takes it, so a new
// alternative of a plan, a stop rule or a boundary is a compile error at
// each place that must decide what to do with it. Branches name their
// types: a generic `auto` branch would take any new alternative silently.
// An alternative with nothing to do gets an empty branch, which says so.
#pragma once

namespace job {

template <class... Branch>
struct Each : Branch... {
    using Branch::operator()...;
};

}  // namespace job

// src/job/fdtd/memory.hpp — the bytes an fdtd run will hold, and the check
// of a set-up against the machine's memory.
#pragma once

#include <cstdint>
#include <optional>

#include "error/error.hpp"
#include "job/fdtd/setup.hpp"

namespace job::fdtd {

// The bytes the run will hold: the simulation's (`Simulation::estimate_bytes`)
// and every transform `add_items` adds, counted as the engine counts them
// before allocating (port modes copied into mode monitors included), the
// sums a stoppable batch keeps aside (`batching`), the boxes a tiled batch
// captures at its steps, and the pieces of a field map in flight while it
// is recorded; nothing when the count overflows.
std::optional<std::uint64_t> memory_estimate(const Setup& setup);
// Refuses a set-up whose estimate exceeds the memory the process can have
// (checked::memory_room), saying both.
error::Result<void> check_memory(const Setup& setup);

}  // namespace job::fdtd

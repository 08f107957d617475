// src/backend/capabilities.hpp — what a direct-solver backend says of itself,
// and the interface of optional dense kernels for the own solver's fronts.
// Both are declared with the multifrontal solver that takes the kernels
// (sparse/dense_kernels.hpp), below the backends.
#pragma once

#include "sparse/dense_kernels.hpp"

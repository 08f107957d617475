// Evaluating parameter expressions: the cost per run of a compiled program of
// about twenty instructions, and per re-evaluation of a ten-parameter table
// with one value changed (what a sweep does per point).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "expr/expr.hpp"

namespace {

// 21 instructions once folded: nine loads and constants, nine arithmetic
// operations, a sine and a square root.
const char* const program_text = "x*2 + sin(t*30 deg)*s - sqrt(x*x + y*y)/t";

// 21 instructions of arithmetic only: the interpreter's own cost.
const char* const arithmetic_text = "x*2 + t*s - (x*x + y*y)/s - min(s, x)";

expr::parse::Expr program(const char* text) {
    auto e = expr::parse::Expr::parse(text, expr::Scope::make());
    if (!e) std::abort();
    return *e;
}

void run_program(benchmark::State& state, const char* text, bool checked) {
    const auto e = program(text);
    std::vector<double> values(expr::Scope::builtins, 0.0);
    values[0] = 1.5;   // x
    values[1] = -0.25; // y
    values[3] = 0.75;  // t
    values[4] = 2.0;   // s
    for (auto _ : state) {
        benchmark::DoNotOptimize(values.data());
        auto v = e.run(values, checked);
        benchmark::DoNotOptimize(v);
    }
    state.counters["instructions"] = static_cast<double>(e.code().size());
}

void BM_RunChecked(benchmark::State& state) { run_program(state, program_text, true); }
void BM_RunPlain(benchmark::State& state) { run_program(state, program_text, false); }
void BM_RunArithmeticChecked(benchmark::State& state) { run_program(state, arithmetic_text, true); }

std::vector<std::pair<std::string, std::string>> ten_parameters() {
    return {
        {"gap", "200 nm"},
        {"width", "500 nm"},
        {"pitch", "width + gap"},
        {"radius", "5 um + 2 * gap"},
        {"angle", "atan2(gap, radius)"},
        {"shift", "radius * sin(angle)"},
        {"cells", "floor(10 um / pitch)"},
        {"length", "cells * pitch"},
        {"taper", "clamp(length / 20, 100 nm, 2 um)"},
        {"offset", "if(cells > 10, shift + taper, shift - taper)"},
    };
}

void BM_ParametersWith(benchmark::State& state) {
    auto p = expr::Parameters::make(ten_parameters());
    if (!p) std::abort();
    double gap = 0.2;
    for (auto _ : state) {
        gap = gap < 0.3 ? gap + 1e-6 : 0.2;
        auto q = p->with("gap", gap);
        benchmark::DoNotOptimize(q);
    }
}

void BM_ParametersMake(benchmark::State& state) {
    const auto defs = ten_parameters();
    for (auto _ : state) {
        auto p = expr::Parameters::make(defs);
        benchmark::DoNotOptimize(p);
    }
}

void BM_Parse(benchmark::State& state) {
    const auto scope = expr::Scope::make();
    for (auto _ : state) {
        auto e = expr::parse::Expr::parse(program_text, scope);
        benchmark::DoNotOptimize(e);
    }
}

BENCHMARK(BM_RunChecked);
BENCHMARK(BM_RunPlain);
BENCHMARK(BM_RunArithmeticChecked);
BENCHMARK(BM_ParametersWith);
BENCHMARK(BM_ParametersMake);
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();

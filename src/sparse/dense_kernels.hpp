// src/sparse/dense_kernels.hpp — what a direct-solver backend says of itself,
// and the interface of optional dense kernels for the own solver's fronts.
// Declared here, below the backends, because the multifrontal solver takes
// the kernels; the names stay in the backend's namespace.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace backend {

// How a backend uses threads.
struct Unstated {
    bool operator==(const Unstated&) const = default;
};
struct SharedPool {
    bool operator==(const SharedPool&) const = default;
};
struct FreeText {
    std::string text;
    bool operator==(const FreeText&) const = default;
};
using Threading = std::variant<Unstated, SharedPool, FreeText>;

struct Capabilities {
    std::string name;
    std::string version;
    std::string licence;
    Threading threading;
    // In order: first; symmetric (takes matrices flagged symmetric and
    // factorizes them in a symmetric mode); third; fourth. Read them by name.
    std::array<bool, 4> flags{true, false, false, false};

    static Capabilities make(std::string name, std::string version, std::string licence) {
        return Capabilities{std::move(name), std::move(version), std::move(licence), Unstated{},
                            {true, false, false, false}};
    }
    bool first() const { return flags[0]; }
    bool symmetric() const { return flags[1]; }
    bool third() const { return flags[2]; }
    bool fourth() const { return flags[3]; }
    bool operator==(const Capabilities&) const = default;
};

namespace dense {

// A strided view of a dense complex matrix: element (i, j) is
// data[i * row_stride + j * col_stride].
struct View {
    std::complex<double>* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 1;
    std::ptrdiff_t col_stride = 0;
};

// External dense kernels the multifrontal factorization may use for its
// fronts instead of its own. All work in place; `parallel` allows the pool.
class DenseKernels {
public:
    virtual ~DenseKernels() = default;
    virtual Capabilities capabilities() const = 0;
    // C := C + alpha · A · op(B), op(B) = Bᵀ (plain) when transpose_b; only
    // the lower triangle of C when lower_only.
    virtual void matmul(View c, View a, View b, bool transpose_b, bool lower_only, std::complex<double> alpha,
                        bool parallel) const = 0;
    // B := L⁻¹ B, L unit lower triangular.
    virtual void solve_unit_lower(View l, View b, bool parallel) const = 0;
    // B := B U⁻¹, U upper triangular.
    virtual void solve_upper_right(View u, View b, bool parallel) const = 0;
    // B := B L⁻ᵀ, L unit lower triangular.
    virtual void solve_unit_lower_transposed_right(View l, View b, bool parallel) const = 0;
    // Partial-pivoting LU in place; position i of the result holds the index
    // within A of the row that ended at position i.
    virtual std::vector<std::size_t> lu(View a, bool parallel) const = 0;
};

}  // namespace dense
}  // namespace backend

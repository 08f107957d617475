// src/job/fdfd/plane.cpp — the effective-index plane.
#include "job/fdfd/plane.hpp"

#include <algorithm>

#include "job/slab_index.hpp"

namespace job::fdfd {

namespace {

// Signatures of up to 64·inline_words layers are computed on the stack.
constexpr std::size_t inline_words = 8;

}  // namespace

// Layer l owns bit l % 64 of word l / 64, so layer 70 sets bit 6 of word 1. A layer without shapes
// keeps a 0 bit at every point and never tells two columns apart.
void Plane::signature(double x, double y, std::uint64_t* out) const {
    // Bits are only ORed in below, and `make` reuses one buffer for all cells, so stale bits must
    // go first.
    std::fill(out, out + words_, std::uint64_t{0});
    const auto& shapes = structure_.shapes();
    for (std::size_t l = 0; l < layers_; ++l)
        if (!shapes[l].empty() && structure_.core_at(l, x, y)) out[l / 64] |= std::uint64_t{1} << (l % 64);
}

std::size_t Plane::lookup(const std::uint64_t* sig) const {
    if (words_ == 1) {  // up to 64 layers: one word to compare per entry
        for (std::size_t e = 0; e < indices_.size(); ++e)
            if (signatures_[e] == sig[0]) return e;
        return 0;
    }
    for (std::size_t e = 0; e < indices_.size(); ++e)
        if (std::equal(sig, sig + words_, signatures_.data() + e * words_)) return e;
    // Entry 0 exists because `make` asserts a non-empty table; `index_at` indexes with this result
    // unchecked.
    return 0;
}

error::Result<Plane> Plane::make(stack::Structure structure, const Pair& layer_z, mode::Polarization polarization,
                                 const ::fdfd::Grid2d& grid, double wavelength_um) {
    Plane p(std::move(structure));
    p.layers_ = p.structure_.stack().layers().size();
    // Rounds up: 64 layers take one word, 65 take two. The minimum of one leaves a word to compare
    // even for a stack without layers.
    p.words_ = std::max<std::size_t>(1, (p.layers_ + 63) / 64);
    std::vector<std::uint64_t> sig(p.words_);
    for (std::size_t j = 0; j < grid.ny; ++j) {
        const double y = grid.y0 + (static_cast<double>(j) + 0.5) * grid.dy;
        for (std::size_t i = 0; i < grid.nx; ++i) {
            const double x = grid.x0 + (static_cast<double>(i) + 0.5) * grid.dx;
            p.signature(x, y, sig.data());
            bool known = false;
            for (std::size_t e = 0; e < p.indices_.size() && !known; ++e)
                known = std::equal(sig.begin(), sig.end(), p.signatures_.begin() + static_cast<std::ptrdiff_t>(e * p.words_));
            if (known) continue;
            const stack::Structure& s = p.structure_;
            // The slab is solved at the first centre showing this signature, and its index then
            // stands for every later point with the same one.
            TAV_TRY(n, slab_index([&](double z) -> const material::Material& { return s.material_at(x, y, z); },
                                  polarization, layer_z, wavelength_um));
            // Both tables grow together, which keeps entry e's words at e * words_ as `lookup`
            // expects.
            p.signatures_.insert(p.signatures_.end(), sig.begin(), sig.end());
            p.indices_.push_back(*n);
        }
    }
    TAV_ASSERT(!p.indices_.empty(), "a plane over a grid without cells");
    return p;
}

double Plane::index_at(double x, double y) const {
    if (words_ <= inline_words) {
        // Left uninitialized because `signature` fills the first words_ words, the only ones
        // `lookup` reads. Being local, it is not shared between concurrent calls.
        std::uint64_t sig[inline_words];
        signature(x, y, sig);
        return indices_[lookup(sig)];
    }
    std::vector<std::uint64_t> sig(words_);
    signature(x, y, sig.data());
    return indices_[lookup(sig.data())];
}

double Plane::operator()(double x, double y) const {
    const double n = index_at(x, y);
    return n * n;
}

::fdfd::Permittivity permittivity(Plane plane) {
    // Copies of the callback share this one const table and keep it alive.
    auto shared = std::make_shared<const Plane>(std::move(plane));
    return [shared](double x, double y) { return (*shared)(x, y); };
}

}  // namespace job::fdfd

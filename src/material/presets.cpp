// src/material/presets.cpp — the three built-in materials of silicon photonics.
#include <vector>

#include "material/material.hpp"

namespace material {
namespace {

// Credit line of the public refractive-index database whose entries the
// presets match, followed by ": " and the entry's path there.
constexpr const char* kDatabase =
    "refractiveindex.info database of optical constants (CC0 1.0), M. N. Polyanskiy, "
    "\"Refractiveindex.info database of optical constants,\" Sci. Data 11, 94 (2024)";

std::string database(const char* path) { return std::string(kDatabase) + ": " + path; }

}  // namespace

Material silicon() {
    // w and n pair up by position and bypass Table::make, so nothing checks them at run time: both
    // must keep the same length and w must rise strictly. A missing n would be filled with 0 by
    // Spline::natural.
    std::vector<double> w = {1.2,  1.22, 1.24, 1.26, 1.28, 1.3, 1.32, 1.34, 1.36, 1.38, 1.4,  1.45,
                             1.5,  1.55, 1.6,  1.65, 1.7,  1.8, 1.9,  2.0,  2.25, 2.5,  2.75, 3.0,
                             4.0,  5.0,  6.0,  7.0,  8.0,  9.0, 10.0, 11.0, 12.0, 13.0, 14.0};
    std::vector<double> n = {3.5167, 3.5133, 3.5102, 3.5072, 3.5043, 3.5016, 3.499,  3.4965, 3.4941,
                             3.4918, 3.4896, 3.4845, 3.4799, 3.4757, 3.4719, 3.4684, 3.4653, 3.4597,
                             3.455,  3.451,  3.4431, 3.4375, 3.4334, 3.4302, 3.4229, 3.4195, 3.4177,
                             3.4165, 3.4158, 3.4153, 3.415,  3.4147, 3.4145, 3.4144, 3.4142};
    Provenance p{
        293.0,
        "H. H. Li, \"Refractive index of silicon and germanium and its wavelength and temperature "
        "derivatives,\" J. Phys. Chem. Ref. Data 9, 561-658 (1980)",
        "10.1063/1.555624",
        database("main/Si/Li-293K"),
        "crystalline silicon; Table 1 of the publication at 293 K, checked against the paper; "
        "uncertainty +-2e-4 as the publication states"};
    // The band ends are the first and last knots, so no wavelength inside it is extrapolated; they
    // must change together with w. The absent κ makes silicon lossless in this model.
    return unchecked_material("Si", Model::Table{Spline::natural(std::move(w), std::move(n)), std::nullopt},
                              std::move(p), 1.2, 14.0);
}

Material silica() {
    Provenance p{293.15,
                 "I. H. Malitson, \"Interspecimen comparison of the refractive index of fused silica,\" "
                 "J. Opt. Soc. Am. 55, 1205-1209 (1965)",
                 "10.1364/JOSA.55.001205", database("main/SiO2/Malitson"),
                 "fused silica, Eq. (1), checked against the paper; fit residual 10.5e-6 on average; thermal "
                 "and deposited oxides differ slightly"};
    // Each pair is B and then C in µm, squared during evaluation. The resonances at about 0.07,
    // 0.12 and 9.9 µm lie outside the band, so no denominator reaches zero within it. At 1.55 µm
    // the sum gives ε ≈ 2.085 and n ≈ 1.444.
    return unchecked_material(
        "SiO2",
        Model::Sellmeier{{{0.6961663, 0.0684043}, {0.4079426, 0.1162414}, {0.8974794, 9.896161}}, 1.0},
        std::move(p), 0.21, 3.71);
}

Material silicon_nitride() {
    Provenance p{std::nullopt,
                 "K. Luke, Y. Okawachi, M. R. E. Lamont, A. L. Gaeta, M. Lipson, \"Broadband mid-infrared "
                 "frequency comb generation in a Si3N4 microresonator,\" Opt. Lett. 40, 4823-4826 (2015)",
                 "10.1364/OL.40.004823", database("main/Si3N4/Luke"),
                 "Eq. (1), checked against the paper; 340 nm LPCVD Si3N4 annealed at 1200 C, on 3.1 um of "
                 "thermal SiO2 on silicon"};
    // Both resonances lie outside the band, the second so far above it that its term is small and
    // negative: at 1.55 µm it is about −0.063 beside +3.048 from the first, so ε ≈ 3.985 and n ≈
    // 1.996.
    return unchecked_material("Si3N4", Model::Sellmeier{{{3.0249, 0.1353406}, {40314, 1239.842}}, 1.0},
                              std::move(p), 0.31, 5.504);
}

}  // namespace material

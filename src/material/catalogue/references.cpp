// src/material/catalogue/references.cpp — the bibliography of the catalogue.
//
// One row per publication; entries list the keys they cite and model
// provenances take their citation and DOI from here. Only what was checked
// against independent sources is written: a citation, title, DOI or URL that
// could not be confirmed stays empty, and displays leave an empty one out.
#include <array>

#include "material/catalogue/catalogue.hpp"
#include "text/text.hpp"

namespace material::catalogue::references {
namespace {

// Holds the bibliography as one constant table and serves it in three ways: table() exposes the
// rows as they stand, row() finds one by key, and references() turns a list of keys into owned
// Reference records. Both lookups run through row(), so a key that is not listed ends in the same
// invariant failure whichever way it arrives. Nothing here changes at run time. The array length
// is written out: one initialiser too many does not compile, but a length set too high leaves
// value-initialised rows at the end, so adjust it with the list.
constexpr std::array<Row, 42> kRows = {{
    {"li-1980", "H. H. Li, J. Phys. Chem. Ref. Data 9, 561 (1980)",
     "Refractive index of silicon and germanium and its wavelength and temperature derivatives",
     "10.1063/1.555624", ""},
    {"malitson-1965", "I. H. Malitson, J. Opt. Soc. Am. 55, 1205 (1965)",
     "Interspecimen comparison of the refractive index of fused silica",
     "10.1364/JOSA.55.001205", ""},
    {"leviton-frey-2006", "D. B. Leviton and B. J. Frey, Proc. SPIE 6273, 62732K (2006)",
     "Temperature-dependent absolute refractive index measurements of synthetic fused silica",
     "10.1117/12.672853", "https://arxiv.org/abs/0805.0091"},
    {"luke-2015", "K. Luke, Y. Okawachi, M. R. E. Lamont, et al., Opt. Lett. 40, 4823 (2015)",
     "Broadband mid-infrared frequency comb generation in a Si3N4 microresonator",
     "10.1364/OL.40.004823", ""},
    {"zelmon-1997", "D. E. Zelmon, D. L. Small, and D. Jundt, J. Opt. Soc. Am. B 14, 3319 (1997)",
     "Infrared corrected Sellmeier coefficients for congruently grown lithium niobate and 5 mol.% magnesium oxide-doped lithium niobate",
     "10.1364/JOSAB.14.003319", ""},
    {"linbo3-tensors-2002", "",
     "",
     "", ""},
    {"linbo3-eo-accurate-2017", "",
     "",
     "", ""},
    {"linbo3-eo-method-2017", "",
     "",
     "", ""},
    {"linbo3-r22-dispersion-2007", "",
     "",
     "", ""},
    {"linbo3-shg-melt-1971", "R. C. Miller, W. A. Nordland, and P. M. Bridenbaugh, J. Appl. Phys. 42, 4145 (1971)",
     "Dependence of second-harmonic-generation coefficients of LiNbO3 on melt composition",
     "", ""},
    {"algaas-eo-mqw-1988", "",
     "",
     "", ""},
    {"algan-chi2-2005", "N. A. Sanford, A. V. Davydov, D. V. Tsvetkov, et al., J. Appl. Phys. 97, 053512 (2005)",
     "Measurement of second order susceptibilities of GaN and AlGaN",
     "", "https://www.nist.gov/publications/measurement-second-order-susceptibilities-gan-and-algan"},
    {"linbo3-thz-pockels-2025", "D. Chelladurai, M. Kohli, J. Winiger, et al., Nat. Mater. (2025)",
     "Barium titanate and lithium niobate permittivity and Pockels coefficients from megahertz to sub-terahertz frequencies",
     "10.1038/s41563-025-02158-1", ""},
    {"chi2-absolute-scale-1997", "I. Shoji, T. Kondo, A. Kitamoto, et al., J. Opt. Soc. Am. B 14, 2268 (1997)",
     "Absolute scale of second-order nonlinear-optical coefficients",
     "10.1364/JOSAB.14.002268", ""},
    {"nlo-crystal-standards-1992", "D. A. Roberts, IEEE J. Quantum Electron. 28, 2057 (1992)",
     "Simplified characterization of uniaxial and biaxial nonlinear optical crystals: a plea for standardization of nomenclature and conventions",
     "10.1109/3.159516", ""},
    {"chi2-measurements-1976", "M. M. Choy and R. L. Byer, Phys. Rev. B 14, 1693 (1976)",
     "Accurate second-order susceptibility measurements of visible and infrared nonlinear crystals",
     "10.1103/PhysRevB.14.1693", ""},
    {"jundt-1997", "D. H. Jundt, Opt. Lett. 22, 1553 (1997)",
     "Temperature-dependent Sellmeier equation for the index of refraction, n_e, in congruent lithium niobate",
     "10.1364/OL.22.001553", ""},
    {"gayer-2008", "O. Gayer, Z. Sacks, E. Galun, and A. Arie, Appl. Phys. B 91, 343 (2008)",
     "Temperature and wavelength dependent refractive index equations for MgO-doped congruent and stoichiometric LiNbO3",
     "10.1007/s00340-008-2998-2", ""},
    {"gehrsitz-2000", "S. Gehrsitz, F. K. Reinhart, C. Gourgon, et al., J. Appl. Phys. 87, 7825 (2000)",
     "The refractive index of AlxGa1-xAs below the band gap: accurate determination and empirical modeling",
     "10.1063/1.373462", ""},
    {"algaas-index-mbe-2021", "K. Papatryfonos, T. Angelova, A. Brimont, et al., AIP Adv. 11, 025327 (2021)",
     "Refractive indices of MBE-grown AlxGa(1-x)As ternary alloys in the transparent wavelength region",
     "10.1063/5.0039631", "https://doi.org/10.1063/5.0039631"},
    {"skauli-2003", "T. Skauli, P. S. Kuo, K. L. Vodopyanov, et al., J. Appl. Phys. 94, 6447 (2003)",
     "Improved dispersion relations for GaAs and applications to nonlinear optics",
     "10.1063/1.1621740", ""},
    {"op-gaas-nonlinearity-2002", "",
     "",
     "", ""},
    {"gaas-eo-1992", "",
     "",
     "", ""},
    {"gaas-eo-bulk-1976", "M. Sugie and K. Tada, Jpn. J. Appl. Phys. 15, 421 (1976)",
     "Measurements of the linear electrooptic coefficients and analysis of the nonlinear susceptibilities in cubic GaAs and hexagonal CdS",
     "10.1143/JJAP.15.421", ""},
    {"algaas-parameters-1985", "S. Adachi, J. Appl. Phys. 58, R1 (1985)",
     "GaAs, AlAs, and AlxGa1-xAs: material parameters for use in research and device applications",
     "10.1063/1.336070", ""},
    {"afromowitz-1974", "",
     "",
     "", ""},
    {"algaas-chi2-1993", "",
     "",
     "", ""},
    {"algaas-on-insulator-shg-2024", "",
     "",
     "", ""},
    {"tanaka-1986", "",
     "Refractive indices of In0.49Ga0.51-xAlxP lattice matched to GaAs",
     "", ""},
    {"ingap-optical-constants-1995", "M. Schubert, V. Gottschalch, C. M. Herzinger, et al., J. Appl. Phys. 77, 3416 (1995)",
     "Optical constants of GaxIn1-xP lattice matched to GaAs",
     "10.1063/1.358632", ""},
    {"ingap-chi2-1997", "Y. Ueno, V. Ricci, and G. I. Stegeman, J. Opt. Soc. Am. B 14, 1428 (1997)",
     "Second-order susceptibility of Ga0.5In0.5P crystals at 1.5 µm and their feasibility for waveguide quasi-phase matching",
     "10.1364/JOSAB.14.001428", ""},
    {"ingap-on-insulator-2026", "",
     "",
     "", ""},
    {"pettit-turner-1965", "G. D. Pettit and W. J. Turner, J. Appl. Phys. 36, 2081 (1965)",
     "Refractive index of InP",
     "10.1063/1.1714410", ""},
    {"inp-eo-raman-1984", "",
     "Electrooptic properties and Raman scattering in InP",
     "", ""},
    {"inp-shg-1974", "",
     "",
     "", ""},
    {"aln-index-crystals-1966", "J. Pastrňák and L. Roskovcová, Phys. Status Solidi 14, K5 (1966)",
     "Refraction index measurements on AlN single crystals",
     "10.1002/pssb.19660140127", ""},
    {"aln-nonlinear-eo-2017", "",
     "",
     "", ""},
    {"aln-eo-waveguides-1992", "",
     "",
     "", ""},
    {"rigler-2015", "",
     "",
     "", ""},
    {"rigler-2013", "",
     "",
     "", ""},
    {"ferrini-2002", "R. Ferrini, G. Guizzetti, M. Patrini, et al., Eur. Phys. J. B (2002)",
     "Optical functions of InGaP/GaAs epitaxial layers from 0.01 to 5.5 eV",
     "10.1140/epjb/e2002-00177-x", ""},
    {"arbabi-goddard-2013", "A. Arbabi and L. L. Goddard, Opt. Lett. 38, 3878 (2013)",
     "Measurements of the refractive indices and thermo-optic coefficients of Si3N4 and SiOx using microring "
     "resonances",
     "", ""},
}};

}  // namespace

// The span points into the constant array, so it stays valid for the whole run and needs no copy.
// Rows come in the order written above, which is not sorted by key, so a caller that wants a
// sorted list has to sort its own copy.
std::span<const Row> table() { return kRows; }

// Returns a reference into the constant table, which callers may keep; the provenance helper of
// the models and references() both depend on this lookup.
const Row& row(std::string_view key) {
    // A linear scan that stops at the first exact, case-sensitive match. Keys must therefore be
    // unique: a second row under the same key would compile without complaint and never be found
    // here, though table() would still show it.
    for (const auto& r : kRows)
        if (r.key == key) return r;
    // Keys are written in the program, not typed by a user, so a miss counts as a broken invariant
    // and not as an error to hand back. There is no return after this call, so the function relies
    // on it not coming back. The message carries the key that was asked for.
    error::invariant_failed(text::fmt("no reference {}", key), __FILE__, __LINE__);
}

// The result follows the order of the keys, and a key given twice appears twice. An empty span
// gives an empty list.
std::vector<Reference> references(std::span<const std::string_view> keys) {
    std::vector<Reference> out;
    // One record is added per key, so this single reservation covers the whole loop.
    out.reserve(keys.size());
    for (auto key : keys) {
        // A key that is not listed ends the call here; it is not skipped, so the result cannot be
        // silently shorter than the key list.
        const Row& r = row(key);
        // The texts are copied into strings of their own, so a Reference does not depend on the
        // table. Only the URL changes its form: an empty one becomes nullopt, while an empty
        // citation, title or DOI stays an empty string. Code that displays a Reference therefore
        // has to test the URL for presence and the other three for emptiness.
        out.push_back(Reference{std::string(r.key), std::string(r.citation), std::string(r.title), std::string(r.doi),
                                r.url.empty() ? std::nullopt : std::optional<std::string>(std::string(r.url))});
    }
    return out;
}

}  // namespace material::catalogue::references

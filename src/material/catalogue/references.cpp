// src/material/catalogue/references.cpp — the bibliography of the catalogue.
//
// One row per publication; entries list the keys they cite and model
// provenances take their citation and DOI from here. Rows whose citation is
// not yet fully transcribed say so in their citation text and carry no DOI.
#include <array>

#include "material/catalogue/catalogue.hpp"
#include "text/text.hpp"

namespace material::catalogue::references {
namespace {

constexpr std::array<Row, 41> kRows = {{
    {"li-1980", "H. H. Li, J. Phys. Chem. Ref. Data 9, 561-658 (1980)",
     "Refractive index of silicon and germanium and its wavelength and temperature derivatives", "10.1063/1.555624", ""},
    {"malitson-1965", "I. H. Malitson, J. Opt. Soc. Am. 55, 1205-1209 (1965)",
     "Interspecimen comparison of the refractive index of fused silica", "10.1364/JOSA.55.001205", ""},
    {"leviton-frey-2006", "D. B. Leviton and B. J. Frey, Proc. SPIE 6273, 62732K (2006)",
     "Temperature-dependent absolute refractive index measurements of synthetic fused silica", "10.1117/12.672853",
     "https://arxiv.org/abs/0805.0091"},
    {"luke-2015", "K. Luke, Y. Okawachi, M. R. E. Lamont, A. L. Gaeta and M. Lipson, Opt. Lett. 40, 4823-4826 (2015)",
     "Broadband mid-infrared frequency comb generation in a Si3N4 microresonator", "10.1364/OL.40.004823", ""},
    {"zelmon-1997", "D. E. Zelmon, D. L. Small and D. Jundt, J. Opt. Soc. Am. B 14, 3319-3322 (1997)",
     "Infrared corrected Sellmeier coefficients for congruently grown lithium niobate and 5 mol.% magnesium "
     "oxide-doped lithium niobate",
     "10.1364/JOSAB.14.003319", ""},
    {"linbo3-tensors-2002", "M. Jazbinšek and M. Zgonik, Appl. Phys. B 74, 407-414 (2002)",
     "Material tensor parameters of LiNbO3 relevant for electro- and elasto-optics", "10.1007/s003400200818", ""},
    {"linbo3-eo-accurate-2017", "(2017; authors, journal and DOI still to be transcribed)",
     "Accurate electro-optic coefficients of MgO-doped and undoped lithium niobates", "", ""},
    {"linbo3-eo-method-2017", "(2017; authors, journal and DOI still to be transcribed)",
     "A method for measuring the electro-optic coefficients of stoichiometric lithium niobate crystals", "", ""},
    {"linbo3-r22-dispersion-2007", "(2007; authors, journal and DOI still to be transcribed)",
     "Wavelength dependence of the electro-optic coefficient r22 of undoped and 5% MgO-doped congruent LiNbO3", "",
     ""},
    {"linbo3-shg-melt-1971", "R. C. Miller, W. A. Nordland and P. M. Bridenbaugh, J. Appl. Phys. 42, 4145-4147 (1971)",
     "Dependence of second-harmonic-generation coefficients of LiNbO3 on melt composition", "10.1063/1.1659746", ""},
    {"algaas-eo-mqw-1988", "(1988; authors, journal and DOI still to be transcribed)",
     "Linear electro-optic effect in GaAs/AlGaAs multiple quantum wells and in an AlGaAs solid solution", "", ""},
    {"algan-chi2-2005",
     "N. A. Sanford, A. V. Davydov, D. V. Tsvetkov, A. V. Dmitriev, S. Keller, U. K. Mishra, S. P. DenBaars, S. S. "
     "Park, J. Y. Han and R. J. Molnar, J. Appl. Phys. 97, 053512 (2005)",
     "Measurement of second order susceptibilities of GaN and AlGaN", "10.1063/1.1852695", ""},
    {"linbo3-thz-pockels-2025", "(2025; authors, journal and DOI still to be transcribed)",
     "Permittivity and Pockels coefficients of lithium niobate from MHz to sub-THz frequencies", "", ""},
    {"chi2-absolute-scale-1997",
     "I. Shoji, T. Kondo, A. Kitamoto, M. Shirane and R. Ito, J. Opt. Soc. Am. B 14, 2268-2294 (1997)",
     "Absolute scale of second-order nonlinear-optical coefficients", "10.1364/JOSAB.14.002268", ""},
    {"nlo-crystal-standards-1992", "D. A. Roberts, IEEE J. Quantum Electron. 28, 2057-2074 (1992)",
     "Simplified characterization of uniaxial and biaxial nonlinear optical crystals: a plea for standardization of "
     "nomenclature and conventions",
     "10.1109/3.159516", ""},
    {"chi2-measurements-1976", "M. M. Choy and R. L. Byer, Phys. Rev. B 14, 1693-1706 (1976)",
     "Accurate second-order susceptibility measurements of visible and infrared nonlinear crystals",
     "10.1103/PhysRevB.14.1693", ""},
    {"jundt-1997", "D. H. Jundt, Opt. Lett. 22, 1553-1555 (1997)",
     "Temperature-dependent Sellmeier equation for the index of refraction, n_e, in congruent lithium niobate",
     "10.1364/OL.22.001553", ""},
    {"gayer-2008", "O. Gayer, Z. Sacks, E. Galun and A. Arie, Appl. Phys. B 91, 343-348 (2008)",
     "Temperature and wavelength dependent refractive index equations for MgO-doped congruent and stoichiometric "
     "LiNbO3",
     "10.1007/s00340-008-2998-2", ""},
    {"gehrsitz-2000",
     "S. Gehrsitz, F. K. Reinhart, C. Gourgon, N. Herres, A. Vonlanthen and H. Sigg, J. Appl. Phys. 87, 7825-7837 "
     "(2000)",
     "The refractive index of AlxGa1-xAs below the band gap: accurate determination and empirical modeling",
     "10.1063/1.373462", ""},
    {"algaas-index-mbe-2021",
     "K. Papatryfonos, T. Angelova, A. Brimont, B. Reid, S. Guldin, P. R. Smith, M. Tang, K. Li, A. J. Seeds, H. "
     "Liu and D. R. Selviah, AIP Advances 11, 025327 (2021)",
     "Refractive indices of MBE-grown AlxGa(1-x)As ternary alloys in the transparent wavelength region",
     "10.1063/5.0039631", "https://doi.org/10.1063/5.0039631"},
    {"skauli-2003",
     "T. Skauli, P. S. Kuo, K. L. Vodopyanov, T. J. Pinguet, O. Levi, L. A. Eyres, J. S. Harris, M. M. Fejer, B. "
     "Gerard, L. Becouarn and E. Lallier, J. Appl. Phys. 94, 6447-6455 (2003)",
     "Improved dispersion relations for GaAs and applications to nonlinear optics", "10.1063/1.1621740", ""},
    {"op-gaas-nonlinearity-2002",
     "T. Skauli, K. L. Vodopyanov, T. J. Pinguet, A. Schober, O. Levi, L. A. Eyres, M. M. Fejer, J. S. Harris, B. "
     "Gerard, L. Becouarn, E. Lallier and G. Arisholm, Opt. Lett. 27, 628-630 (2002)",
     "Measurement of the nonlinear coefficient of orientation-patterned GaAs and demonstration of highly efficient "
     "second-harmonic generation",
     "10.1364/OL.27.000628", ""},
    {"gaas-eo-1992", "C.-A. Berseth, C. Wuethrich and F. K. Reinhart, J. Appl. Phys. 71, 2821-2825 (1992)",
     "The electro-optic coefficients of GaAs: measurements at 1.32 and 1.52 um and study of their dispersion between "
     "0.9 and 10 um",
     "10.1063/1.351012", ""},
    {"gaas-eo-bulk-1976", "(1976; authors, journal and DOI still to be transcribed)",
     "Linear electro-optic coefficients of cubic crystals and their relation to the nonlinear susceptibilities", "",
     ""},
    {"algaas-parameters-1985", "S. Adachi, J. Appl. Phys. 58, R1-R29 (1985)",
     "GaAs, AlAs, and AlxGa1-xAs: material parameters for use in research and device applications",
     "10.1063/1.336070", ""},
    {"afromowitz-1974", "M. A. Afromowitz, Solid State Commun. 15, 59-63 (1974)", "Refractive index of Ga1-xAlxAs",
     "10.1016/0038-1098(74)90014-3", ""},
    {"algaas-chi2-1993",
     "M. Ohashi, T. Kondo, R. Ito, S. Fukatsu, Y. Shiraki, K. Kumata and S. S. Kano, J. Appl. Phys. 74, 596-601 (1993)",
     "Determination of quadratic nonlinear optical coefficient of AlxGa1-xAs system by the method of reflected second "
     "harmonics",
     "10.1063/1.355272", ""},
    {"algaas-on-insulator-shg-2024", "(2024; authors, journal and DOI still to be transcribed)",
     "Mid-infrared sources on GaAs and AlGaAs integrated platforms", "", ""},
    {"tanaka-1986", "H. Tanaka, Y. Kawamura and H. Asahi, J. Appl. Phys. 59, 985-986 (1986)",
     "Refractive indices of In0.49Ga0.51-xAlxP lattice matched to GaAs", "10.1063/1.336580", ""},
    {"ingap-optical-constants-1995",
     "M. Schubert, V. Gottschalch, C. M. Herzinger, H. Yao, P. G. Snyder and J. A. Woollam, J. Appl. Phys. 77, "
     "3416-3419 (1995)",
     "Optical constants of GaxIn1-xP lattice matched to GaAs", "10.1063/1.358632", ""},
    {"ingap-chi2-1997", "(1997; authors, journal and DOI still to be transcribed)",
     "Second-order susceptibility of GaInP at 1.5 um", "", ""},
    {"ingap-on-insulator-2026", "(2026; authors, journal and DOI still to be transcribed)",
     "Low-loss InGaP-on-insulator waveguides", "", ""},
    {"pettit-turner-1965", "G. D. Pettit and W. J. Turner, J. Appl. Phys. 36, 2081 (1965)", "Refractive index of InP",
     "10.1063/1.1714410", ""},
    {"inp-eo-raman-1984", "N. Suzuki and K. Tada, Jpn. J. Appl. Phys. 23, 291-295 (1984)",
     "Electrooptic properties and Raman scattering in InP", "10.1143/JJAP.23.291", ""},
    {"inp-shg-1974", "(1974; authors, journal and DOI still to be transcribed)",
     "Second-harmonic generation in InSb, InP and AlSb", "", ""},
    {"aln-index-crystals-1966", "J. Pastrňák and L. Roskovcová, Phys. Status Solidi 14, K5-K8 (1966)",
     "Refraction index measurements on AlN single crystals", "10.1002/pssb.19660140127", ""},
    {"aln-nonlinear-eo-2017", "(2017; authors, journal and DOI still to be transcribed)",
     "Nonlinear optical and electro-optic coefficients of bulk AlN", "", ""},
    {"aln-eo-waveguides-1992", "(1992; authors, journal and DOI still to be transcribed)",
     "Electro-optic effect in aluminum nitride waveguides", "", ""},
    {"rigler-2015",
     "M. Rigler, J. Buh, M. P. Hoffmann, R. Kirste, M. Bobea, S. Mita, M. D. Gerhold, R. Collazo, Z. Sitar and M. "
     "Zgonik, Appl. Phys. Express 8, 042603 (2015)",
     "Optical characterization of Al- and N-polar AlN waveguides for integrated optics", "10.7567/APEX.8.042603", ""},
    {"rigler-2013",
     "M. Rigler, M. Zgonik, M. P. Hoffmann, R. Kirste, M. Bobea, R. Collazo, Z. Sitar, S. Mita and M. Gerhold, Appl. "
     "Phys. Lett. 102, 221106 (2013)",
     "Refractive index of III-metal-polar and N-polar AlGaN waveguides grown by metal organic chemical vapor "
     "deposition",
     "10.1063/1.4809759", ""},
    {"ferrini-2002",
     "R. Ferrini, G. Guizzetti, M. Patrini, A. Parisini, L. Tarricone and B. Valenti, Eur. Phys. J. B 27, 449-458 "
     "(2002)",
     "Optical functions of InGaP/GaAs epitaxial layers from 0.01 to 5.5 eV", "", ""},
}};

}  // namespace

std::span<const Row> table() { return kRows; }

const Row& row(std::string_view key) {
    for (const auto& r : kRows)
        if (r.key == key) return r;
    error::invariant_failed(text::fmt("no reference {}", key), __FILE__, __LINE__);
}

std::vector<Reference> references(std::span<const std::string_view> keys) {
    std::vector<Reference> out;
    out.reserve(keys.size());
    for (auto key : keys) {
        const Row& r = row(key);
        out.push_back(Reference{std::string(r.key), std::string(r.citation), std::string(r.title), std::string(r.doi),
                                r.url.empty() ? std::nullopt : std::optional<std::string>(std::string(r.url))});
    }
    return out;
}

}  // namespace material::catalogue::references

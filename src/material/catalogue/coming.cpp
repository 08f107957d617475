// src/material/catalogue/coming.cpp — the data the catalogue still lacks.
#include <array>

#include "material/catalogue/catalogue.hpp"
#include "text/text.hpp"

namespace material::catalogue::coming {
namespace {

// Keeps a static table of properties the catalogue has no data for, keyed by entry id, and turns
// its rows into the notes an entry shows. The table holds views of literals; of() copies the rows
// of one material into owned strings, and missing() shortens those copies to a name and a status
// text. entries.cpp chains the two calls for each entry it builds in full. This citation stands
// apart because two rows, algaas and inp, share it.
constexpr std::string_view kShoji = "I. Shoji, T. Kondo, A. Kitamoto, M. Shirane and R. Ito, J. Opt. Soc. Am. B 14, 2268-2294 (1997)";

// The first text of a row must equal an entry id exactly, since of() compares whole strings. The
// source, citation and DOI stay empty when no publication is known, and missing() reads the empty
// source as that case.
constexpr std::array<Item, 10> kItems = {{
    {"algaas", "d₁₄(x)", "Shoji et al. 1997", kShoji, "10.1364/JOSAB.14.002268",
     "ships d14 = 105 ± 11 pm/V at x = 0.15; for other x only values relative to GaAs at 1.064 µm are in hand, as a "
     "plot; absolute values at x = 0.20 and 0.42 stand in the review",
     0},
    {"algaas", "r₄₁ at other x", "", "", "",
     "ships r41 = −1.43 pm/V at x = 0.17 and 1.1523 µm; other compositions are only estimated (averaging GaAs and "
     "GaP, or linear in x); no measurement against x was found",
     0},
    {"linbo3", "d₁₅", "", "", "",
     "no publication at hand measures d15; setting d15 = d31 by Kleinman's symmetry is not assumed here", 0},
    {"linbo3-mgo", "r₅₁", "", "", "",
     "ships r13 and r33 at 633 nm and r22 from 409 to 1580 nm, all at constant stress; neither r51 (= r42) nor the "
     "clamped tensor of MgO-doped crystals was found",
     0},
    {"ingap", "r₄₁", "", "", "", "only d14 measurements are in hand; no measurement of the Pockels coefficient was found",
     0},
    {"ingap", "n from 1.8 to 1.9 eV", "Kato et al. 1994",
     "H. Kato, S. Adachi, H. Nakanishi and K. Ohtsuka, Jpn. J. Appl. Phys. 33, 186-192 (1994)", "10.1143/JJAP.33.186",
     "the Sellmeier model ends at 1.8 eV and the tabulated data start at 1.9 eV; an ellipsometric model of the "
     "quaternary alloy at any composition and photon energy covers the gap; other data exist only as plots, with the "
     "gap at 1.85 ± 0.02 eV",
     0},
    {"ingap", "bonded thin film", "", "", "",
     "the bonded film's index is shown only as a plot; its model comes when it is published", 0},
    {"inp", "d₁₄ (absolute, from SHG)", "Shoji et al. 1997", kShoji, "10.1364/JOSAB.14.002268",
     "ships the ratio to GaAs at 10.55 µm and the electronic part of the Pockels nonlinearity at 1.064 µm; whether "
     "the review has InP is to be checked",
     0},
    {"algan", "n(x)", "Brunner et al. 1997",
     "D. Brunner, H. Angerer, E. Bustarret, F. Freudenberg, R. Höpler, R. Dimitrov, O. Ambacher and M. Stutzmann, J. "
     "Appl. Phys. 82, 5090-5096 (1997)",
     "10.1063/1.366309",
     "the films are fitted one by one and the nine films are the models here; a model of the index against photon "
     "energy, Al content and temperature and a Sellmeier fit of twelve films exist",
     0},
    {"algan", "r_ij", "", "", "", "nothing in hand; AlN's tensor is in its own entry", 0},
}};

}  // namespace

// The span stays valid for the whole run, because the table has static storage.
std::span<const Item> table() { return kItems; }

// Scans the whole table, so a material may have several rows, returned in table order: algaas
// gives two, ingap three. A material without rows, such as sio2, gives an empty vector.
std::vector<Coming> of(std::string_view material) {
    std::vector<Coming> out;
    for (const auto& i : kItems)
        if (i.material == material)
            out.push_back(Coming{std::string(i.what), std::string(i.source), std::string(i.citation),
                                 std::string(i.doi), std::string(i.note), i.flag});
    return out;
}

// Takes the list by value so that the names can be moved out of it. The source picks the wording:
// for algaas, the d₁₄(x) row becomes "from Shoji et al. 1997, coming", while the r₄₁ row, with no
// source, becomes "coming when a measurement is published".
std::vector<Missing> missing(std::vector<Coming> comings) {
    std::vector<Missing> out;
    out.reserve(comings.size());
    for (auto& c : comings)
        out.push_back(Missing{std::move(c.what), c.source.empty() ? std::string("coming when a measurement is published")
                                                                  : text::fmt("from {}, coming", c.source)});
    return out;
}

}  // namespace material::catalogue::coming

// src/material/catalogue/detail.hpp — constructors shared by the files that
// write the catalogue's entries (private to the catalogue).
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "material/catalogue/catalogue.hpp"

namespace material::catalogue::entries {

// Temperature parameter: symbol "T", name "temperature", unit "K".
Parameter temperature(double min, double max, double default_value);
// A composition parameter: symbol, name, empty unit.
Parameter composition(std::string symbol, std::string name, double min, double max, double default_value);
Source src(std::string_view key, std::string_view detail);
std::vector<std::string> strings(std::initializer_list<std::string_view> texts);

// The catalogue's entry ids, in the order of its entry table. The files
// that write the entries give their makers in this order.
inline constexpr std::array<std::string_view, 11> kIds = {"sio2", "si3n4",  "si",    "gaas",   "algaas",    "ingap",
                                                          "inp",  "aln",    "algan", "linbo3", "linbo3-mgo"};

// What the maker of entry `id` makes, `makers` given in the order of kIds;
// `id` is one of kIds.
template <class R>
R made_for(std::string_view id, const std::array<R (*)(), kIds.size()>& makers) {
    for (std::size_t i = 0; i < kIds.size(); ++i)
        if (kIds[i] == id) return makers[i]();
    TAV_ASSERT(false, "an entry of the catalogue");
    return {};
}

// The index models of each entry, in display order.
std::vector<IndexModel> models_of(std::string_view id);

// The tensors and constants of each entry.
struct Physics {
    std::vector<Tensor> tensors;
    std::vector<Constant> constants;
};
Physics physics_of(std::string_view id);

}  // namespace material::catalogue::entries

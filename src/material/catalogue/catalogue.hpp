// src/material/catalogue/catalogue.hpp — the catalogue of published material
// models: its records, the lookup of one entry, tensor symmetry patterns, the
// list of data still to come and the reference table.
//
// The catalogue is written in code (there is no data file). Every call of
// `entries::all` builds all eleven entries afresh, and every lookup calls it;
// nothing is cached or shared between calls. Catalogue data are in µm, K and
// pm/V; tensors use Voigt notation with 1-based indices. Texts are UTF-8 and
// many hold LaTeX.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "material/material.hpp"

namespace material::catalogue {

// The axis a material of an index model describes.
enum class Axis : std::uint8_t { Isotropic, Ordinary, Extraordinary };

// The axis name in lower case: "isotropic", "ordinary", "extraordinary".
std::string_view axis_name(Axis axis);

// A parameter a model depends on (temperature "T" in K, or a composition).
struct Parameter {
    std::string symbol;
    std::string name;
    std::string unit;
    double min;
    double max;
    double default_value;
    bool operator==(const Parameter&) const = default;
};

// A published coefficient table; every cell is text exactly as printed.
struct CoefficientTable {
    std::string caption;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    bool operator==(const CoefficientTable&) const = default;
};

// Where in which publication a number comes from: the key of a reference of
// the same entry and the place in it ("Eq. (1), Table I").
struct Source {
    std::string key;
    std::string detail;
    bool operator==(const Source&) const = default;
};

// Builds the materials of an index model from a temperature (K) and a
// composition; one material per axis, in the order of the axes. A build
// function ignores the argument its model does not use.
using Build = error::Result<std::vector<Material>> (*)(double temperature, double composition);

// One published index model of an entry.
struct IndexModel {
    std::string id;    // unique across the catalogue ("gehrsitz-2000")
    std::string name;  // display name (authors and year)
    std::vector<Axis> axes;
    std::string formula;    // LaTeX
    std::string variables;  // text with inline LaTeX
    std::vector<CoefficientTable> tables;
    std::string accuracy;
    std::vector<Source> sources;
    std::string remarks;
    std::optional<Parameter> temperature;
    std::optional<Parameter> composition;
    Build build = nullptr;
    std::pair<double, double> range_um;  // (shortest, longest) as shown to users
    bool is_default = false;
    bool operator==(const IndexModel&) const = default;
};

// Symmetry and structure of the crystal.
struct Crystal {
    std::string point_group;  // "∞∞m", "m-3m", "-43m", "6mm", "3m"
    std::string structure;
    std::string note;
    std::optional<std::string> space_group;
    std::optional<std::string> optic_axis;
    bool positive = false;  // n_e > n_o (uniaxial crystals only)
    bool centrosymmetric = false;
    std::uint8_t system = 0;  // 0 amorphous, 1 cubic, 2 hexagonal, 3 trigonal
    bool operator==(const Crystal&) const = default;
};

// One element of a catalogue tensor.
struct Cell {
    struct Value {
        double value;
        bool operator==(const Value&) const = default;
    };
    struct Measured {
        double value;
        double uncertainty;
        bool operator==(const Measured&) const = default;
    };
    struct Zero {
        bool operator==(const Zero&) const = default;
    };
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };
    struct Same {  // equal to sign times the element at (row, col), 1-based
        std::uint8_t row;
        std::uint8_t col;
        std::int8_t sign;
        bool operator==(const Same&) const = default;
    };
    using Variant = std::variant<Value, Measured, Zero, Unknown, Same>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    Cell(V&& v) : v(std::forward<V>(v)) {}
    template <class V>
    const V* as() const { return std::get_if<V>(&v); }
    bool operator==(const Cell&) const = default;

    Variant v;
};

// A second-order nonlinear (d, kind 0) or electro-optic (r, kind 1) tensor.
struct Tensor {
    std::optional<double> wavelength;  // µm
    std::string title;
    std::string point_group;
    std::vector<std::vector<Cell>> cells;  // d: 3 rows of 6; r: 6 rows of 3
    std::string definition;
    std::string conditions;
    std::optional<Source> source;
    std::uint8_t kind = 0;      // 0 d, 1 r
    std::uint8_t clamping = 2;  // r: 0 clamped, 1 unclamped; 2 not applicable
    bool operator==(const Tensor&) const = default;
};

// A further material constant.
struct Constant {
    double value;
    std::optional<double> uncertainty;
    std::string symbol;  // LaTeX
    std::string meaning;
    std::string unit;  // "pm/V" or empty
    std::string note;
    Source source;
    bool operator==(const Constant&) const = default;
};

// Data still to come.
struct Missing {
    std::string what;
    std::string note;
    bool operator==(const Missing&) const = default;
};

// One publication of an entry's bibliography.
struct Reference {
    std::string key;  // lower-case surnames and year joined by hyphens
    std::string citation;
    std::string title;
    std::string doi;
    std::optional<std::string> url;  // an open-access copy
    bool operator==(const Reference&) const = default;
};

// One material of the catalogue.
struct Entry {
    std::string id;  // lookup key, lower case ("sio2")
    std::string name;
    std::string formula;  // with Unicode subscripts
    std::string description;
    Crystal crystal;
    std::vector<IndexModel> models;  // display order; the first is the default
    std::vector<Tensor> tensors;
    std::vector<Constant> constants;
    std::vector<Missing> missing;
    std::vector<Reference> references;
    std::uint8_t category = 0;  // 0 amorphous films, 1 semiconductors, 2 lithium niobates
    bool operator==(const Entry&) const = default;
};

// The entry whose id equals `key` byte for byte (case-sensitive, no
// trimming), or nothing. Builds only that entry.
std::optional<Entry> entry(std::string_view key);

// The entry's default model: the first with its flag set, else the first.
// Null for an entry without models.
const IndexModel* default_model(const Entry& entry);

// A model's source as users see it: "{citation}, doi:{doi}, {detail}" when
// the entry has a reference with the source's key, else "{key}, {detail}".
// An empty DOI is left out with its label, an empty citation gives the key.
std::string source_text(const Entry& entry, const Source& source);

namespace entries {
// All eleven entries in catalogue order, newly built. Cannot fail.
std::vector<Entry> all();
// The entry with the id `key`, newly built (only that one), or nothing.
std::optional<Entry> one(std::string_view key);
// The same with only its identity and index models filled in (no tensors,
// constants, data to come or references): what evaluating an index needs.
std::optional<Entry> models_only(std::string_view key);
}  // namespace entries

namespace symmetry {

// One element of a tensor symmetry pattern.
struct Pattern {
    struct Zero {
        bool operator==(const Zero&) const = default;
    };
    struct Independent {
        bool operator==(const Independent&) const = default;
    };
    struct Same {
        std::uint8_t row;
        std::uint8_t col;
        std::int8_t sign;
        bool operator==(const Same&) const = default;
    };
    using Variant = std::variant<Zero, Independent, Same>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    Pattern(V&& v) : v(std::forward<V>(v)) {}
    template <class V>
    const V* as() const { return std::get_if<V>(&v); }
    bool operator==(const Pattern&) const = default;
    // "Zero", "Independent" or "Same { row: 2, col: 2, sign: -1 }".
    std::string debug() const;

    Variant v;
};

// The pattern of a point group: kind 0 the d layout (3 × 6), any other kind
// the r layout (6 × 3). An unknown group gives nothing.
std::optional<std::vector<std::vector<Pattern>>> pattern(std::uint8_t kind, std::string_view point_group);

// A given tensor element: a value on a 1-based (row, col).
struct Given {
    Cell cell;
    std::uint8_t row;
    std::uint8_t col;
};

// The full tensor of a point group with the given independent elements;
// independent elements without a value become `Cell::Unknown`. The group must
// be known and every value must sit on an independent element (asserted: the
// catalogue's own content).
std::vector<std::vector<Cell>> cells(std::uint8_t kind, std::string_view point_group, std::span<const Given> values);

}  // namespace symmetry

namespace coming {

// A row of the fixed table of data to come.
struct Item {
    std::string_view material;  // entry id
    std::string_view what;
    std::string_view source;  // short author-year label, or empty
    std::string_view citation;
    std::string_view doi;
    std::string_view note;
    std::uint8_t flag;
};

// An owned copy of an item without its material.
struct Coming {
    std::string what;
    std::string source;
    std::string citation;
    std::string doi;
    std::string note;
    std::uint8_t flag;
};

// The fixed table, in order.
std::span<const Item> table();
// The rows of one material, in table order.
std::vector<Coming> of(std::string_view material);
// Each row as a `Missing`: its what and "from {source}, coming" or "coming
// when a measurement is published".
std::vector<Missing> missing(std::vector<Coming> comings);

}  // namespace coming

namespace references {

// A row of the fixed reference table.
struct Row {
    std::string_view key;
    std::string_view citation;
    std::string_view title;
    std::string_view doi;
    std::string_view url;  // empty: none
};

// The fixed table of 42 rows, in order.
std::span<const Row> table();
// The row with this key (asserted to exist: the catalogue's own content).
const Row& row(std::string_view key);
// The references of the keys, in the order of the keys.
std::vector<Reference> references(std::span<const std::string_view> keys);

}  // namespace references

}  // namespace material::catalogue

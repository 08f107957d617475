// src/facade/conformance/encode.cpp — the conformance result encodings.
#include "facade/conformance/encode.hpp"

#include <string>
#include <vector>

#include "error/error.hpp"

namespace facade::conformance {

// Turns the facade's records into JSON values from the bottom up. The small encoders for numbers,
// texts and complex pairs are the leaves; `nested` checks that a flat list fits its shape, and
// `nest` then splits it recursively. The record encoders take their shapes from the lengths of the
// record's own axes or port list, so a flat list that doesn't match them ends in the assertion of
// `nested`.
json::Value numbers(std::span<const double> values) {
    json::Array a;
    a.reserve(values.size());
    for (double x : values) a.emplace_back(x);
    return json::Value(std::move(a));
}

json::Value texts(std::span<const std::string> values) {
    json::Array a;
    a.reserve(values.size());
    for (const std::string& s : values) a.emplace_back(s);
    return json::Value(std::move(a));
}

namespace {

json::Value optional_number(const std::optional<double>& x) { return x ? json::Value(*x) : json::Value(nullptr); }

// Values [begin, begin + product(shape)) of `values` nested by `shape`.
json::Value nest(std::span<const json::Value> values, std::span<const std::size_t> shape) {
    if (shape.size() <= 1) return json::Value(json::Array(values.begin(), values.end()));
    // `h` counts the values in one entry of the first dimension. For shape {2, 3, 4} it is 3 × 4 =
    // 12: the entries start at 0 and 12, and each is split again by {3, 4} with `h` = 4.
    std::size_t h = 1;
    for (std::size_t e : shape.subspan(1)) h *= e;
    json::Array a;
    a.reserve(shape[0]);
    // A first entry of 0 gives []. A later 0 keeps the outer arrays: {2, 0} gives [[], []].
    for (std::size_t k = 0; k < shape[0]; ++k) a.push_back(nest(values.subspan(k * h, h), shape.subspan(1)));
    return json::Value(std::move(a));
}

}  // namespace

json::Value complex(double re, double im) { return json::Value(json::Array{json::Value(re), json::Value(im)}); }

json::Value nested(std::span<const json::Value> values, std::span<const std::size_t> shape) {
    // With an empty shape the product is set to the number of values, so the check passes for a
    // list of any length and `nest` returns it as one array.
    std::size_t product = shape.empty() ? values.size() : 1;
    for (std::size_t e : shape) product *= e;
    // Must stand before the split, because `subspan` is not required to check its bounds and a
    // short list could be read past its end.
    TAV_ASSERT(values.size() == product, "nested: the values don't fill the shape");
    return nest(values, shape);
}

json::Value complexes(std::span<const std::complex<double>> values, std::span<const std::size_t> shape) {
    // Each complex number becomes one JSON value first, so the shape counts pairs and not doubles:
    // six numbers fill {2, 3}.
    std::vector<json::Value> pairs;
    pairs.reserve(values.size());
    for (std::complex<double> z : values) pairs.push_back(complex(z));
    return nested(pairs, shape);
}

json::Value vector_mode(const VectorMode& mode) {
    // y comes first because x runs fastest in the field lists: with 2 y and 3 x positions, the
    // second row starts at index 3.
    const std::size_t shape[] = {mode.y_um.size(), mode.x_um.size()};
    json::Object o;
    o.push_back("effective_index", complex(mode.effective_index));
    o.push_back("te_fraction", mode.te_fraction);
    o.push_back("x_um", numbers(mode.x_um));
    o.push_back("y_um", numbers(mode.y_um));
    o.push_back("ex", complexes(mode.ex, shape));
    o.push_back("ey", complexes(mode.ey, shape));
    o.push_back("ez", complexes(mode.ez, shape));
    o.push_back("hx", complexes(mode.hx, shape));
    o.push_back("hy", complexes(mode.hy, shape));
    o.push_back("hz", complexes(mode.hz, shape));
    return json::Value(std::move(o));
}

json::Value slab_mode(const SlabMode& mode) {
    json::Object o;
    o.push_back("polarization", mode.polarization);
    o.push_back("order", mode.order);
    o.push_back("effective_index", mode.effective_index);
    o.push_back("x_um", numbers(mode.x_um));
    o.push_back("field", numbers(mode.field));
    return json::Value(std::move(o));
}

json::Value model(const IndexModelInfo& m) {
    json::Object o;
    o.push_back("id", m.id);
    o.push_back("name", m.name);
    o.push_back("default", m.is_default);
    o.push_back("axes", texts(m.axes));
    o.push_back("range_um", json::Value(json::Array{json::Value(m.range_um.first), json::Value(m.range_um.second)}));
    o.push_back("temperature_k", optional_number(m.temperature_k));
    o.push_back("composition", optional_number(m.composition));
    o.push_back("accuracy", m.accuracy);
    o.push_back("sources", texts(m.sources));
    return json::Value(std::move(o));
}

json::Value material(const MaterialInfo& m) {
    json::Array models;
    models.reserve(m.models.size());
    for (const IndexModelInfo& i : m.models) models.push_back(model(i));
    json::Object o;
    o.push_back("id", m.id);
    o.push_back("name", m.name);
    o.push_back("formula", m.formula);
    o.push_back("models", json::Value(std::move(models)));
    return json::Value(std::move(o));
}

json::Value s_parameters(const SParameters& r) {
    const std::size_t count = r.wavelength_um.size();
    const std::size_t n = r.ports.size();
    const std::size_t shape[] = {count, n, n};
    // `nested` takes JSON values, so the plain doubles are wrapped one by one before they are
    // split into a row per wavelength.
    std::vector<json::Value> indices;
    indices.reserve(r.effective_index.size());
    for (double x : r.effective_index) indices.emplace_back(x);
    const std::size_t index_shape[] = {count, n};
    json::Object o;
    o.push_back("ports", texts(r.ports));
    o.push_back("wavelength_um", numbers(r.wavelength_um));
    o.push_back("s", complexes(r.s, shape));
    o.push_back("effective_index", nested(indices, index_shape));
    o.push_back("cell_um", numbers(r.cell_um));
    o.push_back("polarization", r.polarization);
    return json::Value(std::move(o));
}

json::Value spectrum(const Spectrum& s) {
    // The port list gives both sides of each matrix: 11 wavelengths and 4 ports need 11 × 4 × 4 =
    // 176 values in `s`.
    const std::size_t shape[] = {s.wavelengths.size(), s.ports.size(), s.ports.size()};
    json::Object o;
    o.push_back("ports", texts(s.ports));
    o.push_back("wavelength_um", numbers(s.wavelengths));
    o.push_back("s", complexes(s.s, shape));
    return json::Value(std::move(o));
}

}  // namespace facade::conformance

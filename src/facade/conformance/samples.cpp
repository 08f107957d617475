// src/facade/conformance/samples.cpp — the conformance cases' sample inputs.
#include "facade/conformance/samples.hpp"

#include <cstddef>
#include <string>
#include <utility>

namespace facade::conformance {

namespace {

// Builds fixed inputs from small helpers: the two job builders fill a task and wrap it with `job`,
// `mzi` joins couplers and arms by name, and `strip` returns plain numbers instead of JSON. The
// type of a literal is part of the input, since a double such as 40.0 and an unsigned such as 1u
// are rendered differently.
json::Value pair(double a, double b) { return json::Value(json::Array{json::Value(a), json::Value(b)}); }

// One rectangle of the "Si" layer centred on the origin.
json::Value si_rect(double length_um, double width_um) {
    json::Object r;
    r.push_back("layer", "Si");
    r.push_back("center_um", pair(0.0, 0.0));
    r.push_back("size_um", pair(length_um, width_um));
    // A list of one rectangle, which is the form the "rect" member has in both tasks.
    return json::Value(json::Array{json::Value(std::move(r))});
}

json::Value job(const char* name, json::Object task) {
    json::Object j;
    j.push_back("name", name);
    j.push_back("timeout_minutes", 5u);
    j.push_back("task", json::Value(std::move(task)));
    return json::Value(std::move(j));
}

json::Value coupler() {
    json::Object c;
    c.push_back("kind", "coupler");
    c.push_back("coupling", 0.5);
    return json::Value(std::move(c));
}

// The two arms differ only in length. With 50 µm between them and a group index of 4.172901, the
// fringes repeat about every 1.55² / (4.172901 × 50) ≈ 0.0115 µm, so the 0.02 µm range of the
// circuit case covers more than one.
json::Value arm(double length_um) {
    json::Object a;
    a.push_back("kind", "waveguide");
    a.push_back("n_eff", 2.44506);
    a.push_back("n_g", 4.172901);
    a.push_back("wavelength_um", 1.55);
    a.push_back("length", length_um);
    a.push_back("loss", 2.7);
    return json::Value(std::move(a));
}

json::Value link(const char* from, const char* to) {
    return json::Value(json::Array{json::Value(from), json::Value(to)});
}

}  // namespace

json::Value modes_job() {
    json::Object t;
    t.push_back("kind", "modes");
    t.push_back("stack", "soi_220");
    t.push_back("wavelength_um", 1.55);
    t.push_back("layer", "Si");
    t.push_back("propagation", "x");
    // The 2 µm window is 50 steps of 40 nm and leaves 0.75 µm on either side of the 0.5 µm wide
    // strip.
    t.push_back("y_um", pair(-1.0, 1.0));
    t.push_back("step_nm", 40.0);
    t.push_back("modes", 1u);
    t.push_back("rect", si_rect(10.0, 0.5));
    return job("conformance-modes", std::move(t));
}

json::Value fdfd_job() {
    json::Object t;
    t.push_back("kind", "fdfd");
    t.push_back("stack", "soi_220");
    t.push_back("wavelength_um", 1.55);
    t.push_back("layer", "Si");
    t.push_back("polarization", "te");
    // This window divides into 120 by 80 cells of 50 nm, and the 6 µm long strip spans it from
    // edge to edge in x.
    t.push_back("x_um", pair(-3.0, 3.0));
    t.push_back("y_um", pair(-2.0, 2.0));
    t.push_back("step_nm", 50.0);
    t.push_back("rect", si_rect(6.0, 0.5));
    json::Object left, right;
    left.push_back("x_um", -1.5);
    left.push_back("side", "left");
    right.push_back("x_um", 1.5);
    right.push_back("side", "right");
    t.push_back("port", json::Value(json::Array{json::Value(std::move(left)), json::Value(std::move(right))}));
    return job("conformance-fdfd", std::move(t));
}

json::Value mzi() {
    json::Object instances;
    instances.push_back("split", coupler());
    instances.push_back("upper", arm(150.0));
    instances.push_back("lower", arm(100.0));
    instances.push_back("combine", coupler());
    // Each end is an instance name and a port, so the names must match the keys inserted above.
    // The links use two ports of each coupler, and the remaining two become the circuit's outer
    // ports.
    json::Array connections{link("split.o3", "upper.o1"), link("split.o4", "lower.o1"),
                            link("upper.o2", "combine.o2"), link("lower.o2", "combine.o1")};
    json::Object ports;
    ports.push_back("in1", "split.o2");
    ports.push_back("in2", "split.o1");
    ports.push_back("out1", "combine.o3");
    ports.push_back("out2", "combine.o4");
    json::Object d;
    d.push_back("instances", json::Value(std::move(instances)));
    d.push_back("connections", json::Value(std::move(connections)));
    d.push_back("ports", json::Value(std::move(ports)));
    return json::Value(std::move(d));
}

Strip strip() {
    Strip s;
    for (int i = 0; i <= 20; ++i) s.x_um.push_back(static_cast<double>(i) * 0.05);
    for (int j = 0; j <= 15; ++j) s.y_um.push_back(static_cast<double>(j) * 0.055);
    for (std::size_t j = 0; j < 15; ++j) {
        std::vector<double> row(20, 2.085);
        // Five cells of 0.05 by two of 0.055 give a core of 0.25 × 0.11 µm in the corner at the
        // origin, a quarter of a 0.5 × 0.22 µm strip.
        if (j < 2)
            for (std::size_t i = 0; i < 5; ++i) row[i] = 12.0;
        s.rows.push_back(std::move(row));
    }
    return s;
}

}  // namespace facade::conformance

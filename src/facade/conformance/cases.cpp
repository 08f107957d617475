// src/facade/conformance/cases.cpp — the sixteen conformance cases.
#include "facade/conformance/cases.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <complex>
#include <optional>
#include <utility>

#include "facade/circuit.hpp"
#include "facade/conformance/encode.hpp"
#include "facade/conformance/samples.hpp"
#include "facade/fdfd.hpp"
#include "facade/material.hpp"
#include "facade/modes.hpp"
#include "facade/spectrum.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "run/io.hpp"
#include "run/stop.hpp"

namespace facade::conformance {

namespace {

// Calls the facade's functions with fixed inputs and records the arguments and answer of each call
// as JSON texts. `conformance` passes one vector through five add functions, so the order of those
// calls is the order of the cases. The add functions encode the answers and hand both sides to
// `make_case`; a failed call leaves through TAV_TRY with its error. The style below renders the
// case texts and the job texts alike, so a change to it alters both.
constexpr json::Style case_style{.sorted_members = true, .point_on_whole = true};

// An object of the members given, in any order.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Object o;
    o.reserve(members.size());
    for (const auto& [key, value] : members) o.push_back(key, value);
    return json::Value(std::move(o));
}

json::Value path_value(const std::filesystem::path& p) { return json::Value(run::path_text(p)); }

// The scratch folder is written into, never created: a folder that does not
// exist (a mistyped name) or a file is refused before the first write, with
// the operating system's message for it.
error::Result<void> existing_folder(const std::filesystem::path& scratch) {
    // `stat` reads a C string that ends at the first NUL, so a path with one inside would be
    // tested as its shorter beginning.
    if (auto e = run::nul_in_path(scratch)) return error::fail(std::move(*e));
    struct stat st {};
    if (::stat(scratch.c_str(), &st) != 0) return error::fail(run::io(scratch, errno));
    // `stat` has succeeded here and left no error number to report, so ENOTDIR is given by hand to
    // refuse a plain file in the same form.
    if (!S_ISDIR(st.st_mode)) return error::fail(run::io(scratch, ENOTDIR));
    return {};
}

// Cases 7 to 9: one slab, its modes at six positions.
struct SlabCase {
    const char* variant;
    const char* polarization;
    double thickness_um;
};

}  // namespace

// Both values are rendered with sorted members, so the order in which callers insert members has
// no effect on the texts. The names are copied into the case, which lets callers pass a temporary
// string, as the refractive index cases do.
Case make_case(std::string_view name, std::string_view function, const json::Value& args, const json::Value& result,
               const std::vector<std::string>& ignore) {
    return Case{std::string(name), std::string(function), json::to_text(args, case_style),
                json::to_text(result, case_style), ignore};
}

// Uses the style of the recorded arguments, so the core reads the numbers as the case spells them:
// a step of 40.0 stays 40.0 and a mode count of 1 stays 1.
JobSource job(const json::Value& document) { return JobSource::from_text(json::to_text(document, case_style), "json"); }

namespace {

// Case 1 and cases 2 to 6: the material catalogue, refractive indices and
// a group index.
struct IndexCase {
    const char* variant;
    const char* material;
    // Needs at least one entry when `one` is set, because `front()` is then taken of this list and
    // of the answer.
    std::vector<double> wavelengths_um;
    IndexOptions options;
    bool one = false;  // one wavelength given and answered as a number, not a list
};

// Adds six cases: the catalogue, one for each of the four table entries, and a group index.
// Another table entry would shift the numbers of the cases after it.
error::Result<void> add_material_cases(std::vector<Case>& cases) {
    json::Array all;
    for (const MaterialInfo& m : materials()) all.push_back(material(m));
    cases.push_back(
        make_case("materials/catalogue", "materials", json::Value(json::Object{}), json::Value(std::move(all))));
    IndexOptions extraordinary;
    extraordinary.axis = "extraordinary";
    IndexOptions composition;
    composition.composition = 0.3;
    const IndexCase index_cases[] = {
        {"si", "si", {1.31, 1.55, 2.0}, {}},
        {"si-one", "si", {1.55}, {}, true},
        {"linbo3-extraordinary", "linbo3", {1.064, 1.55}, extraordinary},
        {"algaas-0.3", "algaas", {1.55}, composition},
    };
    for (const IndexCase& c : index_cases) {
        TAV_TRY(n, halt::unstopped(refractive_index(c.material, c.wavelengths_um, c.options)));
        json::Object args;
        args.push_back("material", json::Value(c.material));
        // The core is given a list either way. For "si-one" the recorded argument is 1.55 rather
        // than [1.55], and the result is accordingly one [re, im] pair instead of a list of pairs.
        args.push_back("wavelength_um", c.one ? json::Value(c.wavelengths_um.front()) : numbers(c.wavelengths_um));
        // An option that isn't set is left out rather than written as null, so "si" records just
        // its material and wavelengths, while "algaas-0.3" has a "composition" member besides.
        if (c.options.axis) args.push_back("axis", json::Value(*c.options.axis));
        if (c.options.composition) args.push_back("composition", json::Value(*c.options.composition));
        const std::size_t shape[] = {c.wavelengths_um.size()};
        cases.push_back(make_case(std::string("refractive_index/") + c.variant, "refractive_index",
                                  json::Value(std::move(args)), c.one ? complex(n->front()) : complexes(*n, shape)));
    }
    const IndexOptions none;
    const double wl[] = {1.55};
    TAV_TRY(ng, halt::unstopped(group_index("sio2", wl, none)));
    cases.push_back(make_case("group_index/sio2", "group_index",
                              object({{"material", "sio2"}, {"wavelength_um", 1.55}}), json::Value(ng->front())));
    return {};
}

// Cases 7 to 9: one slab, its modes at six positions.
error::Result<void> add_slab_cases(std::vector<Case>& cases) {
    const double positions[] = {-0.1, 0.0, 0.05, 0.11, 0.22, 0.3};
    for (const SlabCase& c : {SlabCase{"book-te", "te", 0.22}, SlabCase{"book-tm", "tm", 0.22},
                              SlabCase{"thick-te", "te", 1.0}}) {
        // The indices and the wavelength are literals here and again in the recorded arguments.
        // Both places must change together, or the case would pair an answer with arguments that
        // don't produce it.
        TAV_TRY(modes, slab_modes(c.polarization, positions, 1.444, 3.473, 1.444, c.thickness_um, 1.55));
        json::Array result;
        for (const SlabMode& m : *modes) result.push_back(slab_mode(m));
        cases.push_back(make_case(std::string("slab_modes/") + c.variant, "slab_modes",
                                  object({{"above", 1.444},
                                          {"below", 1.444},
                                          {"core", 3.473},
                                          {"polarization", c.polarization},
                                          {"thickness_um", c.thickness_um},
                                          {"wavelength_um", 1.55},
                                          {"x_um", numbers(positions)}}),
                                  json::Value(std::move(result))));
    }
    return {};
}

// Case 10: the modes of a quarter of a strip guide.
error::Result<void> add_vector_modes_case(std::vector<Case>& cases) {
    const Strip s = strip();
    std::vector<std::complex<double>> eps;
    json::Array rows;
    // Each row is stored in two forms: appended to the flat list for the solver, x running
    // fastest, and kept as a nested row for the arguments. With 15 rows of 20 cells the flat list
    // has 300 values, and the second row starts at index 20.
    for (const std::vector<double>& row : s.rows) {
        for (double e : row) eps.emplace_back(e, 0.0);
        rows.push_back(numbers(row));
    }
    CrossSection section = CrossSection::make(s.x_um, s.y_um, std::move(eps));
    section.boundaries = {"electric", "zero", "magnetic", "zero"};
    const run::Stop stop = run::Stop::make();
    // Without a deadline and never requested, the solve runs to its end.
    TAV_TRY(modes, halt::unstopped(vector_modes(section, 1.55, 2, std::nullopt, stop)));
    json::Array result;
    for (const VectorMode& m : *modes) result.push_back(vector_mode(m));
    // The count is given as std::size_t so that it is rendered as 2; a double would come out as
    // 2.0.
    cases.push_back(make_case(
        "vector_modes/strip-quarter", "vector_modes",
        object({{"boundaries", json::Value(json::Array{json::Value("electric"), json::Value("zero"),
                                                       json::Value("magnetic"), json::Value("zero")})},
                {"count", std::size_t{2}},
                {"permittivity", json::Value(std::move(rows))},
                {"wavelength_um", 1.55},
                {"x_um", numbers(s.x_um)},
                {"y_um", numbers(s.y_um)}}),
        json::Value(std::move(result))));
    return {};
}

// Cases 11 to 13: a modes job checked and run (the first write into the
// scratch folder), an fdfd job's S-parameters.
error::Result<void> add_job_cases(std::vector<Case>& cases, const std::filesystem::path& scratch) {
    const json::Value modes_document = modes_job();
    {  // check_job
        TAV_TRY_VOID(check_job(job(modes_document)));
        // A passed check has no value to show, so the expected result is null. A refused job adds
        // no case, since its error has already ended the function.
        cases.push_back(make_case("check_job/modes", "check_job", object({{"job", modes_document}}), nullptr));
    }
    {  // run_job: the first write into the scratch folder
        TAV_TRY_VOID(existing_folder(scratch));
        const std::filesystem::path runs = scratch / "runs";
        const run::Stop stop = run::Stop::make();
        TAV_TRY(ran, run_job(job(modes_document), runs, stop));
        json::Array events;
        for (const std::string& text : ran->events) {
            // The events arrive as JSON texts and are parsed so that they are rendered as objects
            // in the case style. Kept as strings, their own member order and spacing would become
            // part of the result.
            auto v = json::parse(text);
            if (!v) return error::fail(error::Error::parse("event", v.error().to_text()));
            events.push_back(std::move(*v));
        }
        cases.push_back(make_case(
            "run_job/modes", "run_job", object({{"job", modes_document}, {"runs_dir", path_value(runs)}}),
            object({{"dir", path_value(ran->dir)},
                    {"events", json::Value(std::move(events))},
                    {"stopped", ran->stopped ? json::Value(*ran->stopped) : json::Value(nullptr)}}),
            {"dir", "seconds"}));
    }
    {  // fdfd_s_parameters
        const json::Value document = fdfd_job();
        const std::vector<double> wl = {1.5, 1.55};
        TAV_TRY(s, halt::unstopped(fdfd_s_parameters(job(document), wl, run::Stop::make())));
        cases.push_back(make_case("fdfd_s_parameters/straight", "fdfd_s_parameters",
                                  object({{"job", document}, {"wavelength_um", numbers(wl)}}), s_parameters(*s)));
    }
    return {};
}

// Cases 14 to 16: the circuit, its spectrum written, read back and written
// again.
error::Result<void> add_circuit_cases(std::vector<Case>& cases, const std::filesystem::path& scratch) {
    const json::Value description = mzi();
    std::vector<double> wavelengths;
    // Each value is computed from its index, not by adding 0.002 repeatedly, so rounding doesn't
    // build up. The eleven points run from 1.54 to 1.56.
    for (int i = 0; i <= 10; ++i) wavelengths.push_back(static_cast<double>(i) * 0.002 + 1.54);
    // The local isn't called `spectrum`, as that would hide the encoder of that name, which is
    // called next.
    TAV_TRY(spectrum_14, circuit::circuit_spectrum(json::to_text(description, case_style), wavelengths));
    const json::Value spectrum_value = spectrum(*spectrum_14);
    {
        // The recorded arguments are the parts of the description, taken out one by one. A part
        // that is absent becomes null, so the pointer from `find` is not followed when it is null.
        const auto member = [&](const char* key) {
            const json::Value* v = description.find(key);
            return v ? *v : json::Value(nullptr);
        };
        cases.push_back(make_case("circuit_spectrum/mzi", "circuit_spectrum",
                                  object({{"connections", member("connections")},
                                          {"instances", member("instances")},
                                          {"ports", member("ports")},
                                          {"wavelength_um", numbers(wavelengths)}}),
                                  spectrum_value));
    }
    {
        const std::filesystem::path path = scratch / "mzi.s4p";
        TAV_TRY_VOID(write_touchstone(path, *spectrum_14, "engineering", std::nullopt));
        // The expected result is what this call returns, not `spectrum_14`, so any rounding in the
        // file's decimal text is part of it. The convention must be the one the file was written
        // with.
        TAV_TRY(read, read_touchstone(path, "engineering"));
        cases.push_back(make_case("read_touchstone/mzi", "read_touchstone",
                                  object({{"convention", "engineering"}, {"path", path_value(path)}}),
                                  spectrum(*read)));
    }
    {
        // The core writes one file and the recorded argument names another, so a replay with those
        // arguments leaves this one in place. The expected result is the file's whole text, which
        // makes its formatting part of the comparison.
        const std::filesystem::path path = scratch / "written-by-core.s4p";
        TAV_TRY_VOID(write_touchstone(path, *spectrum_14, "physics", std::size_t{12}));
        TAV_TRY(written, run::read_file(path));
        cases.push_back(make_case("write_touchstone/mzi", "write_touchstone",
                                  object({{"convention", "physics"},
                                          {"path", path_value(scratch / "written-by-binding.s4p")},
                                          {"significant_digits", std::size_t{12}},
                                          {"spectrum", spectrum_value}}),
                                  json::Value(std::move(*written))));
    }
    return {};
}

}  // namespace

error::Result<std::vector<Case>> conformance(const std::filesystem::path& scratch) {
    std::vector<Case> cases;
    // 6 + 3 + 1 + 3 + 3 cases. This is a capacity and not a limit: a further case would only cost
    // a reallocation.
    cases.reserve(16);
    TAV_TRY_VOID(add_material_cases(cases));
    TAV_TRY_VOID(add_slab_cases(cases));
    TAV_TRY_VOID(add_vector_modes_case(cases));
    // Must come before the circuit cases, which write into `scratch` without a check of their own
    // and rely on the one made here.
    TAV_TRY_VOID(add_job_cases(cases, scratch));
    TAV_TRY_VOID(add_circuit_cases(cases, scratch));
    return cases;
}

}  // namespace facade::conformance

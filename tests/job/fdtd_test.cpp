// tests/job/fdtd_test.cpp — the fdtd dry run: every refusal of the task
// reader and of the set-up, in the order the checks are made.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "job/fdtd/run.hpp"
#include "job/fdtd/setup.hpp"

using namespace jobtest;

namespace {

// Prefix shared by the expected refusals, whether they come from the reader or from the set-up.
// The tables compare whole strings, so a change to this wording in the job code fails the refusal
// cases together; the text after the prefix tells which rule was broken.
const std::string t = "can't read task: ";

// The task head: everything before the items; `extra` lines go into [task].
std::string job_text(const std::string& extra, const std::string& tail = "[[task.source]]\ntype = \"dipole\"\nposition_um = [2, 2]\ncomponent = \"Hz\"\n") {
    // The base job passes the check with a dipole in its middle, so a case only has to state what
    // it changes. Its numbers recur in the expected messages: 4 um at 40 nm is 100 cells along
    // each axis, and the 20 cells of CPML at each end, 0.8 um, leave 0.8 to 3.2 um clear. No
    // `dimensions` line is given, and the job is then taken as 2-D.
    std::vector<std::string> lines = {"kind = \"fdtd\"", "stack = \"soi_220\"", "wavelength_um = 1.55", "layer = \"Si\"",
                                      "x_um = [0, 4]", "y_um = [0, 4]", "step_nm = 40"};
    // A line of `extra` replaces the base line of the same key.
    std::size_t at = 0;
    // An empty `extra` skips the loop and leaves the base job as it stands.
    while (at < extra.size()) {
        // Each line of `extra`, the last one included, must end in a newline, because the next
        // line's start is taken as one past the newline found here.
        const std::size_t end = extra.find('\n', at);
        // The newline is left out of the copy, since the final loop adds one to each line.
        const std::string line = extra.substr(at, end - at);
        at = end + 1;
        // The key is the text before the first space, so `extra` must be written as `key = value`
        // with that space: "step_nm = 1" gives "step_nm", which then matches the base line
        // "step_nm = 40".
        const std::string key = line.substr(0, line.find(' '));
        bool replaced = false;
        // A key may stand only once in a TOML table, so a line with a known key has to overwrite
        // the old one and not follow it. The scan also covers lines added earlier from `extra`, so
        // of two `extra` lines with the same key the later one wins. Both assignments hang on the
        // `if`, joined by the comma.
        for (auto& l : lines)
            if (l.substr(0, l.find(' ')) == key) l = line, replaced = true;
        // A key the base job lacks, such as `courant` or `stop`, goes after the base lines but
        // still ahead of the tail, and so stays inside [task].
        if (!replaced) lines.push_back(line);
    }
    // `name` has to come before the [task] header to be a key of the whole job; below it, it would
    // be read as a field of the task.
    std::string out = "name = \"f\"\n[task]\n";
    // The newline after the last line also lets the tail's first header start on a line of its
    // own.
    for (const auto& l : lines) out += l + "\n";
    // The tail must come last: its [[task.source]] or [[task.monitor]] header ends the [task]
    // table, and a task key written after it would belong to that source or monitor. This is also
    // why `extra` gives `stop`, `spectrum` and `boundaries` as inline tables.
    return out + tail;
}

// One row of a table: the two arguments of job_text and the outcome they must give. Rows carry no
// name, so a failure is found by the TOML printed with it.
struct Case {
    // Lines for [task], each ended by a newline; empty for the base job unchanged.
    std::string extra;
    // The sources, monitors and shapes, given in full. An empty tail is a job without a source,
    // which one row uses to get the refusal for that; job_text's default tail plays no part here.
    std::string tail;
    // The complete outcome: "ok", or the prefix with the exact message. The first test also knows
    // the marker "MATERIAL", which is no message and is compared in another way.
    std::string expected;
};

// The same text as job_text's default tail, named so that rows can add monitors or a second source
// behind it. At (2, 2) it sits in the middle of the base window, clear of the CPMLs, and Hz is a
// component of the 2D TE job, so the dipole passes and any refusal comes from what the row
// changes. It ends in a newline, so another header can follow directly.
const std::string dipole = "[[task.source]]\ntype = \"dipole\"\nposition_um = [2, 2]\ncomponent = \"Hz\"\n";

}  // namespace

// Goes through the refusals with the dry run alone; nothing is simulated here. The check reports a
// single refusal, so a row has to satisfy the rules tested before the one it is after, or it would
// show an earlier message. When a rule is added or moved, rows that break two rules at once may
// change their message.
TEST(FdtdCheck, RefusalsInOrder) {
    // Several rules are pinned from both sides of their limit. With 100 cells, pml_cells = 49
    // leaves 2 and is refused, while 48 leaves 4 and passes. At courant 1e-5 the stop's 2000 um/c
    // takes about 7.07e9 steps, over the 1e9 allowed; at 1e-4 it takes about 7.07e8 and passes.
    // Spectrum ends are compared exactly, so 1.55 and 1.5500000000000003 count as different. The
    // "flux 2" row shows that an unnamed monitor gets a name from its type and number, which can
    // clash with a given one.
    const std::vector<Case> cases = {
        // The reader.
        {"zoom = 2\n", dipole,
         t + "unknown field `zoom`, expected one of `kind`, `stack`, `core_nm`, `bottom_oxide_um`, `temperature_k`, "
             "`wavelength_um`, `layer`, `dimensions`, `polarization`, `dispersion`, `x_um`, `y_um`, `z_um`, "
             "`step_nm`, `courant`, `pml_cells`, "
             "`boundaries`, `spectrum`, `rect`, `circle`, `ring`, `polygon`, `source`, `monitor`, `stop`, `view`, `parameters`"},
        {"pml_cells = 20.0\n", dipole, t + "invalid type: floating point `20.0`, expected usize\nin `pml_cells`"},
        {"dimensions = 300\n", dipole, t + "invalid value: integer `300`, expected u8\nin `dimensions`"},
        {"stop = \"decay\"\n", dipole, t + "invalid type: string \"decay\", expected struct StopSpec\nin `stop`"},
        {"spectrum = [1.5, 1.6]\n", dipole,
         t + "invalid length 2, expected struct SpectrumSpec with 3 elements\nin `spectrum`"},
        {"boundaries = {bloch = [1, 2]}\n", dipole, t + "invalid length 2, expected an array of length 3\nin `boundaries.bloch`"},
        {"", "[task.source]\ntype = \"dipole\"\n", t + "invalid type: map, expected a sequence\nin `source`"},
        {"", "[[task.source]]\ntype = \"dipole\"\nwavelengths_um = 5\n",
         t + "invalid type: integer `5`, expected a sequence\nin `source.wavelengths_um`"},
        {"", "[[task.monitor]]\nname = \"a\"\n", t + "missing field `type`\nin `monitor`"},
        // The set-up, step by step.
        {"dimensions = 4\n", dipole, t + "dimensions must be 2 or 3, got 4"},
        {"polarization = \"TE\"\n", dipole, t + "unknown polarization \"TE\": te or tm"},
        {"dimensions = 3\npolarization = \"te\"\n", dipole,
         t + "polarization is for a 2D job: a 3D job's sources and monitors each say theirs"},
        {"z_um = [0, 1]\n", dipole, t + "z_um is for a 3D job (dimensions = 3): a 2D job is the layer's plane"},
        {"", dipole, "ok"},
        {"courant = 0\n", dipole, t + "courant must be in (0, 1], got 0"},
        {"courant = 1\n", dipole, "ok"},
        // A run that can't reach its stop rule's time in 1e9 steps gives no
        // result: refused with its step count.
        {"courant = 1e-300\n", dipole,
         t + "7.071067811865476e304 steps of 2.82842712474619e-302 um/c reach the stop's limit_um of 2000 um/c, more "
             "than the 1e9 a run may take: raise courant (now 1e-300), take a larger step_nm or a smaller limit_um"},
        {"courant = 1e-5\n", dipole,
         t + "7071067812 steps of 2.8284271247461903e-7 um/c reach the stop's limit_um of 2000 um/c, more than the 1e9 a "
             "run may take: raise courant (now 1e-5), take a larger step_nm or a smaller limit_um"},
        {"courant = 1e-4\n", dipole, "ok"},
        {"stop = {until = \"time\", time_um = 1e9}\n", dipole,
         t + "39283710066 steps of 0.02545584412271571 um/c reach the stop's time_um of 1000000000 um/c, more than the "
             "1e9 a run may take: raise courant (now 0.9), take a larger step_nm or a smaller time_um"},
        {"stop = {until = \"time\", time_um = 2.5e7}\n", dipole, "ok"},
        {"boundaries = {x = \"absorbing\"}\n", dipole, t + "unknown boundary \"absorbing\" along x: cpml, wall or periodic"},
        {"boundaries = {bloch = [0.5, 0, 0]}\n", dipole, t + "a Bloch wavenumber along x needs periodic sides there"},
        {"boundaries = {z = \"periodic\"}\n", dipole, t + "boundaries.z is for a 3D job: a 2D job is periodic along z"},
        {"boundaries = {bloch = [0, 0, 1]}\n", dipole, t + "a 2D job has no Bloch wavenumber along z: it is uniform there"},
        {"pml_cells = 49\n", dipole, t + "CPMLs of 49 cells at each end leave nothing of the 100 cells along x"},
        {"pml_cells = 48\n", dipole, "ok"},
        {"pml_cells = 49\nboundaries = {x = \"wall\", y = \"wall\"}\n", dipole, "ok"},
        {"spectrum = {from_um = 1.5, to_um = 0, points = 1}\n", dipole,
         t + "the spectrum needs positive from_um and to_um and at least 1 point"},
        {"spectrum = {from_um = 1.5, to_um = 1.6, points = 1001}\n", dipole,
         t + "the spectrum's points must be at most 1000, got 1001"},
        // Equal ends are one wavelength: more than one point would repeat it.
        {"spectrum = {from_um = 1.55, to_um = 1.55, points = 11}\n", dipole,
         t + "with more than 1 point, the spectrum's from_um and to_um must differ, got 1.55 for both"},
        {"spectrum = {from_um = 1.55, to_um = 1.55, points = 1}\n", dipole, "ok"},
        {"spectrum = {from_um = 1.55, to_um = 1.5500000000000003, points = 2}\n", dipole, "ok"},
        {"wavelength_um = 0.1\nstep_nm = 100\npml_cells = 5\n", dipole, t + "the pulse and the spectrum reach 10.0000 c/um, too near the time step's "
                                              "Nyquist frequency 7.8567 c/um: take a smaller step_nm or a narrower spectrum"},
        {"stop = {until = \"time\"}\n", dipole, t + "until = \"time\" needs time_um"},
        {"stop = {until = \"time\", time_um = 5, limit_um = 3}\n", dipole,
         t + "fraction and limit_um are for until = \"decay\"; a run for a time takes time_um"},
        {"stop = {fraction = 1}\n", dipole, t + "fraction must be between 0 and 1, got 1"},
        {"stop = {limit_um = 0}\n", dipole, t + "limit_um must be positive, got 0"},
        {"stop = {until = \"Decay\"}\n", dipole, t + "unknown until \"Decay\": decay or time"},
        {"view = {field = \"E\"}\n", dipole, t + "unknown view field \"E\": Ex, Ey, Ez, Hx, Hy, Hz, |E|^2 or |H|^2"},
        {"view = {field = \"Ez\"}\n", dipole, t + "the view's field: Ez isn't one of a 2D TE job's components (Ex, Ey, Hz)"},
        {"view = {z_um = 1}\n", dipole, t + "the view's z_um is for a 3D job: a 2D job is seen in its plane"},
        {"view = {every_um = 0}\n", dipole, t + "the view's every_um must be positive, got 0"},
        {"", "", t + "an fdtd job needs at least one [[task.source]]"},
        // Sources.
        {"", "[[task.source]]\ntype = \"Dipole\"\n",
         t + "source 1: unknown type \"Dipole\": mode, dipole, plane_wave or beam"},
        {"", dipole + "[[task.source]]\ntype = \"dipole\"\nname = \"a\"\n",
         t + "source 2 (dipole): a dipole doesn't take name (it takes position_um, component)"},
        {"", "[[task.source]]\ntype = \"dipole\"\nposition_um = [2, 2]\ncomponent = \"Ez\"\n",
         t + "source 1 (dipole): Ez isn't one of a 2D TE job's components (Ex, Ey, Hz)"},
        {"", "[[task.source]]\ntype = \"dipole\"\nposition_um = [2, 2, 0]\ncomponent = \"Hz\"\n",
         t + "source 1 (dipole): position_um must be [x, y]"},
        {"", "[[task.source]]\ntype = \"mode\"\nnormal = \"z\"\n", t + "source 1 (mode): unknown normal \"z\": x or y"},
        {"", "[[task.source]]\ntype = \"mode\"\nnormal = \"x\"\nat_um = 0.9\n",
         t + "source 1 (mode): its plane at x = 0.9 um must be at least 6 cells clear of the CPML or the window's end "
             "before it (20 cells of CPML) and 9 of those after it (20)"},
        {"", "[[task.source]]\ntype = \"mode\"\nnormal = \"x\"\nat_um = 1.5\ndirection = \"+x\"\n",
         t + "source 1 (mode): unknown direction \"+x\": \"+\" (towards +normal) or \"-\""},
        {"", "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+z\"\n",
         t + "source 1 (plane_wave): unknown direction \"+z\": +x, -x, +y or -y"},
        {"", "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [0.8, 3]\ny_um = [1, 3]\n",
         t + "source 1 (plane_wave): its box's x_um, 0.8 to 3, must be clear of the CPMLs (20 and 20 cells) by two cells"},
        // A plane wave along a periodic axis is refused by the dry run too, in the engine's words.
        {"boundaries = {y = \"periodic\"}\n", "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+y\"\nx_um = [1, 3]\n",
         t + "source 1 (plane_wave): along the periodic y the box must be whole (0 to 100) and the direction zero, got 0 "
             "to 100 and 1"},
        {"boundaries = {y = \"periodic\"}\n", "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [1, 3]\n", "ok"},
        {"boundaries = {x = \"periodic\", bloch = [0.5, 0, 0]}\n",
         dipole + "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+y\"\ny_um = [1, 3]\n",
         t + "source 2: with a Bloch wavenumber the fields are complex, and only dipoles can drive them"},
        {"", "[[task.source]]\ntype = \"beam\"\nnormal = \"x\"\nat_um = 1.5\ncenter_um = [2]\nwaist_um = 1\nangle_deg = 90\n",
         t + "source 1 (beam): angle_deg must be between -90 and 90, got 90"},
        {"", "[[task.source]]\ntype = \"mode\"\nnormal = \"x\"\n", t + "source 1 (mode): needs at_um, its plane"},
        {"", "[[task.source]]\ntype = \"plane_wave\"\n", t + "source 1 (plane_wave): needs a direction, e.g. \"+x\""},
        {"", "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [1, 3]\n",
         t + "source 1 (plane_wave): needs its box's y_um, the total field inside"},
        {"", "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [1, 3]\ny_um = [1, 3]\nz_um = [0, 1]\n",
         t + "source 1 (plane_wave): z_um is for a 3D job"},
        {"", "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [1, 3]\ny_um = [1, 3]\npolarization = \"x\"\n",
         t + "source 1 (plane_wave): a 2D job's polarization is the task's; leave it out here"},
        {"dimensions = 3\n", "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [1, 3]\ny_um = [1, 3]\nz_um = [1.9, 2.3]\n",
         t + "source 1 (plane_wave): needs a polarization, E's direction: x, y or z"},
        {"dimensions = 3\n", "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [1, 3]\ny_um = [1, 3]\nz_um = [1.9, 2.3]\npolarization = \"x\"\n",
         t + "source 1 (plane_wave): its polarization, E's direction, must be x, y or z across its direction, got \"x\""},
        {"", "[[task.source]]\ntype = \"beam\"\nnormal = \"x\"\nat_um = 1.5\n",
         t + "source 1 (beam): center_um must be where the beam crosses its plane: [y]"},
        {"", "[[task.source]]\ntype = \"beam\"\nnormal = \"x\"\nat_um = 1.5\ncenter_um = [2]\n",
         t + "source 1 (beam): needs waist_um"},
        {"", "[[task.source]]\ntype = \"beam\"\nnormal = \"x\"\nat_um = 1.5\ncenter_um = [2]\nwaist_um = 1\npolarization = \"s\"\n",
         t + "source 1 (beam): a 2D job's polarization is the task's; leave it out here"},
        {"dimensions = 3\n", "[[task.source]]\ntype = \"beam\"\nnormal = \"x\"\nat_um = 1.5\ncenter_um = [2, 2.1]\nwaist_um = 1\npolarization = \"q\"\n",
         t + "source 1 (beam): unknown polarization \"q\": s (E across the plane of incidence) or p"},
        // Monitors.
        {"", dipole + "[[task.monitor]]\ntype = \"probe\"\n",
         t + "monitor 1: unknown type \"probe\": mode, flux, flux_box, field or resonance"},
        {"", dipole + "[[task.monitor]]\ntype = \"flux\"\npolarization = \"te\"\ndirection = \"+\"\n",
         t + "monitor 1 (flux): a flux doesn't take direction (it takes name, normal, at_um, x_um, y_um, z_um)"},
        {"", dipole + "[[task.monitor]]\ntype = \"flux\"\nnormal = \"x\"\nat_um = 2\nx_um = [1, 2]\n",
         t + "monitor 1 (flux): give at_um, and windows along the plane's other axes (x or y: z is for a 3D job)"},
        {"", dipole + "[[task.monitor]]\ntype = \"flux\"\nnormal = \"x\"\nat_um = 0.5\n",
         t + "monitor 1 (flux): x = 0.5 um is outside the window or inside its CPMLs (20 and 20 cells)"},
        {"", dipole + "[[task.monitor]]\ntype = \"flux\"\nname = \"top\"\nnormal = \"x\"\nat_um = 0.5\n",
         t + "monitor 1 (flux) \"top\": x = 0.5 um is outside the window or inside its CPMLs (20 and 20 cells)"},
        {"", dipole + "[[task.monitor]]\ntype = \"field\"\nwavelengths_um = [1.65]\n",
         t + "monitor 1 (field): 1.65 um is outside the pulse's band, 1.4762 to 1.6316 um"},
        {"", dipole + "[[task.monitor]]\ntype = \"field\"\nwavelengths_um = []\n",
         t + "monitor 1 (field): wavelengths_um must hold 1 to 20 wavelengths"},
        {"", dipole + "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [2, 2]\ncomponent = \"ez\"\n",
         t + "monitor 1 (resonance): unknown component \"ez\": Ex, Ey, Ez, Hx, Hy or Hz"},
        // A one-point spectrum far from the pulse puts the resonances' band below zero frequency.
        {"spectrum = {from_um = 0.7, to_um = 0.7, points = 1}\n",
         dipole + "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [2, 2]\n",
         t + "monitor 1 (resonance): with a one-point spectrum the resonances are sought in the pulse's band, "
             "-0.13824884792626735 to 1.4285714285714286 c/um, which reaches zero frequency: give [task.spectrum] two "
             "or more points"},
        {"", dipole + "[[task.monitor]]\ntype = \"flux\"\nname = \"flux 2\"\nnormal = \"x\"\nat_um = 2\n"
                      "[[task.monitor]]\ntype = \"flux\"\nnormal = \"y\"\nat_um = 2\n",
         t + "two monitors are named \"flux 2\": each needs its own name"},
        {"", dipole + "[[task.monitor]]\ntype = \"field\"\nname = \"a\"\n[[task.monitor]]\ntype = \"field\"\nname = \"a\"\n", "ok"},
        // Materials last.
        {"spectrum = {from_um = 0.2, to_um = 1.6, points = 3}\n", dipole, "MATERIAL"},
    };
    // Mismatches are reported with EXPECT macros, which don't stop the test, so one run shows the
    // failing rows together.
    for (const Case& c : cases) {
        // Each row goes the whole way from TOML text through the parser to the check, so rows for
        // wrong types and missing fields test the reader just as later rows test the set-up.
        const std::string got = outcome(job::check(toml_job(job_text(c.extra, c.tail))));
        // For the material row only the wavelength is looked for: the spectrum starts at 0.2 um,
        // and the outcome must mention it. The rest of that message is left free, so its wording
        // can change without touching this test.
        if (c.expected == "MATERIAL") {
            EXPECT_NE(got.find("0.2"), std::string::npos) << got;
            // Without this the marker itself would be compared with the message below, and the row
            // would fail.
            continue;
        }
        // Equality over the whole string pins the digits and units as well as the rule, for
        // example "7.8567 c/um" for a step of 100 nm: the time step is 0.9 x 0.1 / sqrt(2) =
        // 0.06364 um/c, and half its inverse is 7.8567.
        EXPECT_EQ(got, c.expected) << c.extra << c.tail;
    }
}

// The grid's size is counted in doubles: a huge count is over the limit,
// never wrapped under it, and the true product is printed.
TEST(FdtdCheck, GridSizeAndStep) {
    // Makes the base job 3-D. It is used below with a step of 1 nm, where x has 4 / 0.001 = 4000
    // cells, under the 10000 allowed along one axis. That assertion only asks that x_um isn't
    // blamed for its size; the job may still be refused for something else, as 4000 x 4000 cells
    // in the plane are already 1.6e7 before z is counted.
    const std::string three = "dimensions = 3\n";
    // The window is one layer of cells over the limit: 20, 8 and 8.04 um at 40 nm are 500, 200 and
    // 201 cells, or 20100000, whereas 200 along z would give exactly 2e7. The 2-D job after it has
    // 2000 x 10000 = 2e7 cells and must pass, so the total may equal its limit, and so may the
    // 10000 cells along y.
    EXPECT_EQ(outcome(job::check(toml_job(
                  "name = \"f\"\n[task]\nkind = \"fdtd\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\n"
                  "x_um = [0, 20]\ny_um = [0, 8]\nz_um = [0, 8.04]\nstep_nm = 40\ndimensions = 3\n" + dipole))),
              t + "the grid is 500 x 200 x 201 = 20100000 cells, more than 2e7: take a larger step_nm or a smaller window");
    // A 2-D grid of 2000 x 10000 cells is at the limit and passes the size test.
    EXPECT_EQ(outcome(job::check(toml_job(
                  "name = \"f\"\n[task]\nkind = \"fdtd\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\n"
                  "x_um = [0, 20]\ny_um = [0, 100]\nstep_nm = 10\n" + dipole))),
              "ok");
    // The derived z window of a 3-D job is checked like a given one.
    EXPECT_EQ(outcome(job::check(toml_job(job_text(three + "step_nm = 1\n", dipole)))).find("x_um at a step of 1 nm"),
              std::string::npos);
    // No z_um is given, so the z window is worked out from the stack. The core of 400000 nm is 400
    // um thick, and the 10050 cells of 40 nm expected below are 402 um: the core and 2 um more.
    // The x and y windows stay at 100 cells, so only z is too long.
    const std::string deep = outcome(job::check(toml_job(
        "name = \"f\"\n[task]\nkind = \"fdtd\"\nstack = \"soi\"\ncore_nm = 400000\nbottom_oxide_um = 2\nwavelength_um = 1.55\n"
        "layer = \"Si\"\nx_um = [0, 4]\ny_um = [0, 4]\nstep_nm = 40\ndimensions = 3\n" + dipole)));
    // The job breaks both size limits, since 100 x 100 x 10050 is about 1e8 cells. The expected
    // message names the z window, so the limit for a single axis has to be tested before the
    // total.
    EXPECT_EQ(deep, t + "the z window at a step of 40 nm is 10050 cells, more than 10000: take a larger step_nm or a smaller window");
    // A subnormal step is compared in doubles: "inf" cells, printed as such.
    const std::string tiny = outcome(job::check(toml_job(job_text("step_nm = 5e-324\n", dipole))));
    // 5e-324 is the smallest positive double, and 4 um divided by such a step overflows to
    // infinity. Infinity still compares as more than 10000, whereas turning it into an integer
    // first would be undefined behaviour in C++. Only the middle of the message is matched, which
    // leaves open which axis is named and how the step is printed.
    EXPECT_NE(tiny.find(" is inf cells, more than 10000"), std::string::npos) << tiny;
}

// What the run refuses, the dry run refuses first with the same message, in
// the job's words; what the dry run passes, the run runs.
TEST(FdtdCheck, DryRunRefusesWhatTheRunRefuses) {
    // Past the pulse: a spectrum this wide makes a short one (over at 18.13
    // um/c, at 15.6 um/c at a wavelength of 1.6 um).
    const std::string brief =
        "spectrum = {from_um = 1.3, to_um = 1.8, points = 2}\nstop = {until = \"time\", time_um = 19}\n";
    // A still wider spectrum than the one above, so its pulse is over sooner, at 6 um/c. Two rows
    // stop at 6 and at 5.99: the first passes and the second is refused, so a stop exactly at the
    // pulse's end is allowed.
    const std::string wide = "spectrum = {from_um = 1.2, to_um = 3.7, points = 2}\n";
    // A guide along x through the whole job: it spans x from -1 to 5 um, past both ends of the 4
    // um window and so through the CPMLs, and y from 1.75 to 2.25 um. Planes at x = 1.2 and 2.8 um
    // cut it, while the plane y = 2.8 um passes beside it, which is what the rows without a guided
    // mode rely on.
    const std::string strip = "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [2, 2]\nsize_um = [6, 0.5]\n";
    // The plane x = 1.2 um is node 30, 10 cells past the CPML and so beyond the 6 asked for. The
    // source's own monitor sits three nodes on, at 1.2 + 0.12 = 1.32 um. The short guide in one
    // row ends at 0.13 + 1.13 = 1.26 um, between the two, so the source finds its mode and the
    // monitor doesn't.
    const std::string mode = "[[task.source]]\ntype = \"mode\"\nnormal = \"x\"\nat_um = 1.2\ny_um = [1, 3]\n";
    // Left without its waist, which is required, so each row adds a `waist_um` line and sometimes
    // `focus_um`. Those lines belong to whichever table is open last, so the beam must be the
    // final piece of the tail: `strip + beam + "waist_um = 1\n"` works, but with the strip behind
    // the beam they would land in the rectangle.
    const std::string beam = "[[task.source]]\ntype = \"beam\"\nnormal = \"x\"\nat_um = 1.2\ncenter_um = [2]\n";
    // Rows here are also run, so those that pass need a short stop, mostly from `brief`: 19 um/c
    // at 0.02546 um/c a step is about 750 steps, against some 78600 for the usual limit of 2000
    // um/c. Positions are chosen against the grid. The sliver at x = 1.2 um covers 1.19 to 1.21
    // um, between the cell centres at 1.18 and 1.22 but over the node at 1.2. A focus at 1e300 um
    // is a finite double whose square is not.
    const std::vector<Case> cases = {
        {brief, dipole, "ok"},
        // A dipole on the window's far corner lies beyond the last node of its component.
        {brief, "[[task.source]]\ntype = \"dipole\"\nposition_um = [4, 4]\ncomponent = \"Hz\"\n",
         t + "source 1 (dipole): its x = 4 um is outside the nodes of Hz along x, 0.02 to 3.98 um"},
        // On a node of Ex at the window's edge: inside the CPML, unless the
        // side is a wall.
        {brief, "[[task.source]]\ntype = \"dipole\"\nposition_um = [2, 0]\ncomponent = \"Ex\"\n",
         t + "source 1 (dipole): its y = 0 um is outside the window's part clear of the CPMLs along y, 0.8 to 3.2 um"},
        {brief + "boundaries = {y = \"wall\"}\n",
         "[[task.source]]\ntype = \"dipole\"\nposition_um = [2, 0]\ncomponent = \"Ex\"\n", "ok"},
        // A source or a probe inside a CPML drives or sees a field it absorbs.
        {brief, "[[task.source]]\ntype = \"dipole\"\nposition_um = [2, 0.3]\ncomponent = \"Hz\"\n",
         t + "source 1 (dipole): its y = 0.3 um is outside the window's part clear of the CPMLs along y, 0.8 to 3.2 um"},
        {brief, "[[task.source]]\ntype = \"dipole\"\nposition_um = [3.5, 2]\ncomponent = \"Hz\"\n",
         t + "source 1 (dipole): its x = 3.5 um is outside the window's part clear of the CPMLs along x, 0.8 to 3.2 um"},
        {brief, "[[task.source]]\ntype = \"dipole\"\nposition_um = [3.2, 0.8]\ncomponent = \"Hz\"\n", "ok"},
        {brief, dipole + "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [0.1, 3.9]\n",
         t + "monitor 1 (resonance): its x = 0.1 um is outside the window's part clear of the CPMLs along x, 0.8 to 3.2 "
             "um"},
        {brief, dipole + "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [1, 3.1]\n", "ok"},
        // A beam centred in the CPML or beyond the window, or narrower than a
        // cell.
        {brief, "[[task.source]]\ntype = \"beam\"\nnormal = \"x\"\nat_um = 1.2\ncenter_um = [0.5]\nwaist_um = 1\n",
         t + "source 1 (beam): its y = 0.5 um is outside the window's part clear of the CPMLs along y, 0.8 to 3.2 um"},
        {brief, "[[task.source]]\ntype = \"beam\"\nnormal = \"x\"\nat_um = 1.2\ncenter_um = [52]\nwaist_um = 1\n",
         t + "source 1 (beam): its y = 52 um is outside the window's part clear of the CPMLs along y, 0.8 to 3.2 um"},
        {brief, beam + "waist_um = 0.01\n",
         t + "source 1 (beam): waist_um, 0.01 um, is less than a cell (0.04 um): the grid can't draw the beam; take a "
             "larger waist_um or a smaller step_nm"},
        {brief, beam + "waist_um = 1e-6\n",
         t + "source 1 (beam): waist_um, 0.000001 um, is less than a cell (0.04 um): the grid can't draw the beam; take a "
             "larger waist_um or a smaller step_nm"},
        {brief, beam + "waist_um = 0.04\n", "ok"},
        // A time step too small to reach the stop's time.
        {"stop = {until = \"time\", time_um = 0.2}\ncourant = 1e-300\n", dipole,
         t + "7.071067811865477e300 steps of 2.82842712474619e-302 um/c reach the stop's time_um of 0.2 um/c, more than "
             "the 1e9 a run may take: raise courant (now 1e-300), take a larger step_nm or a smaller time_um"},
        {brief, "[[task.source]]\ntype = \"dipole\"\nposition_um = [0, 2]\ncomponent = \"Ex\"\n",
         t + "source 1 (dipole): its x = 0 um is outside the nodes of Ex along x, 0.02 to 3.98 um"},
        {brief, beam + "waist_um = 1\n", "ok"},
        {brief, beam + "waist_um = 0\n", t + "source 1 (beam): waist_um must be positive, got 0"},
        {brief, beam + "waist_um = inf\n", t + "source 1 (beam): waist_um must be positive and finite, got inf"},
        {brief, beam + "waist_um = -inf\n", t + "source 1 (beam): waist_um must be positive and finite, got -inf"},
        {brief, beam + "waist_um = nan\n", t + "source 1 (beam): waist_um must be positive and finite, got NaN"},
        {brief, beam + "waist_um = 1\nfocus_um = inf\n", t + "source 1 (beam): focus_um must be finite, got inf"},
        // A stop before the pulse is over: spectra and resonances of nothing.
        {"stop = {until = \"time\", time_um = 1e-9}\n", dipole,
         t + "the stop's time_um of 1e-9 um/c comes before the pulse has been launched, over at 139.42 um/c: the "
             "spectra and resonances would hold nothing; take a time_um of at least that"},
        {"stop = {limit_um = 1e-9}\n", dipole,
         t + "the stop's limit_um of 1e-9 um/c comes before the pulse has been launched, over at 139.42 um/c: the "
             "spectra and resonances would hold nothing; take a limit_um of at least that"},
        {wide + "stop = {until = \"time\", time_um = 6}\n", dipole, "ok"},
        {wide + "stop = {until = \"time\", time_um = 5.99}\n", dipole,
         t + "the stop's time_um of 5.99 um/c comes before the pulse has been launched, over at 6 um/c: the spectra "
             "and resonances would hold nothing; take a time_um of at least that"},
        // A beam whose focus or waist is finite but too far out for its
        // field on its plane to be (the distance squared overflows); the
        // same beam a million micrometres out is drawn.
        {brief, beam + "waist_um = 1\nfocus_um = 1e300\n",
         t + "source 1 (beam): its field is not finite on its plane with focus_um = 1e300 um: take a focus_um nearer "
             "its plane"},
        {brief, beam + "waist_um = 1e200\nfocus_um = -3\n",
         t + "source 1 (beam): its field is not finite on its plane with waist_um = 1e200 um: take a smaller waist_um"},
        {brief, beam + "waist_um = 1e6\nfocus_um = 1e6\n", "ok"},
        {brief, "[[task.source]]\ntype = \"beam\"\nnormal = \"x\"\nat_um = 1.2\ncenter_um = [nan]\nwaist_um = 1\n",
         t + "source 1 (beam): center_um must be finite"},
        // A beam enters, and a plane wave's box lies, in a uniform medium.
        {brief, strip + beam + "waist_um = 1\n",
         t + "source 1 (beam): the medium where it enters, around x = 1.2 um, must be uniform, but its index there "
             "runs from 1.4440 to 2.8475"},
        {brief, "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [1, 3]\ny_um = [1, 3]\n", "ok"},
        {brief, strip + "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [1, 3]\ny_um = [1, 3]\n",
         t + "source 1 (plane_wave): the medium along its box's faces must be uniform, but its index there runs from "
             "1.4440 to 2.8475"},
        // A sliver that no cell centre sees, on the E values the surface's
        // links read: the engine's averaged media refuse it, and so does the
        // dry run.
        {brief, "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [1.2, 1.5]\nsize_um = [0.02, 0.4]\n" + beam + "waist_um = 1\n",
         t + "source 1 (beam): the medium where it enters, around x = 1.2 um, must be uniform, but its index there runs "
             "from 1.4440 to 2.2576"},
        {brief, "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [1, 2]\nsize_um = [0.02, 0.4]\n"
                "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [1, 3]\ny_um = [1, 3]\n",
         t + "source 1 (plane_wave): the medium along its box's faces must be uniform, but its index there runs from "
             "1.4440 to 2.2576"},
        // A mode source and a mode monitor need a guide across their planes.
        {brief, strip + mode, "ok"},
        {brief, mode,
         t + "source 1 (mode): no TE mode is guided on the plane x = 1.2 um (window y 1 to 3 um): nothing in its window "
             "has an index above the 1.4440 at the window's edge"},
        // The source's own monitor, three nodes on, past the end of a short guide.
        {brief, "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [0.13, 2]\nsize_um = [2.26, 0.5]\n" + mode,
         t + "source 1 (mode), its own mode monitor: no TE mode is guided on the plane x = 1.32 um (window y 1 to 3 "
             "um): nothing in its window has an index above the 1.4440 at the window's edge"},
        {brief, strip + mode + "[[task.monitor]]\ntype = \"mode\"\nnormal = \"y\"\nat_um = 2.8\nx_um = [1, 3]\n",
         t + "monitor 1 (mode): no TE mode is guided on the plane y = 2.8 um (window x 1 to 3 um): nothing in its "
             "window has an index above the 1.4440 at the window's edge"},
        // A named monitor is labelled with its name too.
        {brief, strip + mode + "[[task.monitor]]\ntype = \"mode\"\nname = \"out\"\nnormal = \"y\"\nat_um = 2.8\nx_um = [1, 3]\n",
         t + "monitor 1 (mode) \"out\": no TE mode is guided on the plane y = 2.8 um (window x 1 to 3 um): nothing in "
             "its window has an index above the 1.4440 at the window's edge"},
        // A guide across the plane whose mode reaches the window's edge: the
        // port's mode solve refuses it, in the dry run as in the run.
        {brief, strip + "[[task.source]]\ntype = \"mode\"\nnormal = \"x\"\nat_um = 1.2\ny_um = [1.7, 2.3]\n",
         t + "source 1 (mode): no TE mode is guided on the plane x = 1.2 um (window y 1.72 to 2.28 um): at 1.5500 um its "
             "best mode (index 2.6278) keeps 35.90% of its field next to the CPML or the window's edge: widen the window"},
        // (A monitor's modes are solved at the spectrum's wavelengths: here
        // the job's own.)
        {"stop = {until = \"time\", time_um = 140}\n",
         strip + mode + "[[task.monitor]]\ntype = \"mode\"\nnormal = \"x\"\nat_um = 2.8\ny_um = [1.7, 2.3]\n",
         t + "monitor 1 (mode): no TE mode is guided on the plane x = 2.8 um (window y 1.72 to 2.28 um): at 1.5500 um "
             "its best mode (index 2.6278) keeps 35.90% of its field next to the CPML or the window's edge: widen the window"},
        // The weakly confined TM mode of a 3-D strip on a tight window.
        {brief + "dimensions = 3\nstep_nm = 60\npml_cells = 8\nwavelength_um = 1.6\nx_um = [0, 4.2]\ny_um = [1, 3]\n"
                 "z_um = [1.3, 2.9]\n",
         strip + "[[task.source]]\ntype = \"mode\"\nnormal = \"x\"\nat_um = 1.2\npolarization = \"tm\"\n",
         t + "source 1 (mode): no TM mode is guided on the plane x = 1.2 um (window y 1 to 3 um, z 1.3 to 2.9 um): at "
             "1.6000 um its best mode (index 1.8028) keeps 36.07% of its field next to the CPML or the window's edge: widen "
             "the window"},
        // In 3-D alike, on a coarse grid.
        {brief + "dimensions = 3\nstep_nm = 80\npml_cells = 8\n", mode,
         t + "source 1 (mode): no TE mode is guided on the plane x = 1.2 um (window y 1.04 to 3.04 um, z 1 to 3.22 um): "
             "nothing in its window has an index above the 1.4440 at the window's edge"},
    };
    for (const Case& c : cases) {
        // The text is built once so that the dry run and the run get the very same job; a
        // difference between them can then only come from the code under test.
        const std::string text = job_text(c.extra, c.tail);
        // The dry run comes first, on the parsed job. The failure text prints the tail alone, so a
        // row that differs only in `extra` has to be told by its expected message.
        EXPECT_EQ(outcome(job::check(toml_job(text))), c.expected) << c.tail;
        // The run must end with the same string as the dry run. A refused row thus proves that
        // both give one message, and an "ok" row that the job really runs to its stop, so a check
        // added to only one of the two shows up here once a row reaches it.
        EXPECT_EQ(run_job(text).result, c.expected) << c.tail;
    }
}

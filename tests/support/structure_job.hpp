// The structure job of the tests, named "demo": the SOI stack at 1.55 µm,
// layer Si, a 2 × 2 µm window, in each job-file format.
#pragma once

#include <string>

namespace test_support {

inline std::string structure_job_toml(int step_nm) {
    return "name = \"demo\"\n[task]\nkind = \"structure\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\n"
           "x_um = [-1, 1]\ny_um = [-1, 1]\nstep_nm = " +
           std::to_string(step_nm) + "\n";
}

inline std::string structure_job_json(int step_nm) {
    return "{\"name\": \"demo\", \"task\": {\"kind\": \"structure\", \"stack\": \"soi_220\",\n"
           "  \"wavelength_um\": 1.55, \"layer\": \"Si\", \"x_um\": [-1, 1], \"y_um\": [-1, 1], \"step_nm\": " +
           std::to_string(step_nm) + "}}";
}

inline std::string structure_job_yaml(int step_nm) {
    return "name: demo\ntask:\n  kind: structure\n  stack: soi_220\n  wavelength_um: 1.55\n"
           "  layer: Si\n  x_um: [-1, 1]\n  y_um: [-1, 1]\n  step_nm: " +
           std::to_string(step_nm) + "\n";
}

}  // namespace test_support

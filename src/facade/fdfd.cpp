// src/facade/fdfd.cpp — fdfd_s_parameters.
#include "facade/fdfd.hpp"

#include <functional>
#include <new>

#include "checked/memory.hpp"
#include "job/fdfd/run.hpp"
#include "sparse/kernels.hpp"

namespace facade {

error::Result<void> check_fdfd_wavelengths(std::size_t count) { return job::fdfd::check_wavelength_count(count); }

error::Result<std::optional<SParameters>> fdfd_s_parameters(const JobSource& source,
                                                            const std::optional<std::vector<double>>& wavelengths,
                                                            const run::Stop& stop) try {
    const checked::ReleaseFreeMemoryAtEnd release;
    SParameters out;
    const sparse::kernels::CallingThreadBlas on_this_thread;
    {
        const std::function<bool()> stopped = [&stop] { return stop.reason().has_value(); };
        TAV_TRY(job, source.load_until(stopped));
        if (!*job) return std::optional<SParameters>();
        auto sweep = job::fdfd::fdfd_s_parameters(**job, wavelengths, stopped);
        // A failure once the stop has fired is the stop's doing.
        if (!sweep && stop.reason()) return std::optional<SParameters>();
        if (!sweep) return std::unexpected(std::move(sweep.error()));
        out.ports = std::move(sweep->ports);
        out.wavelength_um = std::move(sweep->wavelength_um);
        const std::size_t n = out.ports.size(), count = out.wavelength_um.size();
        out.s.reserve(count * n * n);
        out.effective_index.reserve(count * n);
        for (const auto& matrix : sweep->s)
            for (const auto& row : matrix) out.s.insert(out.s.end(), row.begin(), row.end());
        for (const auto& indices : sweep->effective_index)
            out.effective_index.insert(out.effective_index.end(), indices.begin(), indices.end());
        out.polarization = sweep->polarization == mode::Polarization::Te ? "te" : "tm";
        out.cell_um = sweep->cell_um;
    }  // the job and every solver are released here
    return std::optional<SParameters>(std::move(out));
} catch (const std::bad_alloc&) {
    return error::invalid("fdfd", "the S-parameters need more memory than is free");
}

}  // namespace facade

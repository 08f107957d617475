// src/facade/fdfd.cpp — fdfd_s_parameters.
#include "facade/fdfd.hpp"

#include <complex>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "job/fdfd/run.hpp"
#include "reclaim/reclaim.hpp"
#include "sparse/kernels.hpp"
#include "text/text.hpp"

namespace facade {

// Runs the FDFD sweep of a job and returns its results as flat lists. The public function calls
// the inner `s_parameters` in a try block; the inner one loads the job, sweeps and copies the
// matrices out. They share `swept`, which is empty until the sweep has ended and so tells the
// handler whether the sizes are known when memory runs out.
error::Result<void> check_fdfd_wavelengths(std::size_t count) { return job::fdfd::check_wavelength_count(count); }

namespace {

// The call, `swept` set once the sweep has ended.
halt::Outcome<SParameters> s_parameters(const JobSource& source, const std::optional<std::vector<double>>& wavelengths,
                                        const run::Stop& stop,
                                        std::optional<std::pair<std::size_t, std::size_t>>& swept) {
    // Declared first and so destroyed last, after the job and the sweep have given their memory
    // back.
    const reclaim::ReleaseFreeMemoryAtEnd release;
    SParameters out;
    const sparse::kernels::CallingThreadBlas on_this_thread;
    {
        const halt::Ask until = stop.ask();
        TAV_TRY(job, source.load_until(until));
        // Kept out of TAV_TRY, because a failure has to be compared with the stop before it is
        // passed on.
        auto sweep = job::fdfd::fdfd_s_parameters(*job, wavelengths, until);
        // A failure once the stop has fired is the stop's doing.
        if (!sweep && stop.reason()) return halt::stopped;
        if (!sweep) return std::move(sweep).passed();
        out.ports = std::move(sweep->ports);
        out.wavelength_um = std::move(sweep->wavelength_um);
        const std::size_t n = out.ports.size(), count = out.wavelength_um.size();
        // Set before the reservations, which can throw, so that the handler can report the sizes.
        swept.emplace(count, n);
        out.s.reserve(count * n * n);
        out.effective_index.reserve(count * n);
        // Entry (i, j) at wavelength k lands at (k × n + i) × n + j, the order in which the shape
        // {count, n, n} is read.
        for (const auto& matrix : sweep->s)
            for (const auto& row : matrix) out.s.insert(out.s.end(), row.begin(), row.end());
        for (const auto& indices : sweep->effective_index)
            out.effective_index.insert(out.effective_index.end(), indices.begin(), indices.end());
        out.polarization = sweep->polarization == mode::Polarization::Te ? "te" : "tm";
        out.cell_um = sweep->cell_um;
    }  // the job and every solver are released here
    return out;
}

}  // namespace

halt::Outcome<SParameters> fdfd_s_parameters(const JobSource& source,
                                             const std::optional<std::vector<double>>& wavelengths,
                                             const run::Stop& stop) {
    // The wavelengths and ports of the sweep, once it has ended.
    std::optional<std::pair<std::size_t, std::size_t>> swept;
    try {
        return s_parameters(source, wavelengths, stop, swept);
    } catch (const std::bad_alloc&) {
        // Memory ran out before the sweep had ended, so there are no counts to base an estimate
        // on.
        if (!swept) return error::invalid("fdfd", "the S-parameters need more memory than is free");
        // Their matrices and port indices, and the sweep's own beside them.
        const auto [count, n] = *swept;
        // Per wavelength there are n² complex numbers and n doubles. With 8-byte doubles, 2 ports
        // take 64 + 16 = 80 bytes, and 2 wavelengths held twice make 320. A product that overflows
        // becomes UINT64_MAX, which makes the sum overflow as well and leaves `bytes` empty.
        const auto each = checked::add<std::uint64_t>(
            checked::product<std::uint64_t>(n, n, sizeof(std::complex<double>)).value_or(UINT64_MAX),
            checked::mul<std::uint64_t>(n, sizeof(double)).value_or(UINT64_MAX));
        const auto bytes = each ? checked::product<std::uint64_t>(count, *each, 2) : std::nullopt;
        return error::invalid("fdfd", text::fmt("the S-parameters need more memory than is free: {} wavelengths of {} "
                                                "ports need about {}",
                                                count, n, text::bytes_or_more(bytes)));
    }
}

}  // namespace facade

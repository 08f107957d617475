// src/compact/touchstone/records.cpp — record checks, records of this
// system's defaults, and conversions between records and spectra.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <type_traits>

#include "checked/memory.hpp"
#include "compact/touchstone/reader.hpp"
#include "compact/touchstone/touchstone.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace compact::touchstone {

namespace {

// Validates Touchstone records and converts them to and from circuit spectra. The work is done by
// functions that count bytes of values in a `halt::Meter`; the plain member functions call them
// with a meter that has no question to ask and unwrap the answer through `halt::unstopped`. Record
// to spectrum goes matrix by matrix, then through `wavelengths` to `Spectrum::make`. Spectrum to
// record sorts by wavelength, takes the matrices in that order and ends in `s_parameters_counted`,
// which fills in the defaults and runs the same check as `Touchstone::check`. One template serves
// both the copying and the moving form of each conversion, chosen by whether its argument is
// const.
constexpr std::string_view kData = "touchstone data";
constexpr double speed_of_light = 299792458.0;  // m/s

bool finite(const Complex& z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// A refusal with the words that locate it in the file added.
error::Error located(error::Error e, const std::optional<Touchstone::Flaw>& flaw) {
    // `v` points into `e`, so the new error is built while `e` is still alive. Errors of another
    // kind, and refusals without a recorded flaw, pass through unchanged.
    const auto* v = e.as<error::InvalidValue>();
    if (!flaw || v == nullptr) return e;
    return error::Error::invalid(v->what, text::fmt("{} ({})", v->reason, flaw->where));
}

}  // namespace

error::Result<void> Touchstone::check() const {
    halt::Meter never({}, poll_bytes);
    return halt::unstopped(check_counted(*this, never));
}

// The order matters: counts are compared first, so a port count of 0 further down means a first
// matrix without rows, not a missing matrix. The scans that follow rely on the sizes established
// before them.
halt::Outcome<void> check_counted(const Touchstone& t, halt::Meter& progress) {
    const std::vector<double>& reference = t.reference;
    const std::vector<double>& frequencies = t.frequencies;
    const std::vector<Matrix>& matrices = t.matrices;
    const Parameter parameter = t.parameter;
    const std::size_t F = frequencies.size();
    const std::size_t M = matrices.size();
    const std::size_t n = t.ports();
    if (F == 0) return error::invalid(kData, "needs at least one frequency");
    if (F != M)
        return error::invalid(kData, text::fmt("needs one matrix per frequency: {} frequencies, {} matrices", F, M));
    if (n == 0) return error::invalid(kData, "needs at least one port");
    // 0 Hz passes here, although `wavelengths` divides by the frequency and gets infinity for it.
    // A record may therefore be valid and still have no spectrum.
    for (const double f : frequencies)
        if (!std::isfinite(f) || f < 0)
            return error::invalid(kData, text::fmt("frequencies must be finite and not negative, got {} Hz", f));
    // Equal neighbours are refused too. The loop starts at 1, so a single frequency has nothing to
    // compare with.
    for (std::size_t k = 1; k < F; ++k)
        if (!(frequencies[k] > frequencies[k - 1]))
            return error::invalid(kData, text::fmt("frequencies must increase, but {} Hz follows {} Hz", frequencies[k],
                                                   frequencies[k - 1]));
    for (const Matrix& m : matrices) {
        // `n` is the row count of the first matrix, so this also makes that matrix square. The
        // length of `values` is tested separately because it is stored apart from `rows` and
        // `cols`, and `Matrix::operator()` indexes without a bounds check.
        if (m.rows != n || m.cols != n || m.values.size() != n * n)
            return error::invalid(kData, text::fmt("every matrix must be {} x {0}", n));
        for (const Complex& z : m.values)
            if (!finite(z)) return error::invalid(kData, "values must be finite");
        // Counted once per matrix, after its scan. At 16 bytes a value, a 4-port matrix adds 256
        // bytes, so a step of 4 MiB is reached after 16384 such matrices.
        if (progress.add(static_cast<double>(m.values.size() * sizeof(Complex)))) return halt::stopped;
    }
    if (reference.size() != n)
        return error::invalid(kData, text::fmt("needs a reference resistance per port: {} ports, {} resistances", n,
                                               reference.size()));
    // Zero is refused here, unlike for frequencies. The finiteness test is needed as well, since
    // infinity would pass `r > 0`.
    for (const double r : reference)
        if (!std::isfinite(r) || !(r > 0))
            return error::invalid(kData, text::fmt("reference resistances must be positive, got {}", r));
    if ((parameter == Parameter::H || parameter == Parameter::G) && n != 2)
        return error::invalid(kData, "H- and G-parameters are defined for 2 ports only");
    return {};
}

error::Result<Touchstone> Touchstone::s_parameters(std::vector<double> frequencies, std::vector<Matrix> matrices) {
    halt::Meter never({}, poll_bytes);
    return halt::unstopped(s_parameters_counted(std::move(frequencies), std::move(matrices), never));
}

halt::Outcome<Touchstone> s_parameters_counted(std::vector<double> frequencies, std::vector<Matrix> matrices,
                                               halt::Meter& progress) {
    Touchstone t;
    t.frequencies = std::move(frequencies);
    t.matrices = std::move(matrices);
    // `ports()` reads the first matrix, so this has to follow the move into `t.matrices`. Without
    // matrices the list stays empty, and the check below refuses the record before it looks at
    // resistances.
    t.reference.assign(t.ports(), 50.0);
    t.noise_frequencies = 0;
    t.version_two = true;
    t.order_12_21 = true;
    t.number_format = NumberFormat::RI;
    t.matrix_format = MatrixFormat::Full;
    t.unit = FrequencyUnit::Hz;
    t.parameter = Parameter::S;
    // A false result is either a refusal or a stop, and `pass_on` hands on whichever it is. The
    // check runs last because it reads the reference and parameter set above.
    if (auto ok = check_counted(t, progress); !ok) {
        // Stopped: the record goes once the caller has its answer.
        if (progress.stopped()) reclaim::release_later([&]() noexcept { return std::move(t); });
        return error::pass_on(std::move(ok));
    }
    return t;
}

error::Result<std::vector<units::Wavelength>> Touchstone::wavelengths() const {
    std::vector<units::Wavelength> out;
    out.reserve(frequencies.size());
    for (const double f : frequencies) {
        // Metres become micrometres: 2e14 Hz gives 299792458 / 2e14 = 1.49896e-6 m, so 1.49896 um.
        // The first frequency that `Wavelength::um` refuses ends the conversion, and no partial
        // list is returned.
        TAV_TRY(w, units::Wavelength::um((speed_of_light / f) * 1e6));
        out.push_back(*w);
    }
    return out;
}

namespace {

// The spectrum of a record whose matrices are copied (`Matrices` const) or
// taken over.
template <class Record>
halt::Outcome<circuit::Spectrum> to_spectrum(Record& t, bool conjugate, halt::Meter& progress) {
    if (t.parameter != Parameter::S)
        return error::invalid(kData, text::fmt("holds {}-parameters, and only S-parameters convert to S-matrices",
                                               name(t.parameter)));
    std::vector<circuit::SMatrix> s;
    s.reserve(t.matrices.size());
    for (auto& m : t.matrices) {
        // The index of the current matrix, since each pass of the loop that goes on adds exactly
        // one entry to `s`. It is compared with the flaw's index below.
        const std::size_t k = s.size();
        if (progress.add(static_cast<double>(m.values.size() * sizeof(Complex)))) {
            // The matrices made so far go once the caller has its answer.
            reclaim::release_later([&]() noexcept { return std::move(s); });
            return halt::stopped;
        }
        // Shape and finiteness are tested here so that the usual matrix can be taken over as one
        // flat vector. A matrix that fails is rebuilt as rows and given to `SMatrix::from_rows`,
        // which words the refusal.
        const bool square = m.rows == m.cols && m.values.size() == m.rows * m.cols;
        if (!square || !std::all_of(m.values.begin(), m.values.end(), finite)) {
            // The refusal of the S-matrix rules, with their message.
            std::vector<std::vector<Complex>> rows(m.rows);
            // The bound on the flat index keeps the copy inside `values` when it is shorter than
            // rows x cols; the last rows then come out short or empty.
            for (std::size_t r = 0; r < m.rows; ++r)
                for (std::size_t c = 0; c < m.cols && r * m.cols + c < m.values.size(); ++c)
                    rows[r].push_back(m.values[r * m.cols + c]);
            auto checked = circuit::SMatrix::from_rows(std::move(rows));
            // The recorded flaw describes one matrix, so its words are added only when that matrix
            // is the one refused. Otherwise the message stays without a location.
            if (!checked)
                return error::fail(located(std::move(checked.error()),
                                           t.value_flaw && t.value_flaw->index == k ? t.value_flaw : std::nullopt));
            if (conjugate)
                for (Complex& z : checked->values) z = std::conj(z);
            s.push_back(std::move(*checked));
            continue;
        }
        circuit::SMatrix x;
        x.n = m.rows;
        // A const record keeps its matrices and pays for a copy. A mutable one gives its storage
        // away, and its dimensions are zeroed so that they still agree with the emptied vector.
        if constexpr (std::is_const_v<Record>) {
            x.values = m.values;
        } else {
            x.values = std::move(m.values);
            m.rows = m.cols = 0;
        }
        if (conjugate)
            for (Complex& z : x.values) z = std::conj(z);
        s.push_back(std::move(x));
    }
    // `front()` may be called only when there is a matrix, hence the test. The first matrix sets
    // the number of names: two ports give "o1" and "o2".
    std::vector<std::string> names(t.matrices.empty() ? 0 : s.front().n);
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = text::fmt("o{}", i + 1);
    // Frequencies are converted after the matrices, so a bad value is reported before a bad
    // frequency. This still works once the matrices are moved out, because `wavelengths` reads
    // nothing but `frequencies`.
    auto w = t.wavelengths();
    if (!w) return error::fail(located(std::move(w.error()), t.frequency_flaw));
    return circuit::Spectrum::make(std::move(names), std::move(*w), std::move(s));
}

}  // namespace

error::Result<circuit::Spectrum> Touchstone::spectrum(bool conjugate) const& {
    // `*this` is const here, which makes `to_spectrum` copy the matrices.
    halt::Meter never({}, poll_bytes);
    return halt::unstopped(to_spectrum(*this, conjugate, never));
}
error::Result<circuit::Spectrum> Touchstone::spectrum(bool conjugate) && {
    return halt::unstopped(std::move(*this).spectrum(conjugate, halt::Ask()));
}
halt::Outcome<circuit::Spectrum> Touchstone::spectrum(bool conjugate, const halt::Ask& until) && {
    halt::Meter progress(until, poll_bytes);
    // Inside an rvalue-qualified member `*this` is still a mutable lvalue, so `Record` is deduced
    // as non-const and the matrices are moved. After a stop, the record is left with some of its
    // matrices emptied.
    auto s = to_spectrum(*this, conjugate, progress);
    if (progress.stopped()) return halt::stopped;
    return s;
}

namespace {

// The record of a spectrum whose matrices are read from `matrices` (copied,
// or moved when `Matrices` is not const).
template <class Matrices>
halt::Outcome<Touchstone> record_of(const std::vector<units::Wavelength>& w, Matrices& matrices, bool conjugate,
                                    halt::Meter& progress) {
    // Indexes are sorted instead of the data, so wavelength and matrix stay paired and a refusal
    // can name the caller's own position. `matrices` must have an entry for each wavelength.
    std::vector<std::size_t> order(w.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Longest wavelength first (ascending frequency); equal ones keep their
    // order. Wavelengths are positive and finite, so `>` is the total order.
    // Lists already in either order (the usual case) skip the sort; an
    // increasing list with repeats is sorted, so repeats keep their order.
    const auto longer = [&](std::size_t a, std::size_t b) { return w[a].um() > w[b].um(); };
    // Repeats are what separates reversing from sorting: for 1.50, 1.50, 1.60 the stable order is
    // 2, 0, 1, but a reversal would give 2, 1, 0.
    const auto strictly_increasing = [&] {
        for (std::size_t k = 1; k < w.size(); ++k)
            if (!(w[k - 1].um() < w[k].um())) return false;
        return true;
    };
    // `longer` is strict, so a list with equal neighbours counts as sorted and the identity order
    // is kept.
    if (std::is_sorted(order.begin(), order.end(), longer)) {
        // Already longest first.
    } else if (strictly_increasing()) {
        std::reverse(order.begin(), order.end());
    } else {
        std::stable_sort(order.begin(), order.end(), longer);
    }
    std::vector<double> frequencies;
    std::vector<Matrix> out;
    frequencies.reserve(order.size());
    out.reserve(order.size());
    for (const std::size_t k : order) {
        // The inverse of the formula in `wavelengths`: 1.55 um gives 299792458 / 1.55e-6, about
        // 1.934e14 Hz.
        frequencies.push_back(speed_of_light / (w[k].um() * 1e-6));
        auto& s = matrices[k];
        Matrix m{s.n, s.n, {}};
        // Constness reaches `s` through the container: elements of a const vector are const and
        // get copied, others give up their values.
        if constexpr (std::is_const_v<std::remove_reference_t<decltype(s)>>) {
            m.values = s.values;
        } else {
            m.values = std::move(s.values);
        }
        if (conjugate)
            for (Complex& z : m.values) z = std::conj(z);
        if (progress.add(static_cast<double>(m.values.size() * sizeof(Complex)))) {
            // The matrices made so far go once the caller has its answer.
            reclaim::release_later([&]() noexcept { return std::move(out); });
            return halt::stopped;
        }
        out.push_back(std::move(m));
    }
    // The refusals of the frequencies by the record check, in its order,
    // with the wavelengths they came from (indexes into the caller's list).
    if (!out.empty() && out.front().rows != 0) {
        // Reached only with a first matrix that has rows. An empty list or one without ports goes
        // straight to the record check, whose own refusal for those comes earlier in its order.
        const auto given = [&](std::size_t j) {
            return text::fmt("wavelength_um[{}] = {} um", order[j], w[order[j]].um());
        };
        for (std::size_t j = 0; j < frequencies.size(); ++j)
            if (!std::isfinite(frequencies[j]) || frequencies[j] < 0)
                return error::invalid(kData, text::fmt("frequencies must be finite and not negative, got {} Hz (from "
                                                       "{})",
                                                       frequencies[j], given(j)));
        // Equal wavelengths give equal frequencies and are refused here. The message names both
        // source positions, for example indexes 1 and 0 for 1.50, 1.50, 1.60.
        for (std::size_t j = 1; j < frequencies.size(); ++j)
            if (!(frequencies[j] > frequencies[j - 1]))
                return error::invalid(kData, text::fmt("frequencies must increase, but {} Hz follows {} Hz (from {} "
                                                       "and {})",
                                                       frequencies[j], frequencies[j - 1], given(j), given(j - 1)));
    }
    // The check counts the same values again in the same meter, so a stop can still arrive after
    // the last matrix has been converted.
    return s_parameters_counted(std::move(frequencies), std::move(out), progress);
}

}  // namespace

error::Result<Touchstone> Touchstone::from_spectrum(const circuit::Spectrum& spectrum, bool conjugate) {
    halt::Meter never({}, poll_bytes);
    return halt::unstopped(record_of(spectrum.wavelengths(), spectrum.matrices(), conjugate, never));
}

error::Result<Touchstone> Touchstone::from_spectrum(circuit::Spectrum&& spectrum, bool conjugate) {
    return halt::unstopped(from_spectrum(std::move(spectrum), conjugate, halt::Ask()));
}

halt::Outcome<Touchstone> Touchstone::from_spectrum(circuit::Spectrum&& spectrum, bool conjugate,
                                                    const halt::Ask& until) {
    // The wavelengths are copied out first because `take_matrices` consumes the spectrum. Both
    // lists are locals, so they outlast the call to `record_of`.
    const std::vector<units::Wavelength> w = spectrum.wavelengths();
    std::vector<circuit::SMatrix> matrices = std::move(spectrum).take_matrices();
    halt::Meter progress(until, poll_bytes);
    auto t = record_of(w, matrices, conjugate, progress);
    if (progress.stopped()) {
        // What is left of the spectrum goes once the caller has its answer.
        reclaim::release_later([&]() noexcept { return std::move(matrices); });
        return halt::stopped;
    }
    return t;
}

}  // namespace compact::touchstone

// src/circuit/solve/feed_forward.cpp — the feed-forward evaluation: when no
// wave can return to where it came from, the schedule that gives every
// outgoing wave from the inputs in one pass, and one wavelength's S-matrix
// through it (through the elimination when there is a loop, or when a wave
// overflows).
#include <algorithm>
#include <mutex>

#include "circuit/solve/circuit.hpp"
#include "circuit/solve/internal.hpp"

namespace circuit::solve {

// ---- feed-forward evaluation ------------------------------------------------------------

bool Circuit::schedule(std::vector<char> nonzero, Schedule& out) const {
    out.nonzero = std::move(nonzero);
    out.forward = false;
    out.starts.clear();
    out.terms.clear();
    out.output.clear();
    out.port.clear();
    out.first.clear();
    out.last.clear();
    const std::size_t n = owner_.size();
    const auto& instances = netlist_.instances();
    if (n >= (std::size_t{1} << 31) || block_offsets_.back() >= (std::size_t{1} << 32)) return false;
    std::vector<std::size_t> port_counts(instances.size());
    for (std::size_t k = 0; k < instances.size(); ++k) port_counts[k] = instances[k].component->ports().size();
    std::vector<std::uint32_t> stack;
    const std::vector<char> reached = reached_ports(out.nonzero, port_counts, stack);
    std::vector<std::uint32_t> order;
    if (!feed_order(out.nonzero, port_counts, reached, stack, order)) return false;  // a loop
    write_terms(port_counts, std::move(order), out);
    return true;
}

std::vector<char> Circuit::reached_ports(const std::vector<char>& nonzero, std::span<const std::size_t> port_counts,
                                         std::vector<std::uint32_t>& stack) const {
    // The ports whose outgoing wave some input reaches: from the exposed
    // ports' columns, then through each reached port's partner.
    std::vector<char> reached(owner_.size(), 0);
    const auto reach_column = [&](std::size_t g) {  // the wave arriving at global port g
        const auto [k, p] = owner_[g];
        for (std::size_t q = 0; q < port_counts[k]; ++q) {
            const std::size_t h = offsets_[k] + q;
            if (nonzero[block_offsets_[k] + q * port_counts[k] + p] && !reached[h]) {
                reached[h] = 1;
                stack.push_back(static_cast<std::uint32_t>(h));
            }
        }
    };
    for (std::size_t g : external_) reach_column(g);
    while (!stack.empty()) {
        const std::uint32_t h = stack.back();
        stack.pop_back();
        if (partner_[h]) reach_column(*partner_[h]);
    }
    return reached;
}

bool Circuit::feed_order(const std::vector<char>& nonzero, std::span<const std::size_t> port_counts,
                         const std::vector<char>& reached, std::vector<std::uint32_t>& stack,
                         std::vector<std::uint32_t>& order) const {
    // Kahn's order over every port: port h feeds the ports of its partner's
    // instance through the partner's column. A loop anywhere, even one no
    // input reaches, leaves the system to the elimination, which decides
    // whether it is singular.
    const std::size_t n = owner_.size();
    const auto value_at = [&](std::size_t k, std::size_t q, std::size_t p) {
        return block_offsets_[k] + q * port_counts[k] + p;
    };
    std::vector<std::uint32_t> waiting(n, 0);
    for (std::size_t g = 0; g < n; ++g) {
        const auto [k, q] = owner_[g];
        for (std::size_t p = 0; p < port_counts[k]; ++p) {
            const std::size_t from = offsets_[k] + p;
            if (nonzero[value_at(k, q, p)] && partner_[from]) ++waiting[g];
        }
    }
    for (std::size_t g = n; g-- > 0;)
        if (waiting[g] == 0) stack.push_back(static_cast<std::uint32_t>(g));
    std::size_t ordered = 0;
    while (!stack.empty()) {
        const std::uint32_t h = stack.back();
        stack.pop_back();
        ++ordered;
        if (reached[h]) order.push_back(h);
        if (!partner_[h]) continue;
        const auto [k, p] = owner_[*partner_[h]];
        for (std::size_t q = 0; q < port_counts[k]; ++q) {
            const std::size_t g = offsets_[k] + q;
            if (nonzero[value_at(k, q, p)] && --waiting[g] == 0) stack.push_back(static_cast<std::uint32_t>(g));
        }
    }
    return ordered == n;
}

void Circuit::write_terms(std::span<const std::size_t> port_counts, std::vector<std::uint32_t> order,
                          Schedule& out) const {
    const std::size_t n = owner_.size(), m = external_.size();
    std::vector<std::uint32_t> external_index(n, UINT32_MAX);
    for (std::size_t e = 0; e < m; ++e) external_index[external_[e]] = static_cast<std::uint32_t>(e);
    const auto node_count = static_cast<std::uint32_t>(order.size());
    std::vector<std::uint32_t> node_of(n, node_count);
    for (std::uint32_t i = 0; i < node_count; ++i) node_of[order[i]] = i;
    out.starts.reserve(order.size() + 1);
    out.first.reserve(order.size());
    out.last.reserve(order.size());
    for (std::uint32_t g : order) {
        out.starts.push_back(static_cast<std::uint32_t>(out.terms.size()));
        auto first = static_cast<std::uint32_t>(m), last = std::uint32_t{0};
        const auto reach = [&](std::uint32_t a, std::uint32_t b) {
            if (a >= b) return;
            first = std::min(first, a);
            last = std::max(last, b);
        };
        const auto [k, q] = owner_[g];
        for (std::size_t p = 0; p < port_counts[k]; ++p) {
            const std::size_t v = block_offsets_[k] + q * port_counts[k] + p;
            if (!out.nonzero[v]) continue;
            const std::size_t from = offsets_[k] + p;
            if (external_index[from] != UINT32_MAX) {
                out.terms.push_back({static_cast<std::uint32_t>(v), node_count + external_index[from]});
                reach(external_index[from], external_index[from] + 1);
            } else if (partner_[from] && node_of[*partner_[from]] != node_count) {
                const std::uint32_t source = node_of[*partner_[from]];
                out.terms.push_back({static_cast<std::uint32_t>(v), source});
                reach(out.first[source], out.last[source]);
            }
        }
        out.first.push_back(first);
        out.last.push_back(last);
    }
    out.starts.push_back(static_cast<std::uint32_t>(out.terms.size()));
    for (std::size_t g : external_) out.output.push_back(node_of[g]);
    out.port = std::move(order);
    out.forward = true;
}

std::shared_ptr<const Circuit::Schedule> Circuit::schedule_for(const std::vector<char>& nonzero) const {
    // The circuit keeps the last schedule made, so that the tasks of a
    // spectrum share one (patterns rarely change with the wavelength).
    {
        std::lock_guard<std::mutex> lock(schedules_->mutex);
        if (schedules_->last && schedules_->last->nonzero == nonzero) return schedules_->last;
    }
    auto made = std::make_shared<Schedule>();
    schedule(nonzero, *made);
    std::lock_guard<std::mutex> lock(schedules_->mutex);
    schedules_->last = made;
    return made;
}

error::Result<SMatrix> Circuit::solve(std::span<const double> values, units::Wavelength wl) const {
    halt::LocalMeter never({}, units_per_question);
    return halt::unstopped(solve(values, wl, never));
}

halt::Outcome<SMatrix> Circuit::solve(std::span<const double> values, units::Wavelength wl,
                                      halt::LocalMeter& meter) const {
    const std::size_t m = external_.size();
    TAV_TRY_VOID(check_count(values));
    // The buffers of this call alone: released when it returns.
    Work w;
    TAV_TRY_VOID(fill_blocks(values, wl, w.blocks, &meter));
    if (m == 0) return SMatrix::zeros(0);
    const std::size_t n = owner_.size();
    SMatrix s = SMatrix::zeros(m);
    // The first wave, in the order the waves follow from one another, that
    // is not finite when no wave runs round a loop: where the values
    // overflow.
    std::optional<Wave> overflow;
    {
        std::vector<char> nonzero(w.blocks.size());
        for (std::size_t v = 0; v < w.blocks.size(); ++v) nonzero[v] = w.blocks[v] != Complex(0.0, 0.0);
        // The kept schedule when it is for this pattern (the same schedule
        // whoever makes it), else one of this wavelength's own.
        std::shared_ptr<const Schedule> kept;
        {
            std::lock_guard<std::mutex> lock(schedules_->mutex);
            kept = schedules_->last;
        }
        Schedule own;
        const bool reuse = kept && kept->nonzero == nonzero;
        if (!reuse) {
            schedule(std::move(nonzero), own);
            if (meter.add(4 * (w.blocks.size() + n))) return halt::stopped;
        }
        const Schedule& sc = reuse ? *kept : own;
        if (sc.forward) {
            const std::size_t nodes = sc.starts.size() - 1;
            if (meter.add(sc.terms.size() * m)) return halt::stopped;
            std::vector<double> sr(w.blocks.size()), si(w.blocks.size());
            for (std::size_t v = 0; v < w.blocks.size(); ++v) {
                sr[v] = w.blocks[v].real();
                si[v] = w.blocks[v].imag();
            }
            std::vector<double> yr(nodes * m), yi(nodes * m);
            feed_forward<1>(sc, m, sr.data(), si.data(), yr.data(), yi.data());
            bool ok = true;
            for (std::size_t f = 0; f < m && ok; ++f)
                for (std::size_t e = 0; e < m; ++e) {
                    const std::uint32_t t = sc.output[f];
                    const bool held = t != nodes && e >= sc.first[t] && e < sc.last[t];
                    const Complex v = held ? Complex(yr[t * m + e], yi[t * m + e]) : Complex(0.0, 0.0);
                    ok = ok && finite(v);
                    s.values[f * m + e] = v;
                }
            if (ok) return s;
            for (std::size_t t = 0; t < nodes && !overflow; ++t)
                for (std::size_t e = sc.first[t]; e < sc.last[t] && !overflow; ++e)
                    if (!finite(Complex(yr[t * m + e], yi[t * m + e])))
                        overflow = Wave{sc.port[t], e, Complex(yr[t * m + e], yi[t * m + e])};
        }
    }
    if (n == 0) return s;
    Factors lu;
    TAV_TRY_VOID(eliminate(wl, w, lu, &meter, overflow));
    for (std::size_t f = 0; f < m; ++f)
        for (std::size_t e = 0; e < m; ++e) s.values[f * m + e] = w.x[lu.analysis_->external_internal[f] * m + e];
    return s;
}

halt::Outcome<void> Circuit::solve_into(std::span<const double> values, units::Wavelength wl,
                                        std::span<Complex> slot, std::optional<error::Error>& first,
                                        halt::LocalMeter& meter) const {
    auto r = solve(values, wl, meter);
    if (meter.stopped()) return halt::stopped;
    if (r) std::copy(r->values.begin(), r->values.end(), slot.begin());
    else if (!first) first = std::move(r).error();
    return {};
}

}  // namespace circuit::solve

// src/facade/circuit_kept.cpp — circuits kept between calls, for the
// process and for a caller's own cache: a least recently used list under a
// lock, held across a fork so that a child's copy is whole.
#include "facade/circuit.hpp"

#include <pthread.h>

#include "checked/checked.hpp"
#include "checked/memory.hpp"

namespace facade::circuit {


// ---- kept circuits ----------------------------------------------------------------

namespace {

// A kept circuit's bytes: its record, description and circuit.
std::size_t counted(std::size_t description, const ::circuit::solve::Circuit& c) {
    constexpr std::size_t record = 128;
    return checked::add(description + record, c.held_bytes()).value_or(SIZE_MAX);
}

}  // namespace

Kept::Kept() : Kept(Limits{}) {}

std::shared_ptr<const ::circuit::solve::Circuit> Kept::find(std::string_view description) {
    const std::size_t hash = std::hash<std::string_view>{}(description);
    const std::lock_guard<std::mutex> lock(mutex_);
    trim_locked();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->hash != hash || it->description != description) continue;
        entries_.splice(entries_.begin(), entries_, it);
        return it->circuit;
    }
    return nullptr;
}

void Kept::keep(std::string_view description, std::shared_ptr<const ::circuit::solve::Circuit> circuit) {
    if (!circuit || counted(description.size(), *circuit) > limits_.bytes || limits_.entries == 0) return;
    // Built outside the lock; without memory for it, nothing is kept.
    std::list<Entry> made;
    try {
        made.push_back(Entry{std::hash<std::string_view>{}(description), std::string(description), std::move(circuit)});
    } catch (...) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->hash == made.front().hash && it->description == made.front().description) {
            // Kept meanwhile by another call: the first one stays.
            entries_.splice(entries_.begin(), entries_, it);
            trim_locked();
            return;
        }
    entries_.splice(entries_.begin(), made);
    trim_locked();
}

void Kept::trim() {
    const std::lock_guard<std::mutex> lock(mutex_);
    trim_locked();
}

void Kept::trim_locked() {
    // The most recently used that fit stay; from the first that does not
    // on, the least recently used go (freed here: kept circuits are small).
    std::size_t total = 0, count = 0;
    auto it = entries_.begin();
    for (; it != entries_.end() && count < limits_.entries; ++it, ++count) {
        const auto sum = checked::add(total, counted(it->description.size(), *it->circuit));
        if (!sum || *sum > limits_.bytes) break;
        total = *sum;
    }
    entries_.erase(it, entries_.end());
    bytes_ = total;
}

void Kept::make_room(std::uint64_t needed, std::uint64_t machine, const ::circuit::solve::Circuit* in_use) {
    std::list<Entry> dropped;  // freed once the lock is left
    const std::lock_guard<std::mutex> lock(mutex_);
    trim_locked();
    std::optional<std::uint64_t> total = needed;
    for (const Entry& e : entries_)
        if (total && e.circuit.get() != in_use) total = checked::add<std::uint64_t>(*total, counted(e.description.size(), *e.circuit));
    if (total && checked::fits(*total, machine)) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto next = std::next(it);
        if (it->circuit.get() != in_use) dropped.splice(dropped.end(), entries_, it);
        it = next;
    }
    trim_locked();
}

std::size_t Kept::size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::size_t Kept::bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

Kept& Kept::process() {
    static Kept* const kept = [] {
        auto* made = new Kept();
        ::pthread_atfork(&Kept::before_fork, &Kept::after_fork_in_parent, &Kept::after_fork_in_child);
        checked::set_keeper([](std::uint64_t needed, std::uint64_t machine) noexcept {
            try {
                process().make_room(needed, machine, nullptr);
            } catch (...) {
                // A lock that cannot be taken: nothing is dropped.
            }
        });
        return made;
    }();
    return *kept;
}

// Held across a fork, so that the child's copy of the list is whole.
void Kept::before_fork() noexcept { process().mutex_.lock(); }
void Kept::after_fork_in_parent() noexcept { process().mutex_.unlock(); }
void Kept::after_fork_in_child() noexcept {
    // A thread of the parent may have held a kept circuit's own lock (an
    // analysis made on first use): the child never touches them again.
    Kept& k = process();
    k.inherited_.splice(k.inherited_.end(), k.entries_);
    k.bytes_ = 0;
    k.mutex_.unlock();
}

}  // namespace facade::circuit

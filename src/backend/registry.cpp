// src/backend/registry.cpp — the process-wide registry of direct solvers,
// created on first use behind a read-write lock.
#include <mutex>
#include <shared_mutex>

#include "backend/direct.hpp"
#include "text/text.hpp"

namespace backend {

namespace {

// Keeps the list of direct solvers and answers lookups by choice and listings of them all. Both go
// through read_locked, which fills the list on the first call and returns with the read lock held,
// so the entries are read under it. Once ready or poisoned is set it stays set: a failed filling
// is not tried again, and later calls get the same error.
struct Registry {
    std::shared_mutex lock;
    bool ready = false;
    bool poisoned = false;
    std::vector<Entry> entries;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Takes the read lock after filling the registry on first use; false when a
// filling thread failed while holding the write lock.
bool read_locked(Registry& r, std::shared_lock<std::shared_mutex>& guard) {
    guard = std::shared_lock<std::shared_mutex>(r.lock);
    if (r.ready || r.poisoned) return !r.poisoned;
    // A shared lock can't be upgraded: asking for the write lock while still holding it would
    // block this thread on itself.
    guard.unlock();
    {
        std::unique_lock<std::shared_mutex> write(r.lock);
        // Asked again because another thread may have filled the list between the two locks;
        // without this the solvers would be entered twice.
        if (!r.ready && !r.poisoned) {
            try {
                r.entries.push_back(Entry{std::shared_ptr<const DirectSolver>(std::make_shared<const Tavrinel>())});
                r.entries.push_back(Entry{std::shared_ptr<const DirectSolver>(std::make_shared<const LibraryLu>())});
                // Set last, so that ready means both entries are in.
                r.ready = true;
            } catch (...) {
                // Drops a half-filled list, such as one solver entered before the second failed.
                r.entries.clear();
                r.poisoned = true;
            }
        }
    }
    // The write lock ended with its block, so the read lock can be taken again.
    guard.lock();
    return !r.poisoned;
}

error::Error poisoned() {
    return error::Error::invalid("backend", "the registry was left locked by a thread that panicked");
}

}  // namespace

std::string Entry::name() const {
    if (const auto* u = std::get_if<Unavailable>(&value)) return u->name;
    return std::get<std::shared_ptr<const DirectSolver>>(value)->capabilities().name;
}

error::Result<std::shared_ptr<const DirectSolver>> direct(const Choice& choice) try {
    // Any choice that isn't named means the own backend.
    const std::string wanted = choice.kind() == Choice::Kind::Named ? choice.name() : std::string("tavrinel");
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> guard;
    if (!read_locked(r, guard)) return std::unexpected(poisoned());
    std::string names;
    for (const Entry& e : r.entries) {
        const std::string name = e.name();
        if (name == wanted) {
            // A known but unavailable solver answers with its reason, not as an unknown name.
            if (const auto* u = std::get_if<Unavailable>(&e.value))
                return error::invalid("backend",
                                      text::fmt("the direct solver {:?} isn't available: {}", wanted, u->reason));
            // Returns a copy of the shared pointer, so the solver stays alive for the caller after
            // the lock is released.
            return std::get<std::shared_ptr<const DirectSolver>>(e.value);
        }
        if (!names.empty()) names += ", ";
        // Collected during the search, so that a miss can list what exists; "auto" is added by the
        // message, as it is no entry.
        names += name;
    }
    return error::invalid("backend", text::fmt("no direct solver is registered as {:?}: there are auto, {}", wanted, names));
} catch (const std::bad_alloc&) {
    return error::invalid("backend", "the registry needs more memory than is free");
}

error::Result<std::vector<Listed>> direct_solvers() try {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> guard;
    if (!read_locked(r, guard)) return std::unexpected(poisoned());
    std::vector<Listed> out;
    for (const Entry& e : r.entries) {
        if (const auto* u = std::get_if<Unavailable>(&e.value)) {
            out.push_back(Listed{u->name, std::nullopt, u->reason});
        } else {
            Capabilities c = std::get<std::shared_ptr<const DirectSolver>>(e.value)->capabilities();
            // Copied before c is moved into the listing.
            std::string name = c.name;
            out.push_back(Listed{std::move(name), std::move(c), std::nullopt});
        }
    }
    return out;
} catch (const std::bad_alloc&) {
    return error::invalid("backend", "the registry needs more memory than is free");
}

}  // namespace backend

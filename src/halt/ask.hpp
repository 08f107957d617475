// src/halt/ask.hpp — the question long work asks: must it stop now?
//
// Every long loop of the system takes one `halt::Ask` from its caller and
// asks it between pieces of work. The job layer builds it on the run's stop
// token, the Python module on the interpreter's signals; an empty one never
// stops. Asking costs one call of the caller's function, so loops ask by
// amount of work (see halt::Meter), never on every element.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>


namespace halt {

class Ask {
public:
    // Never stops.
    Ask() = default;
    Ask(std::nullptr_t) {}
    // Asks `f`, a function without arguments that answers true when the work
    // must end.
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Ask> && std::is_invocable_r_v<bool, F&>)
    Ask(F&& f) : f_(std::forward<F>(f)) {}

    // True when the work must end; an empty ask answers false.
    bool operator()() const { return f_ && f_(); }
    // Whether it may ever answer true (an empty ask never does).
    explicit operator bool() const { return static_cast<bool>(f_); }

private:
    std::function<bool()> f_;
};

}  // namespace halt

// bench/best_of.hpp — the repeat rule of the benchmark programs: one warm-up
// run, then `repeat` runs whose figures are merged field by field (usually
// the minimum of each time). A run that fails (`ok` false) ends the series.
#pragma once

template <class Figures, class Run, class Merge, class Between>
Figures best_of(int repeat, Run&& run, Merge&& merge, Between&& between) {
    Figures best = run();
    between();
    if (!best.ok) return best;
    for (int r = 0; r < repeat; ++r) {
        const Figures x = run();
        between();
        if (!x.ok) return x;
        if (r == 0)
            best = x;
        else
            merge(best, x);
    }
    return best;
}

template <class Figures, class Run, class Merge>
Figures best_of(int repeat, Run&& run, Merge&& merge) {
    return best_of<Figures>(repeat, run, merge, [] {});
}

"""Throughput of many small jobs: one by one with run_job, then side by side
with run_jobs on its default pool (one worker per core, each on its own
share of the cores).

64 modes jobs of a strip, each well under a second, swept over the strip's
width. Prints the jobs per second of each way, their ratio, and the load
average before and after (other work on the machine lowers both figures).
The pool's figure includes starting its workers.

Run with the package installed:  python bench/py_run_jobs.py [jobs] [step_nm]
"""

import os
import sys
import tempfile
import time

import tavrinel

STRIP = """name = "strip"

[task]
kind = "modes"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-1, 1]
z_um = [1.5, 2.7]
step_nm = {step}
modes = 2

[task.parameters]
w = "500 nm"

[[task.rect]]
layer = "Si"
center_um = [0, 0]
size = ["w", "10 um"]
"""


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    step = sys.argv[2] if len(sys.argv) > 2 else "20"
    jobs = tavrinel.sweep(STRIP.format(step=step), w=[f"{400 + 5 * i} nm" for i in range(count)])
    print(f"{count} modes jobs at a {step} nm step on {len(os.sched_getaffinity(0))} cores; "
          f"load before: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as scratch:
        start = time.perf_counter()
        for job in jobs:
            tavrinel.run_job(None, job, "toml", os.path.join(scratch, "serial"), None)
        serial = time.perf_counter() - start
        start = time.perf_counter()
        runs = tavrinel.run_jobs(jobs, os.path.join(scratch, "pool"), progress=False)
        pooled = time.perf_counter() - start
    assert all(not isinstance(run, BaseException) for run in runs)
    print(f"one by one: {serial:.2f} s, {count / serial:.1f} jobs/s ({serial / count * 1e3:.0f} ms a job)")
    print(f"run_jobs:   {pooled:.2f} s, {count / pooled:.1f} jobs/s")
    print(f"ratio: {serial / pooled:.2f}x; load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()

"""Reading a large run folder back: `tavrinel.open_run` plus decoding every
raster, against the plain reading (`json.loads` of each line kept as the
list of events, then `np.array` of each raster's values), in one run; and,
for reference, against the recipe the docs gave before `open_run` (each null
replaced in a Python list, then a float32 array).

The log is made here, at least 200 MB (TAV_BENCH_RESULTS_MB sets the size):
the events of an FDTD run (progress, frames, spectra) between large field
maps, each a raster of 1000 x 1000 single-precision numbers written as the
core writes them (the shortest text that reads back as the same float32),
some of them null. Each way of reading runs in a fresh child process, which
reports its time and its peak resident memory (ru_maxrss); the figures are
the best of the runs. Both must give the same arrays (checked by a digest).

Then the peak memory of `open_run` with one kind of result (spectra,
frames, events) and of `tavrinel show` on the same log, and of `tavrinel
run` against `run_job` alone on a structure job whose log is about 200 MB.

    python bench/py_results.py [runs]
"""

import base64
import hashlib
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

from peer_row import OWN, row

NX = NY = 1000


def float32_text(values: np.ndarray) -> bytes:
    """The values as a JSON list, each the shortest text of its float32, NaN as null."""
    parts = ["null" if v != v else str(v) for v in values.astype(np.float32)]
    return ("[" + ",".join(parts) + "]").encode()


def make_log(folder: pathlib.Path, megabytes: float) -> int:
    """Writes the log; gives the number of rasters in it."""
    rng = np.random.default_rng(1)
    x = np.linspace(-3, 3, NX)
    y = np.linspace(-1.5, 1.5, NY)
    maps = []
    for k in range(3):  # a few distinct maps, repeated: the parse costs the same
        field = np.exp(-((y[:, None] - 0.3 * k) ** 2) / 0.1) * np.cos(6 * x[None, :] + k) ** 2
        field = field / field.max() + 1e-7 * rng.random((NY, NX))
        flat = field.ravel().astype(np.float32).astype(np.float64)
        flat[rng.integers(0, flat.size, 50)] = np.nan
        maps.append(float32_text(flat))
    frame = base64.b64encode(rng.integers(-127, 128, 240 * 120, dtype=np.int8).tobytes()).decode()
    spectrum = [float(v) for v in rng.random(401)]
    count = 0
    size = 0
    with open(folder / "events.jsonl", "wb") as f:
        def put(event_text: bytes):
            nonlocal size
            f.write(event_text + b"\n")
            size += len(event_text) + 1

        put(b'{"type":"started","job":"big","kind":"fdtd"}')
        step = 0
        while size < megabytes * 1e6:
            for _ in range(20):
                step += 40
                put(json.dumps({"type": "fdtd_frame", "step": step, "time_um": step * 0.025, "field": "Hz",
                                "z_um": 2.2, "nx": 240, "ny": 120, "x_um": [-3, 3], "y_um": [-1.5, 1.5],
                                "peak": 1e-3, "data": frame}, separators=(",", ":")).encode())
                put(json.dumps({"type": "fdtd_progress", "step": step, "time_um": step * 0.025, "until_um": 6000,
                                "decay": 0.01, "fraction": 1e-4, "steps_seconds": 1.0, "frames_seconds": 0.1,
                                "cell_updates_per_second": 2e8}, separators=(",", ":")).encode())
            put(json.dumps({"type": "fdtd_spectrum", "monitor": "out", "kind": "mode", "quantity": "q",
                            "wavelengths_um": list(np.linspace(1.5, 1.6, 401)),
                            "series": [{"label": "towards +x", "values": spectrum}], "time_um": step * 0.025,
                            "last": False}, separators=(",", ":")).encode())
            head = json.dumps({"type": "field", "label": f"|E|^2 map {count}", "wavelength_um": 1.55, "z_um": 2.2,
                               "intensity": {"nx": NX, "ny": NY, "x0": -3, "x1": 3, "y0": -1.5, "y1": 1.5}},
                              separators=(",", ":")).encode()
            put(head[:-2] + b',"values":' + maps[count % len(maps)] + b"}}")
            count += 1
        put(b'{"type":"finished","stopped":null,"seconds":100}')
    return count


def digest(arrays) -> str:
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a, dtype=np.float64).tobytes())
    return h.hexdigest()[:16]


def read_plain(folder):
    events = []
    with open(pathlib.Path(folder) / "events.jsonl", "rb") as f:
        for line in f:
            events.append(json.loads(line))
    arrays = []
    for e in events:
        r = e.get("intensity")
        if r is not None:
            arrays.append(np.array(r["values"], dtype=np.float64).reshape(r["ny"], r["nx"]))
    return events, arrays


def read_recipe(folder):
    """As the recipe users copied before open_run: each null replaced in a
    Python list, then a float32 array."""
    events = []
    with open(pathlib.Path(folder) / "events.jsonl", "rb") as f:
        for line in f:
            events.append(json.loads(line))
    arrays = []
    for e in events:
        r = e.get("intensity")
        if r is not None:
            values = np.array([np.nan if v is None else v for v in r["values"]], dtype=np.float32)
            arrays.append(values.reshape(r["ny"], r["nx"]))
    return events, arrays


def read_ours(folder):
    import tavrinel

    run = tavrinel.open_run(folder)
    return run, [r.values for r in run.rasters()]


def read_one_kind(way: str, folder):
    """open_run and one kind of its results, or the command's show."""
    import io
    import contextlib

    import tavrinel
    from tavrinel import cli

    if way == "show":
        with contextlib.redirect_stdout(io.StringIO()):
            cli.main(["show", str(folder)])
        return None, []
    run = tavrinel.open_run(folder)
    if way == "events":
        return run.events, []
    if way == "spectra":
        return run.spectra(last=False), []
    return run.frames(), []


BIG_STRUCTURE = """name = "big"

[task]
kind = "structure"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-20, 20]
y_um = [-20, 20]
step_nm = 9

[[task.ring]]
layer = "Si"
center_um = [0, 0]
radius_um = 10
width_um = 0.5
"""


def run_big(way: str, folder):
    """A structure job whose log is about 200 MB, run by run_job alone or by
    the command (which follows its log and sums it up)."""
    import contextlib
    import io

    import tavrinel
    from tavrinel import cli

    job = pathlib.Path(folder) / "big.toml"
    job.write_text(BIG_STRUCTURE)
    if way == "run_job":
        tavrinel.run_job(job, None, "toml", pathlib.Path(folder) / "runs", None)
    else:
        with contextlib.redirect_stdout(io.StringIO()):
            cli.main(["run", str(job), "--runs-dir", str(pathlib.Path(folder) / "runs")])
    return None, []


def child(way: str, folder: str):
    """One reading in this fresh process: prints seconds, peak RSS (bytes) and the digest."""
    if way != "plain" and way != "recipe":
        import tavrinel  # noqa: F401  (imported before the clock starts, as numpy is)
    if way in ("events", "spectra", "frames", "show"):
        t0 = time.perf_counter()
        read_one_kind(way, folder)
        seconds = time.perf_counter() - t0
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print(json.dumps({"seconds": seconds, "peak": peak, "digest": "", "rasters": 0}))
        return
    if way in ("run_job", "command"):
        t0 = time.perf_counter()
        run_big(way, folder)
        seconds = time.perf_counter() - t0
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print(json.dumps({"seconds": seconds, "peak": peak, "digest": "", "rasters": 0}))
        return
    t0 = time.perf_counter()
    kept, arrays = {"ours": read_ours, "plain": read_plain, "recipe": read_recipe}[way](folder)
    seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak": peak, "digest": digest(arrays), "rasters": len(arrays)}))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) > 3 and sys.argv[1] == "--make":
        print(make_log(pathlib.Path(sys.argv[2]), float(sys.argv[3])))
        return
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    megabytes = float(os.environ.get("TAV_BENCH_RESULTS_MB", "200"))
    try:
        import orjson

        parser = f"orjson {orjson.__version__}"
    except ImportError:
        parser = "json (orjson is not installed)"
    with tempfile.TemporaryDirectory(prefix="tav-bench-results-") as tmp:
        folder = pathlib.Path(tmp)
        t0 = time.perf_counter()
        # Made in a child: a process's peak memory passes to the children it
        # starts, and this one's must stay below theirs.
        count = int(subprocess.run([sys.executable, __file__, "--make", str(folder), str(megabytes)], check=True,
                                   capture_output=True, text=True).stdout)
        size = (folder / "events.jsonl").stat().st_size
        print(f"log: {size / 1e6:.0f} MB, {count} rasters of {NX} x {NY}, made in {time.perf_counter() - t0:.1f} s;"
              f" parser {parser}; load {os.getloadavg()[0]:.2f}")
        best = {}
        for _ in range(runs):
            for way in ("plain", "recipe", "ours"):
                out = subprocess.run([sys.executable, __file__, "--child", way, str(folder)], check=True,
                                     capture_output=True, text=True).stdout
                got = json.loads(out)
                assert got["rasters"] == count, got
                if way in best:
                    assert got["digest"] == best[way]["digest"]
                    got["seconds"] = min(got["seconds"], best[way]["seconds"])
                    got["peak"] = min(got["peak"], best[way]["peak"])
                best[way] = got
        # The recipe's float32 arrays differ from the float64 ones; each reading is checked against its own runs.
        assert best["ours"]["digest"] == best["plain"]["digest"], "the two readings give different arrays"
        plain, ours, recipe = best["plain"], best["ours"], best["recipe"]
        print(f"json.loads per line + np.array per raster: {plain['seconds']:.2f} s, "
              f"peak {plain['peak'] / 1e6:.0f} MB")
        print(f"the former docs recipe (None -> NaN per value, float32): {recipe['seconds']:.2f} s, "
              f"peak {recipe['peak'] / 1e6:.0f} MB")
        print(f"open_run + every raster decoded:         {ours['seconds']:.2f} s, peak {ours['peak'] / 1e6:.0f} MB")
        print(f"speed-up {plain['seconds'] / ours['seconds']:.2f}x, peak memory {ours['peak'] / plain['peak']:.2f}"
              f" of the plain reading's; load {os.getloadavg()[0]:.2f}")
        case = f"{size / 1e6:.0f} MB log, {count} rasters"
        row("py_results", case, OWN, ours["seconds"], "s")
        row("py_results", case, "json+numpy", plain["seconds"], "s")
        row("py_results", case + ", peak memory", OWN, ours["peak"], "bytes")
        row("py_results", case + ", peak memory", "json+numpy", plain["peak"], "bytes")
        print(f"speed-up over the former recipe {recipe['seconds'] / ours['seconds']:.2f}x")

        # The peak memory of reading one kind of result, and of the command's
        # show, against the log's size (each in a fresh process; the
        # interpreter with numpy and tavrinel imported holds about 50 MB).
        for way in ("spectra", "frames", "show", "events"):
            out = subprocess.run([sys.executable, __file__, "--child", way, str(folder)], check=True,
                                 capture_output=True, text=True).stdout
            got = json.loads(out)
            print(f"open_run + {way:<8} peak {got['peak'] / 1e6:.0f} MB for a {size / 1e6:.0f} MB log"
                  if way != "show" else f"tavrinel show     peak {got['peak'] / 1e6:.0f} MB for a {size / 1e6:.0f} MB log")
            row("py_results", f"{case}, peak memory of {way}", OWN, got["peak"], "bytes")
        ours_peak = ours["peak"]
        print(f"open_run + rasters  peak {ours_peak / 1e6:.0f} MB for a {size / 1e6:.0f} MB log")

    # run_job alone and the command on a structure job of a 200 MB log.
    with tempfile.TemporaryDirectory(prefix="tav-bench-run-") as tmp:
        peaks = {}
        for way in ("run_job", "command"):
            out = subprocess.run([sys.executable, __file__, "--child", way, tmp], check=True,
                                 capture_output=True, text=True).stdout
            peaks[way] = json.loads(out)
        log = max(pathlib.Path(tmp, "runs").glob("*/events.jsonl"), key=lambda p: p.stat().st_size)
        big = log.stat().st_size
        print(f"run_job of a structure job ({big / 1e6:.0f} MB log): peak {peaks['run_job']['peak'] / 1e6:.0f} MB; "
              f"tavrinel run of it: peak {peaks['command']['peak'] / 1e6:.0f} MB; load {os.getloadavg()[0]:.2f}")
        for way, got in peaks.items():
            row("py_results", f"{big / 1e6:.0f} MB structure log, peak memory", OWN if way == "command" else "run_job",
                got["peak"], "bytes")


if __name__ == "__main__":
    main()

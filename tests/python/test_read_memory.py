"""Reading a large log in bounded memory: opening a run and reading one kind
of its results, and the command's `show`, each peak below the log's size
plus 100 MiB (above what the interpreter held after its imports), read from
/proc in a child process of its own."""

import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

MIB = 1 << 20

CHILD = """
import io, contextlib, re, sys
import numpy, tavrinel
from tavrinel import cli

def peak():
    return int(re.search(r"VmHWM:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024

base = peak()
way, folder = sys.argv[1], sys.argv[2]
if way == "show":
    with contextlib.redirect_stdout(io.StringIO()):
        assert cli.main(["show", folder]) == 0
else:
    run = tavrinel.open_run(folder)
    if way == "rasters":
        assert sum(float(r.values[0, 0]) for r in run.rasters()) > 0
    elif way == "spectra":
        assert run.spectra(last=False).series
    elif way == "frames":
        assert run.frames()
print(peak() - base)
"""


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    """A log of at least 150 MiB: FDTD frames, spectra and 16 field maps of
    10^6 values each (one of them a single line of 12 MB)."""
    if not pathlib.Path("/proc/self/status").exists():
        pytest.skip("peak memory is read from /proc")
    folder = tmp_path_factory.mktemp("big")
    rng = np.random.default_rng(3)
    values = ",".join(map(repr, np.round(rng.random(10**6) * 12, 6).tolist())).encode()
    field = (b'{"type":"field","label":"map","wavelength_um":1.55,"z_um":2.2,"intensity":{"nx":1000,"ny":1000,'
             b'"x0":-3,"x1":3,"y0":-1.5,"y1":1.5,"values":[' + values + b"]}}\n")
    spectrum = json.dumps({"type": "fdtd_spectrum", "monitor": "out", "kind": "mode", "quantity": "q",
                           "wavelengths_um": np.linspace(1.5, 1.6, 4001).tolist(),
                           "series": [{"label": "towards +x", "values": rng.random(4001).tolist()}],
                           "time_um": 10, "last": False}).encode() + b"\n"
    frame = json.dumps({"type": "fdtd_frame", "step": 1, "time_um": 1.0, "field": "Hz", "z_um": 2.2, "nx": 240,
                        "ny": 120, "x_um": [-3, 3], "y_um": [-1.5, 1.5], "peak": 1e-3,
                        "data": "AAAA" * (240 * 120 // 3)}).encode() + b"\n"
    with open(folder / "events.jsonl", "wb") as f:
        f.write(b'{"type":"started","job":"big","kind":"fdtd"}\n')
        while f.tell() < 150 * MIB:
            f.write(frame * 20 + spectrum * 10 + field)
        f.write(b'{"type":"finished","stopped":null,"seconds":1}\n')
    return folder


@pytest.mark.parametrize("way", ["rasters", "spectra", "frames", "show"])
def test_reading_a_large_log_peaks_below_its_size_and_100_mib(big_log, way):
    size = (big_log / "events.jsonl").stat().st_size
    done = subprocess.run([sys.executable, "-c", CHILD, way, str(big_log)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    grew = int(done.stdout)
    assert grew < size + 100 * MIB, f"{way}: {grew / MIB:.0f} MiB for a log of {size / MIB:.0f} MiB"
